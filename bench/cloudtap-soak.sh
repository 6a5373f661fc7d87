#!/usr/bin/env bash
# Soak of cloudtap's relay: 10,000 requests from 16 concurrent clients to 127.0.0.1:8089/backend/...,
# relayed over TLS WebSocket to the backend stand-in (tests/zq-backend/e2e/backend.py) and answered.
# Checks that none is lost or answered wrongly, and that cloudtap's resident memory after all of
# them is within 1 MiB of what it was after the first 500. Runs in private mount and network
# namespaces (root), so the fixed ports and /etc entries never touch the machine's own.
# Usage: bench/cloudtap-soak.sh [build-dir] [requests] [clients]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
requests=${2:-10000}
clients=${3:-16}

if [ "${ZQ_SOAK_INSIDE:-}" != 1 ]; then
    exec env ZQ_SOAK_INSIDE=1 unshare --mount --net --propagation private -- "$0" "$build" "$requests" "$clients"
fi

cloudtap=$build/bin/cloudtap
[ -x "$cloudtap" ] || { echo "missing: $cloudtap" >&2; exit 1; }
tmp=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    umount -l /etc "$tmp/layers" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

ip link set lo up
mkdir -p "$tmp/layers"
mount -t tmpfs tmpfs "$tmp/layers"
mkdir -p "$tmp/layers/upper" "$tmp/layers/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$tmp/layers/upper,workdir=$tmp/layers/work" /etc
echo testing > /etc/release-type
mkdir -p /etc/zq-conf
echo '"wss://localhost:8443/zqs"' > /etc/zq-conf/backendConnectorUrl.json

# A throw-away CA and a localhost certificate.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/ca.key" -out "$tmp/ca.pem" \
    -days 2 -subj /CN=soak-ca -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/localhost.key" \
    -out "$tmp/localhost.csr" -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$tmp/localhost.ext"
openssl x509 -req -in "$tmp/localhost.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
    -out "$tmp/localhost.pem" -days 2 -extfile "$tmp/localhost.ext" 2>/dev/null

# Standard inputs held open by this shell: closing them would end the processes.
mkfifo "$tmp/backend.in" "$tmp/cloudtap.in"
/usr/bin/python3 "$here/../tests/zq-backend/e2e/backend.py" "$tmp/localhost.pem" "$tmp/localhost.key" 8443 \
    < "$tmp/backend.in" > "$tmp/backend.out" 2>&1 &
pids+=($!)
exec 3> "$tmp/backend.in"
CLIENT=soak SECRET=soak-secret APARTMENT=soak SSL_CERT_FILE=$tmp/ca.pem \
    "$cloudtap" < "$tmp/cloudtap.in" > "$tmp/cloudtap.out" 2> "$tmp/cloudtap.err" &
cloudtapPid=$!
pids+=($cloudtapPid)
exec 4> "$tmp/cloudtap.in"

for _ in $(seq 100); do
    grep -q "Connected." "$tmp/cloudtap.err" && break
    sleep 0.1
done
grep -q "Connected." "$tmp/cloudtap.err" || { echo "cloudtap did not connect:" >&2; cat "$tmp/cloudtap.err" >&2; exit 1; }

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
