#!/usr/bin/env python3
"""Runs Linux programs for the Windows test programs running under Wine.

    scripts/linux-runner.py --wineprefix PREFIX [--port N]

A Windows process under Wine can start a Linux program, but loses its exit code
and its output; the tests' servers (the development server, nginx) and tools
(openssl, 7-Zip for the test archives) are started through this runner instead.
It listens on 127.0.0.1 (the port in use is the first line on stdout). A client
sends one JSON line {"mode": "run" | "serve", "program": NAME, "args": [...],
"cwd": PATH}. Arguments that are Windows paths ("C:\\...", "Z:\\...") become the
same files' Linux paths, by the prefix's drive links.

- run: the program runs to its end; the answer is one JSON line
  {"exit": CODE, "output": TEXT} (standard output and error together).
- serve: the program's standard output is relayed as it comes; when the client
  closes its end (its test ended, or its process died), the program gets
  SIGTERM, then SIGKILL after 10 s, and the connection closes once it is gone.

Only the programs below are run. SIGTERM and SIGINT stop the runner.
"""

import argparse
import json
import os
import re
import signal
import socket
import socketserver
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = {
    "devserver": [sys.executable, os.path.join(HERE, "devserver.py")],
    "faultproxy": [sys.executable, os.path.join(HERE, "faultproxy.py")],
    "serve-nginx": ["bash", os.path.join(HERE, "serve-nginx.sh")],
    "openssl": ["openssl"],
    "7zz": ["7zz"],
}
WINDOWS_PATH = re.compile(r"^([A-Za-z]):[\\/]")


class TRunner(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    wineprefix = ""


def linux_path(text, prefix):
    match = WINDOWS_PATH.match(text)
    if not match:
        return text
    drive = os.path.realpath(os.path.join(prefix, "dosdevices", match.group(1).lower() + ":"))
    rest = text[3:].replace("\\", "/")
    return os.path.join(drive, rest)


class THandler(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            request = json.loads(self.rfile.readline())
            program = PROGRAMS[request["program"]]
            prefix = self.server.wineprefix
            argv = program + [linux_path(a, prefix) for a in request.get("args", [])]
            cwd = linux_path(request.get("cwd") or "/", prefix)
        except (ValueError, KeyError, TypeError) as error:
            self.answer({"exit": -1, "output": "bad request: %s" % error})
            return
        if request.get("mode") == "serve":
            self.serve(argv, cwd)
        else:
            try:
                done = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.answer({"exit": done.returncode,
                             "output": done.stdout.decode("utf-8", "replace")})
            except OSError as error:
                self.answer({"exit": -1, "output": str(error)})

    def answer(self, reply):
        self.wfile.write(json.dumps(reply).encode() + b"\n")
        self.wfile.flush()

    def serve(self, argv, cwd):
        try:
            process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, start_new_session=True)
        except OSError as error:
            self.wfile.write(("runner: %s\n" % error).encode())
            return

        def relay():
            for line in process.stdout:
                try:
                    self.wfile.write(line)
                    self.wfile.flush()
                except OSError:
                    break

        relay_thread = threading.Thread(target=relay, daemon=True)
        relay_thread.start()
        # The client's end closing is its end of the program too.
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        relay_thread.join(5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wineprefix", required=True)
    parser.add_argument("--port", type=int, default=0)
    options = parser.parse_args()
    server = TRunner(("127.0.0.1", options.port), THandler)
    server.wineprefix = options.wineprefix
    print(server.server_address[1], flush=True)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
