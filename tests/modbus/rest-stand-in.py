#!/usr/bin/python3
"""Stand-in for the controller's local REST API, as regscan asks it.

    rest-stand-in.py DIR [PORT]

Listens on 127.0.0.1:PORT (0 picks a free port) and prints "port N" once it listens. A GET of
/api/v1/apartment/meterings/modbus/<name> (name: rtuconfig, attached, config/supported) answers
with the text of DIR/<last path segment>.json, read at every request so that a test can change it
between cycles, and with the status in DIR/<segment>.status (200 when absent). Anything else is 404.
Every request is printed as "GET <path>".
"""
import http.server
import os
import sys

PREFIX = "/api/v1/apartment/meterings/modbus/"
NAMES = {"rtuconfig", "attached", "config/supported"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        print("GET " + self.path, flush=True)
        name = self.path[len(PREFIX):] if self.path.startswith(PREFIX) else None
        if name not in NAMES:
            self.answer(404, b"")
            return
        stem = os.path.join(self.server.directory, name.split("/")[-1])
        status = 200
        if os.path.exists(stem + ".status"):
            with open(stem + ".status") as f:
                status = int(f.read().strip())
        body = b""
        if os.path.exists(stem + ".json"):
            with open(stem + ".json", "rb") as f:
                body = f.read()
        self.answer(status, body)

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    directory = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    server = http.server.HTTPServer(("127.0.0.1", port), Handler)
    server.directory = directory
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
