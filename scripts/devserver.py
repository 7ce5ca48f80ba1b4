#!/usr/bin/env python3
"""Development update server: the launcher's file list and archives, on 127.0.0.1.

    scripts/devserver.py --root FOLDER [--port N] [--tls-cert CERT --tls-key KEY]

GET .../index.php/apps/reruvudevize/api/1.0/fv_files answers a JSON array of
{"name", "size", "url"}, one per *.zip file in FOLDER (by name), with absolute
URLs under /files/ pointing back at this server. GET /files/NAME serves the file.

For tests, a path may start with directives, each one or more segments,
applied left to right before the rest of the path is served:

    /_status/N          answer status N (standard reason phrase), a short text body
    /_delay/MS          wait MS milliseconds before answering
    /_notjson           answer the file list with a body that is not JSON
    /_redirect          302 to the rest of the path on this server
    /_redirect-to/SCHEME/PORT
                        302 to SCHEME://HOST:PORT/ followed by the rest of the path
    /_pace/BYTES/MS     send a file in writes of BYTES, flushed, MS apart

Port 0 picks a free port. The port in use is the first line on stdout.
With --log FILE every request is appended to FILE as one JSON line
(method, path, headers, and how many requests were in flight on arrival).
--exit-on-stdin-eof stops the server when stdin closes (its starter died).
SIGTERM and SIGINT stop it cleanly.
"""

import argparse
import http.server
import json
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse

API_PATH = "/index.php/apps/reruvudevize/api/1.0/fv_files"
FILES_PREFIX = "/files/"


class TDevServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, root, scheme, log_path):
        super().__init__(address, THandler)
        self.root = root
        self.scheme = scheme
        self.log_path = log_path
        self.lock = threading.Lock()
        self.in_flight = 0

    def handle_error(self, request, client_address):
        # Clients that give up (time-outs, refused certificates) are normal here.
        pass


class THandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FernvaleDevServer/1.0"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        with self.server.lock:
            self.server.in_flight += 1
            in_flight = self.server.in_flight
            if self.server.log_path:
                entry = {
                    "method": self.command,
                    "path": self.path,
                    "headers": {k: v for k, v in self.headers.items()},
                    "in_flight": in_flight,
                }
                with open(self.server.log_path, "a", encoding="utf-8") as log:
                    log.write(json.dumps(entry) + "\n")
        try:
            self.serve(urllib.parse.urlsplit(self.path).path)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True
        finally:
            with self.server.lock:
                self.server.in_flight -= 1

    def serve(self, path):
        segments = path.split("/")[1:]
        pace = None
        not_json = False
        while segments and segments[0].startswith("_"):
            directive = segments.pop(0)
            if directive == "_status" and segments:
                return self.send_text(int(segments.pop(0)), "status on request\n")
            if directive == "_delay" and segments:
                time.sleep(int(segments.pop(0)) / 1000.0)
            elif directive == "_notjson":
                not_json = True
            elif directive == "_redirect":
                return self.send_redirect("/" + "/".join(segments))
            elif directive == "_redirect-to" and len(segments) >= 2:
                scheme, port = segments.pop(0), segments.pop(0)
                host = self.host_name()
                return self.send_redirect(f"{scheme}://{host}:{port}/" + "/".join(segments))
            elif directive == "_pace" and len(segments) >= 2:
                pace = (int(segments.pop(0)), int(segments.pop(0)) / 1000.0)
            else:
                return self.send_text(400, "unknown directive\n")
        rest = "/" + "/".join(segments)
        if rest == API_PATH:
            return self.send_file_list(not_json)
        if rest.startswith(FILES_PREFIX):
            return self.send_archive(urllib.parse.unquote(rest[len(FILES_PREFIX):]), pace)
        return self.send_text(404, "not found\n")

    def host_name(self):
        host = self.headers.get("Host", "")
        return host.rsplit(":", 1)[0] if host else "127.0.0.1"

    def origin(self):
        host = self.headers.get("Host") or f"127.0.0.1:{self.server.server_address[1]}"
        return f"{self.server.scheme}://{host}"

    def archives(self):
        names = []
        for name in sorted(os.listdir(self.server.root)):
            if name.lower().endswith(".zip") and os.path.isfile(os.path.join(self.server.root, name)):
                names.append(name)
        return names

    def send_file_list(self, not_json):
        if not_json:
            return self.send_body(200, "text/html", b"<html>maintenance</html>\n")
        entries = [
            {
                "name": name,
                "size": os.path.getsize(os.path.join(self.server.root, name)),
                "url": self.origin() + FILES_PREFIX + urllib.parse.quote(name),
            }
            for name in self.archives()
        ]
        self.send_body(200, "application/json; charset=UTF-8", json.dumps(entries).encode())

    def send_archive(self, name, pace):
        path = os.path.join(self.server.root, name)
        if "/" in name or "\\" in name or name.startswith(".") or not os.path.isfile(path):
            return self.send_text(404, "not found\n")
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if pace is None:
            self.wfile.write(data)
            return
        size, pause = pace
        for start in range(0, len(data), size):
            if start:
                time.sleep(pause)
            self.wfile.write(data[start:start + size])
            self.wfile.flush()

    def send_redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_text(self, code, text):
        self.send_body(code, "text/plain; charset=UTF-8", text.encode())

    def send_body(self, code, content_type, body):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser(description="Development update server")
    parser.add_argument("--root", required=True, help="folder of the archives")
    parser.add_argument("--port", type=int, default=8080, help="0 picks a free port")
    parser.add_argument("--tls-cert", help="PEM certificate (chain) for HTTPS")
    parser.add_argument("--tls-key", help="PEM private key for HTTPS")
    parser.add_argument("--log", help="append one JSON line per request to this file")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if not os.path.isdir(args.root):
        parser.error(f"no such folder: {args.root}")

    scheme = "https" if args.tls_cert else "http"
    server = TDevServer(("127.0.0.1", args.port), os.path.abspath(args.root), scheme, args.log)
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        # The handshake then runs in the request's thread, so one stuck client
        # cannot hold up accepting others.
        server.socket = context.wrap_socket(
            server.socket, server_side=True, do_handshake_on_connect=False)

    def stop(*_):
        # Runs on the main thread, inside serve_forever: leave it at once.
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_on_stdin_eof:
        def watch_stdin():
            # Unbuffered: a buffered reader's lock would trouble the interpreter's exit.
            while os.read(sys.stdin.fileno(), 4096):
                pass
            os.kill(os.getpid(), signal.SIGTERM)
        threading.Thread(target=watch_stdin, daemon=True).start()

    print(server.server_address[1], flush=True)
    print(f"serving {args.root} at {scheme}://127.0.0.1:{server.server_address[1]}/"
          f"index.php/apps/reruvudevize/api/1.0/fv_files", flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
