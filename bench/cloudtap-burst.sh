#!/usr/bin/env bash
# A burst of local requests against a backend that is slow to answer: first all connections to
# 127.0.0.1:8089 are opened, then every request is written in one go, so cloudtap relays them as
# fast as it reads them. Two bursts per round: many small requests, then a few bodies near the
# local 1 MiB cap. Prints, per burst, how often the backend link dropped and what the callers got
# (relayed and answered 200, refused at once for the writer's capacity, cancelled, "Not connected.",
# other); at the end one ordinary request and the authentications the backend saw (1: no drop).
# Runs as root (see cloudtap-rig.sh).
# Usage: bench/cloudtap-burst.sh [build-dir] [small requests] [large bodies] [rounds] [answer delay s]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
small=${2:-400}
large=${3:-8}
rounds=${4:-3}
delay=${5:-3}

source "$here/cloudtap-rig.sh"
cloudtap_rig_start "$build/bin/cloudtap"

/usr/bin/python3 - "$tmp" "$small" "$large" "$rounds" "$delay" <<'PY'
import json
import os
import socket
import sys
import time

tmp, small, large, rounds, delay = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])


def backend(command):
    os.write(3, (command + "\n").encode())


def authentications():
    with open(f"{tmp}/backend.out") as out:
        return sum(1 for line in out if line.startswith('recv {"authenticate"'))


def reconnects():
    with open(f"{tmp}/cloudtap.err") as err:
        return sum(1 for line in err if " Reconnect disconnectReason:" in line)


def connected():
    with open(f"{tmp}/cloudtap.err") as err:
        text = err.read()
    return text.rfind("Connected.") > text.rfind("Reconnect")


def await_link(limit=1500):
    start = time.monotonic()
    while not connected() and time.monotonic() - start < limit:
        time.sleep(0.05)
    return time.monotonic() - start


def request(i, body):
    return (f"POST /backend/burst/{i} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def outcome(sock):
    data = b""
    sock.settimeout(60)
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except OSError as e:
        return f"no answer ({e.__class__.__name__})"
    finally:
        sock.close()
    if not data:
        return "closed unanswered"
    status = data.split(b" ", 2)[1].decode()
    if status == "200":
        return "relayed, answered 200"
    body = data.partition(b"\r\n\r\n")[2]
    try:
        detail = json.loads(body)["error"]["detail"]
    except (ValueError, KeyError, TypeError):
        detail = body[:60].decode(errors="replace")
    for known in ("Buffer message count overflow.", "Buffer total size overflow.", "Cancelled.", "Not connected."):
        if detail.startswith(known):
            return f"{status} {known}"
    return f"{status} {detail[:60]}"


def burst(name, n, body):
    before = reconnects()
    socks = [socket.create_connection(("127.0.0.1", 8089)) for _ in range(n)]
    start = time.monotonic()
    for i, sock in enumerate(socks):
        sock.sendall(request(i, body))
    results = {}
    for sock in socks:
        key = outcome(sock)
        results[key] = results.get(key, 0) + 1
    elapsed = time.monotonic() - start
    after = reconnects()
    print(f"  {name}: link dropped {after - before} times; {elapsed:.1f} s; "
          + ", ".join(f"{v} {k}" for k, v in sorted(results.items())), flush=True)
    return after - before


backend(f"delay {delay}")
small_body = b'{"n":1}'
large_body = json.dumps({"pad": "x" * 900_000}).encode()
for r in range(1, rounds + 1):
    print(f"round {r} (answers held {delay:g} s):", flush=True)
    for name, n, body in ((f"{small} small", small, small_body), (f"{large} x {len(large_body)} B", large, large_body)):
        offline = await_link()
        if offline > 0.05:
            print(f"  link was down {offline:.1f} s before this burst", flush=True)
        burst(name, n, body)
backend("delay 0")
offline = await_link()
sock = socket.create_connection(("127.0.0.1", 8089))
sock.sendall(request("after", small_body))
print(f"after the bursts ({offline:.1f} s waited for the link): one request -> {outcome(sock)}; "
      f"authentications seen by the backend in all: {authentications()}")
PY
