#!/usr/bin/env python3
"""Fault proxy for tests: relays HTTP requests on 127.0.0.1 to an upstream
server (scripts/devserver.py, nginx) and breaks some of the answers on
purpose, as a real network would.

    scripts/faultproxy.py --upstream PORT [--port N] [--match TEXT]
                          [--plan ACTION,ACTION,...]
                          [--drop-rate P] [--fail-rate P] [--seed N] [--log FILE]

Requests whose path contains TEXT (all, without --match) take the plan's
actions one after the other; once the plan is used up, and for other
requests, answers pass unchanged. Actions:

    pass        relay the answer
    STATUS      answer STATUS without asking upstream (429 and 503 carry
                "Retry-After: 1")
    drop:N      relay the answer's head and N bytes of its body, then close
    stall:MS    relay the head and 4 KiB of the body (half of a smaller one),
                send nothing for MS
                milliseconds, then close
    close       close the connection without an answer

--drop-rate and --fail-rate break matching requests past the plan at random
(seeded by --seed): a drop at a random point of the body, or a 503.

The request's Host, Range, If-Range, User-Agent and Accept-Encoding go
upstream, so a devserver's file list names this proxy in its URLs.
Port 0 picks a free port. The port in use is the first line on stdout.
With --log FILE every request is appended to FILE as one JSON line: method,
path, headers, the action taken and the body bytes relayed ("sent").
--exit-on-stdin-eof stops the proxy when stdin closes (its starter died).
"""

import argparse
import http.client
import http.server
import json
import os
import random
import signal
import socket
import sys
import threading
import time

FORWARDED = ("host", "range", "if-range", "user-agent", "accept-encoding")
HOP_BY_HOP = ("connection", "keep-alive", "transfer-encoding")
STALL_BYTES = 4096


class TFaultProxy(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def __init__(self, address, args):
        super().__init__(address, THandler)
        self.upstream = args.upstream
        self.match = args.match or ""
        self.plan = [a for a in (args.plan or "").split(",") if a]
        self.drop_rate = args.drop_rate
        self.fail_rate = args.fail_rate
        self.random = random.Random(args.seed)
        self.log_path = args.log
        self.lock = threading.Lock()

    def handle_error(self, request, client_address):
        # Clients that give up, and connections closed on purpose, are normal here.
        pass

    def action_for(self, path):
        with self.lock:
            if self.match not in path:
                return "pass"
            if self.plan:
                return self.plan.pop(0)
            roll = self.random.random()
            if roll < self.fail_rate:
                return "503"
            if roll < self.fail_rate + self.drop_rate:
                return f"drop:{self.random.random():.6f}"  # a share of the body
            return "pass"

    def log(self, entry):
        if not self.log_path:
            return
        with self.lock, open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")


class THandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        action = self.server.action_for(self.path)
        entry = {"method": self.command, "path": self.path,
                 "headers": {k: v for k, v in self.headers.items()}, "action": action, "sent": 0}
        try:
            entry["sent"] = self.act(action)
        except OSError:  # the client went away
            self.close_connection = True
        finally:
            self.server.log(entry)

    def act(self, action):
        if action == "close":
            self.close_now()
            return 0
        if action.isdigit():
            status = int(action)
            body = b"failure on request\n"
            self.send_response(status)
            if status in (429, 503):
                self.send_header("Retry-After", "1")
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return 0
        kind, _, value = action.partition(":")
        return self.relay(kind, value)

    def relay(self, kind, value):
        upstream = http.client.HTTPConnection("127.0.0.1", self.server.upstream, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() in FORWARDED}
        upstream.request(self.command, self.path, headers=headers)
        answer = upstream.getresponse()
        length = answer.getheader("Content-Length")
        total = int(length) if length is not None else None
        limit = None
        if kind == "drop":
            # A share ("0.25") of a body of known length, or a byte count.
            limit = (int(float(value) * total) if "." in value and total is not None
                     else int(float(value)))
        elif kind == "stall":
            limit = STALL_BYTES if total is None else min(STALL_BYTES, total // 2)
        self.send_response_only(answer.status, answer.reason)
        for key, header in answer.getheaders():
            if key.lower() not in HOP_BY_HOP:
                self.send_header(key, header)
        if total is None:
            self.send_header("Connection", "close")
        self.end_headers()
        sent = 0
        try:
            while limit is None or sent < limit:
                want = 65536 if limit is None else min(65536, limit - sent)
                data = answer.read(want)
                if not data:
                    break
                self.wfile.write(data)
                sent += len(data)
            self.wfile.flush()
            if kind == "stall":
                time.sleep(int(value) / 1000.0)
            if limit is not None or total is None:
                self.close_now()
        finally:
            upstream.close()
        return sent

    def close_now(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser(description="Fault proxy for tests")
    parser.add_argument("--upstream", type=int, required=True, help="port of 127.0.0.1 to relay to")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--match", help="only paths that contain this take faults")
    parser.add_argument("--plan", help="actions for the matching requests, in order")
    parser.add_argument("--drop-rate", type=float, default=0.0)
    parser.add_argument("--fail-rate", type=float, default=0.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--log", help="append one JSON line per request to this file")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args()

    server = TFaultProxy(("127.0.0.1", args.port), args)

    def stop(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_on_stdin_eof:
        def watch_stdin():
            while os.read(sys.stdin.fileno(), 4096):
                pass
            os.kill(os.getpid(), signal.SIGTERM)
        threading.Thread(target=watch_stdin, daemon=True).start()

    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
