#!/usr/bin/env python3
"""A webhook receiver for the service's tests, on 127.0.0.1.

Prints "port N" once it listens, then for each request a line when it
arrives, {"arrived": path}, and one when it is answered: {"path": ...,
"status": ..., "headers": {...}, "body": ...}. What it answers
depends on the path:
  /ok            200
  /fail          500, always
  /refuse        404
  /flaky/N       500 for the first N requests to that path, then 200
  /slow/S        waits S seconds, then 200 (a client that gives up sooner
                 sees no answer)
Each request is served on a thread of its own, so that a slow one holds no
other. Runs until it is stopped by a signal.
"""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

counts = {}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        with lock:
            counts[self.path] = counts.get(self.path, 0) + 1
            seen = counts[self.path]
            print(json.dumps({"arrived": self.path}), flush=True)
        parts = urlsplit(self.path).path.strip("/").split("/")
        status = 200
        if parts[0] == "fail":
            status = 500
        elif parts[0] == "refuse":
            status = 404
        elif parts[0] == "flaky" and seen <= int(parts[1]):
            status = 500
        elif parts[0] == "slow":
            time.sleep(float(parts[1]))
        record = {"path": self.path, "status": status, "headers": dict(self.headers.items()),
                  "body": body}
        with lock:
            print(json.dumps(record), flush=True)
        try:
            self.send_response(status)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
