#!/usr/bin/python3
"""A small HTTP/1.1 peer on 127.0.0.1 for the HTTP client tests.

Prints "port N" once listening; ends when its standard input closes. Paths, for every method:
  /status/<code>   that status with the body {"status": <code>}
  /echo            200 with {"method", "path", "headers", "body"} of the request as JSON
  /empty           200 with an empty body
  /binary          200 with bytes that hold a zero byte and bytes above 0x7f
  /redirect        302 to /echo
  /size/<n>        200 with n bytes "x"
  /stall           promises 100 bytes, sends 10, waits a moment and drops the connection
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BINARY = b"ab\x00cd\xff\x80\x7f"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.headers.get("Transfer-Encoding") == "chunked":
            body = self.read_chunked()
        path = self.path.split("?")[0]
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.reply(code, json.dumps({"status": code}).encode())
        elif path == "/echo":
            echo = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                    "body": body.decode("latin-1")}
            self.reply(200, json.dumps(echo).encode())
        elif path.startswith("/size/"):
            self.reply(200, b"x" * int(path[len("/size/"):]))
        elif path == "/empty":
            self.reply(200)
        elif path == "/binary":
            self.reply(200, BINARY)
        elif path == "/redirect":
            self.reply(302, b"moved", [("Location", "/echo")])
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(0.2)
            self.close_connection = True
        else:
            self.reply(404, b"{}")

    def read_chunked(self):
        data = b""
        while True:
            size = int(self.rfile.readline().strip(), 16)
            if size == 0:
                self.rfile.readline()
                return data
            data += self.rfile.read(size)
            self.rfile.readline()

    do_GET = do_POST = do_DELETE = do_PUT = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port", server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
