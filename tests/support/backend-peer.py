#!/usr/bin/python3
# Test-only cloud backend over TLS WebSocket on 127.0.0.1, speaking the connector's protocol:
#   "authenticate" -> "authenticated", then a "subscribe" to events of type "t" and a "request"
#                     for /v1/apartment/test/ping (id "b1"); a client id "blocked" gets a "close"
#   "ping"         -> "pong" with the same id
#   "request"      -> "response" with the same id, status 200 and the request's content
# Prints "port N" once listening, then one line per message received ("authenticate <client>",
# "ping <id>", "request <path>", "response <json>", "event <json>") and "ended" per connection.
# Ends when standard input closes.
import asyncio
import json
import ssl
import sys

import websockets


def say(*words):
    print(*words, flush=True)


async def handler(ws, path):
    try:
        async for text in ws:
            message = json.loads(text)
            if "authenticate" in message:
                client = message["authenticate"].get("client", "")
                say("authenticate", client)
                if client == "blocked":
                    await ws.send(json.dumps({"close": {"reason": "blocked", "blockedFor": 30}}))
                    continue
                await ws.send(json.dumps({"authenticated": {}}))
                await ws.send(json.dumps({"subscribe": {"type": "t", "timeout": 600}}))
                await ws.send(json.dumps({"request": {"id": "b1", "path": "/v1/apartment/test/ping",
                                                      "args": {"method": "GET"}}}))
            elif "ping" in message:
                say("ping", message["ping"]["id"])
                await ws.send(json.dumps({"pong": {"id": message["ping"]["id"]}}))
            elif "request" in message:
                request = message["request"]
                say("request", request.get("path", ""))
                result = {"status": 200}
                content = request.get("args", {}).get("content")
                if content is not None:
                    result["content"] = content
                await ws.send(json.dumps({"response": {"id": request["id"], "result": result}}))
            elif "response" in message:
                say("response", json.dumps(message["response"], sort_keys=True))
            elif "event" in message:
                say("event", json.dumps(message["event"], sort_keys=True))
    except websockets.ConnectionClosed:
        pass
    say("ended")


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, compression=None) as server:
        say("port", server.sockets[0].getsockname()[1])
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
