#!/usr/bin/python3
"""The controller's metering service, simulated: listens on the metering socket and prints every
reading it receives, one connection per reading, as the readers send them.

    metering-listener.py PATH
"""
import os
import signal
import socket
import sys

signal.signal(signal.SIGINT, signal.SIG_DFL)
path = sys.argv[1]
if os.path.exists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(64)
print("listening on " + path, flush=True)
while True:
    connection, _ = server.accept()
    with connection:
        chunks = []
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    print("reading " + b"".join(chunks).decode("utf-8", "replace"), flush=True)
