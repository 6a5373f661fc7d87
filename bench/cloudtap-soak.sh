#!/usr/bin/env bash
# Soak of cloudtap's relay: 10,000 requests from 16 concurrent clients to 127.0.0.1:8089/backend/...,
# relayed over TLS WebSocket to the backend stand-in (tests/zq-backend/e2e/backend.py) and answered.
# Checks that none is lost or answered wrongly, and that cloudtap's resident memory after all of
# them is within 1 MiB of what it was after the first 500. Runs as root (see cloudtap-rig.sh).
# Usage: bench/cloudtap-soak.sh [build-dir] [requests] [clients]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
requests=${2:-10000}
clients=${3:-16}

source "$here/cloudtap-rig.sh"
cloudtap_rig_start "$build/bin/cloudtap"

/usr/bin/python3 - "$cloudtapPid" "$requests" "$clients" <<'PY'
import concurrent.futures
import http.client
import json
import sys
import time

pid, total, clients = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])


def rss_kib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def one(i):
    try:
        connection = http.client.HTTPConnection("127.0.0.1", 8089, timeout=60)
        connection.request("POST", f"/backend/soak/{i}?i={i}", json.dumps({"i": i}),
                           {"Content-Type": "application/json"})
        response = connection.getresponse()
        body = json.loads(response.read())
        connection.close()
        return (response.status == 200 and body["path"] == f"/soak/{i}" and body["query"] == f"i={i}"
                and body["content"] == {"i": i} and body["method"] == "POST")
    except Exception as e:
        print("request", i, "failed:", e, file=sys.stderr)
        return False


def batch(indices):
    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        return sum(1 for ok in pool.map(one, indices) if not ok)


start = time.monotonic()
warm = min(500, total)
failed = batch(range(warm))
after_warm = rss_kib()
failed += batch(range(warm, total))
elapsed = time.monotonic() - start
after_all = rss_kib()
growth = after_all - after_warm
print(f"requests {total}, clients {clients}, lost or wrong {failed}, {elapsed:.1f} s ({total / elapsed:.0f} requests/s)")
print(f"cloudtap resident memory: {after_warm} KiB after {warm}, {after_all} KiB after {total}, "
      f"growth {growth} KiB (limit 1024)")
sys.exit(1 if failed or growth > 1024 else 0)
PY
