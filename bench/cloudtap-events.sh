#!/usr/bin/env bash
# Events typed on cloudtap's standard input, each case all lines in one write: first against a
# backend that reads everything, then against one that stops reading for a few seconds and then
# reads again. Prints per case how many events reached the backend (and whether in order), how many
# cloudtap dropped ("Event not sent."), how often the backend link dropped, how long it took, and
# cloudtap's peak RSS (VmHWM) after the case. Runs as root (see cloudtap-rig.sh).
# Optionally, during each case, local clients relay requests through cloudtap's HTTP port in a loop
# (one at a time each, counted by the answer's status), the backend's pause is repeated every
# so many seconds until the case ends, and the backend sends a small request to cloudtap's echo
# service every so many milliseconds (counted with the responses that came back).
# Usage: bench/cloudtap-events.sh [build-dir] [cases: burst,pause] [burst lines] [pause lines]
#        [pause line bytes] [pause seconds] [relaying clients: 0] [pause every seconds: 0, once]
#        [echo request every milliseconds: 0, none]
# e.g. 30,000 lines of 4 KB, 128 relaying clients, a backend that stops 0.3 s every 0.6 s:
#        bench/cloudtap-events.sh build pause 0 30000 4096 0.3 128 0.6
# or a backend that reads as fast as it can and sends an echo request every 4 ms:
#        bench/cloudtap-events.sh build pause 0 30000 4096 0 0 0 4
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
cases=${2:-burst,pause}
burst=${3:-3000}
paused=${4:-2000}
bytes=${5:-2048}
pause=${6:-3}
clients=${7:-0}
every=${8:-0}
echo_ms=${9:-0}

source "$here/cloudtap-rig.sh"
cloudtap_rig_start "$build/bin/cloudtap"

/usr/bin/python3 - "$tmp" "$cloudtapPid" "$cases" "$burst" "$paused" "$bytes" "$pause" "$clients" "$every" \
    "$echo_ms" <<'PY'
import collections
import http.client
import json
import os
import sys
import threading
import time

tmp, pid, cases = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
burst, paused, line_bytes, pause = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])
clients, every, echo_ms = int(sys.argv[8]), float(sys.argv[9]), float(sys.argv[10])


def backend(command):
    os.write(3, (command + "\n").encode())


def read(name):
    with open(f"{tmp}/{name}") as f:
        return f.read()


received_events = []
echo_answers = 0
out_offset = 0


def events():
    # Only what was added since the last look: the backend's output grows to many megabytes.
    global out_offset, echo_answers
    with open(f"{tmp}/backend.out", "rb") as f:
        f.seek(out_offset)
        added = f.read()
    complete = added[:added.rfind(b"\n") + 1]  # a line still being written waits
    out_offset += len(complete)
    for line in complete.split(b"\n"):
        if line.startswith(b'recv {"event"'):
            received_events.append(json.loads(line[5:])["event"]["data"]["i"])
        elif line.startswith(b'recv {"response":{"id":"echo'):
            echo_answers += 1
    return received_events


def await_out(text, limit=10):
    start = time.monotonic()
    while text not in read("backend.out"):
        if time.monotonic() - start > limit:
            sys.exit(f"backend never saw: {text}")
        time.sleep(0.02)


def reconnects():
    return read("cloudtap.err").count(" Reconnect disconnectReason:")


def peak_rss():
    with open(f"/proc/{pid}/status") as status:
        for entry in status:
            if entry.startswith("VmHWM:"):
                return entry.split(":")[1].strip()


counting = threading.Lock()


def relay(stop, statuses):
    body = json.dumps({"n": 1})
    while not stop.is_set():
        try:
            connection = http.client.HTTPConnection("127.0.0.1", 8089, timeout=30)
            connection.request("POST", "/backend/relay", body, {"Content-Type": "application/json"})
            status = connection.getresponse().status
            connection.close()
        except OSError:
            status = "failed"
        with counting:
            statuses[status] += 1


def pause_every(stop):
    while not stop.wait(every):
        backend(f"pause {pause}")


echo_requests = 0


def echo_every(stop):
    global echo_requests
    while not stop.wait(echo_ms / 1000):
        echo_requests += 1
        backend('send {"request":{"id":"echo%d","path":"/v1/apartment/test/echo",'
                '"args":{"method":"POST","content":{"n":%d}}}}' % (echo_requests, echo_requests))


def line(i, size):
    text = json.dumps({"type": "bench", "path": f"/{i}", "data": {"i": i, "pad": ""}}, separators=(",", ":"))
    return text.replace('"pad":""', '"pad":"' + "x" * max(0, size - len(text) - 1) + '"') + "\n"


backend('send {"subscribe":{"type":"bench","timeout":3600}}')
backend('send {"ping":{"id":"subscribed"}}')
await_out('recv {"pong":{"id":"subscribed"}}')

first = 0
for case in cases:
    n, size = (burst, 100) if case == "burst" else (paused, line_bytes)
    seen, dropped, drops = len(events()), read("cloudtap.err").count("Event not sent."), reconnects()
    echoes_sent, echoes_answered = echo_requests, echo_answers
    if case == "pause":
        backend(f"pause {pause}")  # from the next message it gets, the first event
    data = "".join(line(first + i, size) for i in range(n)).encode()
    stop, statuses = threading.Event(), collections.Counter()
    helpers = [threading.Thread(target=relay, args=(stop, statuses)) for _ in range(clients)]
    if case == "pause" and every > 0:
        helpers.append(threading.Thread(target=pause_every, args=(stop,)))
    if echo_ms > 0:
        helpers.append(threading.Thread(target=echo_every, args=(stop,)))
    for helper in helpers:
        helper.start()
    start = time.monotonic()
    writer = threading.Thread(target=lambda: os.write(4, data))  # blocks while cloudtap does not read
    writer.start()
    last, quiet = -1, time.monotonic()
    while True:
        got = len(events()) - seen
        if got != last:
            last, quiet = got, time.monotonic()
        if got >= n or (not writer.is_alive() and time.monotonic() - quiet > 3):
            break
        time.sleep(0.05)
    elapsed = quiet - start  # up to the last event that arrived
    stop.set()
    for helper in helpers:
        helper.join(60)
    writer.join(30)
    time.sleep(0.5 if echo_ms > 0 else 0)  # the last echo responses on their way
    received = events()[seen:]
    in_order = received == sorted(received) and len(set(received)) == len(received)
    err = read("cloudtap.err")
    print(f"{case}: {n} lines of {size} B in one write"
          + (f", backend paused {pause:g} s" + (f" every {every:g} s" if every > 0 else "") if case == "pause" else "")
          + (f", {clients} clients relaying" if clients else "")
          + (f", an echo request every {echo_ms:g} ms" if echo_ms > 0 else "")
          + f": delivered {len(received)}, dropped {err.count('Event not sent.') - dropped}"
          + f", {'in order' if in_order else 'OUT OF ORDER'}, link dropped {reconnects() - drops} times"
          + f"; {elapsed:.1f} s; cloudtap peak RSS {peak_rss()}"
          + (f"; relays answered by status: {dict(sorted(statuses.items(), key=str))}" if clients else "")
          + (f"; echo requests {echo_requests - echoes_sent}, answered {echo_answers - echoes_answered}"
             if echo_ms > 0 else ""),
          flush=True)
    first += n
PY
