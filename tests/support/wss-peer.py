#!/usr/bin/python3
# Test-only TLS WebSocket peer on 127.0.0.1: echoes every message and answers a few commands.
#   "whoami"   -> {"host": <Host header>, "path": <request target>}
#   "big N"    -> one text message of N bytes
#   "close"    -> a normal WebSocket close
# Prints "port N" once listening; ends when standard input closes.
import asyncio
import json
import ssl
import sys

import websockets


async def handler(ws, path):
    try:
        async for message in ws:
            if message == "whoami":
                await ws.send(json.dumps({"host": ws.request_headers.get("Host"), "path": path}))
            elif isinstance(message, str) and message.startswith("big "):
                await ws.send("x" * int(message[4:]))
            elif message == "close":
                await ws.close()
            else:
                await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    print("ended", ws.close_code, flush=True)


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None,
                                compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("port", port, flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
