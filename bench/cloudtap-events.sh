#!/usr/bin/env bash
# Events typed on cloudtap's standard input, each case all lines in one write: first against a
# backend that reads everything, then against one that stops reading for a few seconds and then
# reads again. Prints per case how many events reached the backend (and whether in order), how many
# cloudtap dropped ("Event not sent."), how often the backend link dropped, how long it took, and
# cloudtap's peak RSS (VmHWM) after the case. Runs as root (see cloudtap-rig.sh).
# Usage: bench/cloudtap-events.sh [build-dir] [cases: burst,pause] [burst lines] [pause lines]
#        [pause line bytes] [pause seconds]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
cases=${2:-burst,pause}
burst=${3:-3000}
paused=${4:-2000}
bytes=${5:-2048}
pause=${6:-3}

source "$here/cloudtap-rig.sh"
cloudtap_rig_start "$build/bin/cloudtap"

/usr/bin/python3 - "$tmp" "$cloudtapPid" "$cases" "$burst" "$paused" "$bytes" "$pause" <<'PY'
import json
import os
import sys
import threading
import time

tmp, pid, cases = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
burst, paused, line_bytes, pause = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])


def backend(command):
    os.write(3, (command + "\n").encode())


def read(name):
    with open(f"{tmp}/{name}") as f:
        return f.read()


def events():
    complete = read("backend.out").split("\n")[:-1]  # a line still being written waits
    return [json.loads(line[5:])["event"]["data"]["i"] for line in complete if line.startswith('recv {"event"')]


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
    if case == "pause":
        backend(f"pause {pause}")  # from the next message it gets, the first event
    data = "".join(line(first + i, size) for i in range(n)).encode()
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
    elapsed = time.monotonic() - start
    writer.join(30)
    received = events()[seen:]
    in_order = received == sorted(received) and len(set(received)) == len(received)
    err = read("cloudtap.err")
    print(f"{case}: {n} lines of {size} B in one write"
          + (f", backend paused {pause:g} s" if case == "pause" else "")
          + f": delivered {len(received)}, dropped {err.count('Event not sent.') - dropped}"
          + f", {'in order' if in_order else 'OUT OF ORDER'}, link dropped {reconnects() - drops} times"
          + f"; {elapsed:.1f} s; cloudtap peak RSS {peak_rss()}", flush=True)
    first += n
PY
