#!/usr/bin/env python3
"""Development update server: the launcher's file list and archives, on 127.0.0.1.

    scripts/devserver.py --root FOLDER [--port N] [--tls-cert CERT --tls-key KEY]

GET .../index.php/apps/reruvudevize/api/1.0/fv_files answers a JSON array of
{"name", "size", "url"}, one per *.zip file in FOLDER (by name), with absolute
URLs under /files/ pointing back at this server. GET /files/NAME serves the file.

FOLDER may be a folder laid out by "fvtool publish" (published with the base
URL http://127.0.0.1:PORT/files): the files it holds under the API folder,
its content store included, are served as they are, so its own file list, and
for a signed release fv_release and fv_release.sig, take the place of the list
made here. A content store at the top of FOLDER is served at /store/ (GET
/store/chunks/ab/HASH.zst), for tests of the chunk fetcher alone; either takes
the directives below.

For tests, a path may start with directives, each one or more segments,
applied left to right before the rest of the path is served:

    /_status/N          answer status N (standard reason phrase), a short text body
    /_fail/N/STATUS     answer the first N requests of this path with STATUS, as
                        _status does; later ones pass
    /_delay/MS          wait MS milliseconds before answering
    /_notjson           answer the file list with a body that is not JSON
    /_redirect          302 to the rest of the path on this server
    /_redirect-to/SCHEME/PORT
                        302 to SCHEME://HOST:PORT/ followed by the rest of the path
    /_pace/BYTES/MS     send a file (an archive, or a published folder's API file)
                        in writes of BYTES, flushed, MS apart
    /_noranges          ignore Range requests and announce no byte ranges
    /_cut/N             send at most N bytes of each file body, then close
    /_drop/N            the first answer for this path that reaches byte N
                        of the file closes there; later ones pass (repeatable)
    /_nolength          send a file without Content-Length, ended by closing
    /_extra/N           send N bytes more than the file holds
    /_html              answer a file with 200 and an HTML page
    /_proxy/PORT        fetch the rest of the path from 127.0.0.1:PORT (with the
                        request's Range and If-Range) and relay the answer, to
                        which the file directives above then apply

Files are served with byte ranges (one range per request, If-Range honoured).

Port 0 picks a free port. The port in use is the first line on stdout.
With --log FILE every request is appended to FILE as one JSON line
(method, path, headers, how many requests were in flight on arrival, and the
client's port, which tells its connections apart).
--exit-on-stdin-eof stops the server when stdin closes (its starter died).
SIGTERM and SIGINT stop it cleanly.
"""

import argparse
import http.client
import http.server
import io
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

API_FOLDER = "/index.php/apps/reruvudevize/api/1.0/"
API_PATH = API_FOLDER + "fv_files"
FILES_PREFIX = "/files/"
STORE_PREFIX = "/store/"


class TDevServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Many clients may connect at once (bench/serve.sh).
    request_queue_size = 256

    def __init__(self, address, root, scheme, log_path):
        super().__init__(address, THandler)
        self.root = root
        self.scheme = scheme
        self.log_path = log_path
        self.lock = threading.Lock()
        self.in_flight = 0
        self.dropped = set()
        self.failed = {}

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
                    "client_port": self.client_address[1],
                }
                with open(self.server.log_path, "a", encoding="utf-8") as log:
                    log.write(json.dumps(entry) + "\n")
        try:
            self.serve(urllib.parse.urlsplit(self.path).path)
        except OSError:  # the client went away, or a directive closed the connection
            self.close_connection = True
        finally:
            with self.server.lock:
                self.server.in_flight -= 1

    def serve(self, path):
        segments = path.split("/")[1:]
        pace = None
        not_json = False
        body = {"ranges": True, "cut": None, "drop": [], "length": True, "extra": 0,
                "html": False, "proxy": None}
        while segments and segments[0].startswith("_"):
            directive = segments.pop(0)
            if directive == "_status" and segments:
                return self.send_text(int(segments.pop(0)), "status on request\n")
            if directive == "_delay" and segments:
                time.sleep(int(segments.pop(0)) / 1000.0)
            elif directive == "_fail" and len(segments) >= 2:
                times, status = int(segments.pop(0)), int(segments.pop(0))
                with self.server.lock:
                    failed = self.server.failed.get(self.path, 0)
                    self.server.failed[self.path] = failed + 1
                if failed < times:
                    return self.send_text(status, "status on request\n")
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
            elif directive == "_noranges":
                body["ranges"] = False
            elif directive in ("_cut", "_extra") and segments:
                body[directive[1:]] = int(segments.pop(0))
            elif directive == "_drop" and segments:
                body["drop"].append(int(segments.pop(0)))
            elif directive == "_nolength":
                body["length"] = False
            elif directive == "_html":
                body["html"] = True
            elif directive == "_proxy" and segments:
                body["proxy"] = int(segments.pop(0))
                break
            else:
                return self.send_text(400, "unknown directive\n")
        rest = "/" + "/".join(segments)
        if body["proxy"] is not None:
            return self.send_relayed(rest, body, pace)
        # A store, at the top of FOLDER or below the API folder where publishing puts it.
        if rest.startswith(STORE_PREFIX) or rest.startswith(API_FOLDER + "store/"):
            return self.send_stored(rest, body, pace)
        published = self.published_file(rest)
        if published and not not_json:
            with open(published, "rb") as f:
                data = f.read()
            kind = "application/json" if rest == API_PATH else "application/octet-stream"
            if pace:
                return self.send_file_body(200, [("Content-Type", kind)], io.BytesIO(data),
                                           len(data), 0, body, pace)
            return self.send_body(200, kind, data)
        if rest == API_PATH:
            return self.send_file_list(not_json)
        if rest.startswith(FILES_PREFIX):
            return self.send_archive(urllib.parse.unquote(rest[len(FILES_PREFIX):]), body, pace)
        return self.send_text(404, "not found\n")

    def published_file(self, rest):
        """The file of a published folder's API folder that rest names, or None."""
        if not rest.startswith(API_FOLDER):
            return None
        name = rest[len(API_FOLDER):]
        if not name or "/" in name or name.startswith("."):
            return None
        path = os.path.join(self.server.root, API_FOLDER.strip("/"), name)
        return path if os.path.isfile(path) else None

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

    def send_archive(self, name, body, pace):
        path = os.path.join(self.server.root, name)
        if "/" in name or "\\" in name or name.startswith("."):
            return self.send_text(404, "not found\n")
        return self.send_file(path, "application/zip", body, pace)

    def send_stored(self, rest, body, pace):
        # A manifest's name may hold a blank ("wip r7").
        names = urllib.parse.unquote(rest).strip("/").split("/")
        if any(not name or name.startswith(".") or "\\" in name for name in names):
            return self.send_text(404, "not found\n")
        return self.send_file(os.path.join(self.server.root, *names), "application/octet-stream",
                              body, pace)

    def send_file(self, path, kind, body, pace):
        if not os.path.isfile(path):
            return self.send_text(404, "not found\n")
        if body["html"]:
            return self.send_body(200, "text/html", b"<html><body>Site maintenance</body></html>\n")
        stat = os.stat(path)
        size = stat.st_size
        tag = f'"{size:x}-{stat.st_mtime_ns:x}"'
        headers = [("Content-Type", kind), ("ETag", tag),
                   ("Last-Modified", self.date_time_string(int(stat.st_mtime)))]
        status, first, last = 200, 0, size - 1
        wanted = self.headers.get("Range")
        if body["ranges"]:
            headers.append(("Accept-Ranges", "bytes"))
            if_range = self.headers.get("If-Range")
            if wanted and (if_range is None or if_range == tag):
                first, last = self.parse_range(wanted, size)
                if first is None:
                    return self.send_body(416, "text/plain", b"range not satisfiable\n",
                                          [("Content-Range", f"bytes */{size}")])
                status = 206
                headers.append(("Content-Range", f"bytes {first}-{last}/{size}"))
        with open(path, "rb") as f:
            f.seek(first)
            self.send_file_body(status, headers, f, last + 1 - first, first, body, pace)

    @staticmethod
    def parse_range(value, size):
        """One "bytes=FIRST-[LAST]" range within size, else (None, None)."""
        unit, _, bounds = value.partition("=")
        first, _, last = bounds.partition("-")
        if unit.strip() != "bytes" or "," in bounds or not first.strip().isdigit():
            return None, None
        first = int(first)
        last = int(last) if last.strip().isdigit() else size - 1
        if first >= size or last < first:
            return None, None
        return first, min(last, size - 1)

    def send_relayed(self, rest, body, pace):
        upstream = http.client.HTTPConnection("127.0.0.1", body["proxy"], timeout=60)
        forwarded = {k: v for k, v in self.headers.items()
                     if k.lower() in ("range", "if-range", "user-agent", "accept-encoding")}
        upstream.request("GET", rest, headers=forwarded)
        answer = upstream.getresponse()
        data = answer.read()
        headers = [(k, v) for k, v in answer.getheaders()
                   if k.lower() in ("content-type", "content-range", "accept-ranges", "etag",
                                    "last-modified")]
        upstream.close()
        start = 0
        content_range = answer.getheader("Content-Range", "")
        if answer.status == 206 and content_range.startswith("bytes "):
            start = int(content_range[6:].split("-", 1)[0])
        self.send_file_body(answer.status, headers, io.BytesIO(data), len(data), start, body, pace)

    def send_file_body(self, status, headers, source, length, start, body, pace):
        """Sends length bytes of source (the file from byte start on) as the
        directives in body say."""
        total = length + body["extra"]
        end = total
        if body["cut"] is not None:
            end = min(end, body["cut"])
        with self.server.lock:
            for drop in sorted(body["drop"]):
                if start <= drop < start + length and (self.path, drop) not in self.server.dropped:
                    self.server.dropped.add((self.path, drop))
                    end = min(end, drop - start)
                    break
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        if body["length"]:
            self.send_header("Content-Length", str(total))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        step, pause = pace if pace else (1 << 20, 0)
        sent = 0
        while sent < end:
            if sent and pause:
                time.sleep(pause)
            chunk = source.read(min(step, end - sent, length - sent)) if sent < length else b""
            chunk += b"\0" * (min(step, end - sent) - len(chunk))
            self.wfile.write(chunk)
            if pace:
                self.wfile.flush()
            sent += len(chunk)
        if end < total or not body["length"]:
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_WR)

    def send_redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_text(self, code, text):
        self.send_body(code, "text/plain; charset=UTF-8", text.encode())

    def send_body(self, code, content_type, body, headers=()):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        for key, value in headers:
            self.send_header(key, value)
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
