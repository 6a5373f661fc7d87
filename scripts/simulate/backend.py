#!/usr/bin/python3
"""The cloud backend, simulated: a TLS WebSocket server that authenticates cloudtap, answers its
pings and relayed requests, and every few seconds sends it a request for its test service.

    backend.py CERTIFICATE KEY PORT
"""
import asyncio
import itertools
import json
import signal
import ssl
import sys

import websockets

signal.signal(signal.SIGINT, signal.SIG_DFL)
ids = itertools.count(1)


def say(*words):
    print(*words, flush=True)


async def requests(ws):
    while True:
        await asyncio.sleep(5)
        request = {"id": "sim-%d" % next(ids), "path": "/v1/apartment/test/echo",
                   "args": {"method": "GET", "hello": "controller"}}
        say("request", json.dumps(request))
        await ws.send(json.dumps({"request": request}))


async def handler(ws, path):
    say("connection from", ws.remote_address[0])
    sender = None
    try:
        async for text in ws:
            message = json.loads(text)
            if "authenticate" in message:
                say("authenticated client", message["authenticate"].get("client"))
                await ws.send('{"authenticated":{}}')
                sender = asyncio.ensure_future(requests(ws))
            elif "ping" in message:
                await ws.send(json.dumps({"pong": message["ping"]}))
            elif "response" in message:
                say("response", text)
            elif "request" in message:
                request = message["request"]
                await ws.send(json.dumps({"response": {"id": request["id"], "result": {
                    "status": 200, "content": {"relayed": request.get("path")}}}}))
            else:
                say("message", text)
    except websockets.ConnectionClosed:
        pass
    finally:
        if sender:
            sender.cancel()
    say("connection closed")


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[3]), ssl=context):
        say("listening on port", sys.argv[3])
        await asyncio.Future()


asyncio.run(main())
