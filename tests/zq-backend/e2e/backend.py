#!/usr/bin/python3
# Test-only stand-in for the cloud backend: a TLS WebSocket server on 127.0.0.1 (Debian's
# python3-websockets), driven line by line on standard input and reporting on standard output.
#   argv: certificate key port
#   out:  "listening", "connected", "recv <text>" for every message, "closed <code>"
#   in:   "send <text>" sends the text on the current connection; "drop" closes the TCP connection;
#         "delay <seconds>" holds each later answer to a relayed "request" that long (reading goes on);
#         "pause <seconds>" stops reading the current connection that long, from its next message on
# It answers "authenticate" with "authenticated", a "ping" with its "pong", and a relayed "request"
# with status 200 and {"path", "method", "query", "content"} of the request; a path "/status/N..."
# is answered with status N. Ends when standard input closes.
import asyncio
import json
import ssl
import sys

import websockets

current = None
answer_delay = 0.0
paused_until = 0.0


def out(*words):
    print(*words, flush=True)


def answer(request):
    args = request.get("args", {})
    path = request.get("path", "")
    status = 200
    parts = path.split("/")
    if len(parts) > 2 and parts[1] == "status":
        status = int(parts[2])
    content = {"path": path, "method": args.get("method"), "query": args.get("query"),
               "content": args.get("content")}
    return {"response": {"id": request["id"], "result": {"status": status, "content": content}}}


async def answer_later(ws, reply, delay):
    await asyncio.sleep(delay)
    try:
        await ws.send(json.dumps(reply))
    except websockets.ConnectionClosed:
        pass


async def handler(ws, path):
    global current
    current = ws
    out("connected")
    try:
        async for text in ws:
            # The library reads a little ahead, then leaves the rest in the socket: the sender stalls.
            hold = paused_until - asyncio.get_running_loop().time()
            if hold > 0:
                await asyncio.sleep(hold)
            out("recv", text)
            message = json.loads(text)
            if "authenticate" in message:
                await ws.send('{"authenticated":{}}')
            elif "ping" in message:
                await ws.send(json.dumps({"pong": message["ping"]}))
            elif "request" in message and answer_delay > 0:
                asyncio.get_running_loop().create_task(answer_later(ws, answer(message["request"]), answer_delay))
            elif "request" in message:
                await ws.send(json.dumps(answer(message["request"])))
    except websockets.ConnectionClosed:
        pass
    if current is ws:
        current = None
    out("closed", ws.close_code)


async def commands():
    global answer_delay, paused_until
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        command, _, rest = line.rstrip("\n").partition(" ")
        if command == "delay":
            answer_delay = float(rest)
        elif command == "pause":
            paused_until = loop.time() + float(rest)
        elif current is None:
            out("error no connection")
        elif command == "send":
            await current.send(rest)
        elif command == "drop":
            current.transport.abort()


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[3]), ssl=context, max_size=None,
                                compression=None, ping_interval=None):
        out("listening")
        await commands()


asyncio.run(main())
