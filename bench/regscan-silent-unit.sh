#!/usr/bin/env bash
# Runs regscan for a while against three attached meters behind one Modbus TCP server (Debian's
# pymodbus, time-outs of 1 s): unit 7, which never answers, then units 1 and 2, which do. Prints
# the cycles and, per unit, the readings that reached the metering socket and how many of them
# carried the unit's real power and energy, and how long each reading's connection stayed open after
# its first byte arrived (until its end of stream). A silent unit costs its time-outs every cycle;
# the meters after it should still be read every cycle, and each reading should end at once.
# Needs root: like scripts/simulate/start.sh it runs in private mount, network and PID namespaces,
# so the machine's own /etc, /run and ports are not touched.
# Usage: bench/regscan-silent-unit.sh [bin-dir] [seconds] [time-out seconds, default 1]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin=$(cd "${1:-$root/build/bin}" && pwd)
seconds=${2:-30}
timeout=${3:-1}
python=/usr/bin/python3

if [ "${ZQ_SILENT_UNIT_INSIDE:-}" != yes ]; then
  [ "$(id -u)" = 0 ] || { echo "regscan-silent-unit.sh: needs root (private namespaces)" >&2; exit 1; }
  exec env ZQ_SILENT_UNIT_INSIDE=yes unshare --mount --net --pid --fork --mount-proc --propagation private -- \
    bash "$0" "$bin" "$seconds" "$timeout"
fi

# As the first process of the PID namespace: whatever is left when this script ends dies with it.
work=$(mktemp -d /tmp/regscan-silent-unit.XXXXXX)
mount -t tmpfs tmpfs "$work"
ip link set lo up
mkdir -p "$work/etc-upper" "$work/etc-work" "$work/api"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
mount -t tmpfs tmpfs /run
echo '{"modbusMiscConfig": {"modbusTCPServer": "127.0.0.1", "port": 1502, "timeoutResponseSec": '"$timeout"',
  "timeoutIndicationSec": '"$timeout"'}}' >/etc/modbus-config.json
echo '{"data": {"baudRate": "baud9600", "parity": "none", "dataBits": "bits8", "stopBits": "bits1"}}' \
  >"$work/api/rtuconfig.json"
echo '{"data": [{"configId": "m", "slaveAddress": 7, "serial": "SEVEN"},
  {"configId": "m", "slaveAddress": 1, "serial": "ONE"}, {"configId": "m", "slaveAddress": 2, "serial": "TWO"}]}' \
  >"$work/api/attached.json"
echo '{"data": [{"id": "m", "registers": [
  {"address": 100, "fieldType": "powerImport", "modbusDataType": "int32", "length": 1},
  {"address": 200, "fieldType": "energyImport", "modbusDataType": "uint32", "length": 1, "scaleValue": 0.001,
   "registerType": "input"},
  {"address": 300, "fieldType": "serial", "modbusDataType": "ascii", "length": 2}]}]}' >"$work/api/supported.json"

# The metering service: reads every connection to its end of stream, all of them at once, and notes
# the seconds from a connection's first byte to its end.
"$python" - /run/zqs-metering.sock >"$work/readings" <<'PY' &
import selectors, socket, sys, time
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[1])
server.listen(64)
select = selectors.DefaultSelector()
select.register(server, selectors.EVENT_READ)
streams = {}
while True:
    for key, _ in select.select():
        if key.fileobj is server:
            connection, _ = server.accept()
            streams[connection] = [None, b""]
            select.register(connection, selectors.EVENT_READ)
            continue
        connection = key.fileobj
        stream = streams[connection]
        chunk = connection.recv(65536)
        if chunk:
            stream[0] = stream[0] or time.monotonic()
            stream[1] += chunk
            continue
        select.unregister(connection)
        connection.close()
        del streams[connection]
        if stream[0] is not None:
            print("reading %.3f %s" % (time.monotonic() - stream[0], stream[1].decode("utf-8", "replace")), flush=True)
PY
"$python" "$root/tests/modbus/rest-stand-in.py" "$work/api" 8088 >/dev/null &
# Unit n: n x 100 W, n kWh. Unit 7 is not served at all: pymodbus leaves it unanswered.
{
  for unit in 1 2; do
    echo "set $unit h 100 0 $((unit * 100))"
    echo "set $unit i 200 0 $((unit * 1000))"
  done
  sleep $((seconds + 30))
} | "$python" "$root/tests/modbus/modbus-server.py" 1502 1 2 >/dev/null 2>&1 &
for _ in $(seq 100); do
  [ -S /run/zqs-metering.sock ] && grep -q ':05DE ' /proc/net/tcp && grep -q ':1F98 ' /proc/net/tcp && break
  sleep 0.1
done
sleep 0.5

"$bin/regscan" 2>"$work/regscan.err" &
regscan=$!
sleep "$seconds"
# Stopped just after a cycle has begun its meters: the readings of every cycle before it are out.
begun() { grep -c 'Cycling meters' "$work/regscan.err" || true; }
at=$(begun)
while [ "$(begun)" = "$at" ]; do sleep 0.02; done
kill "$regscan"
wait "$regscan" 2>/dev/null || true
sleep 0.2

cycles=$(($(begun) - 1))
echo "$bin/regscan: ${seconds} s, time-outs ${timeout} s, $cycles whole cycles"
"$python" - "$work/readings" "$cycles" <<'PY'
import json, sys
cycles = int(sys.argv[2]) or 1
readings = []
open_for = []
for line in open(sys.argv[1]):
    if line.startswith("reading "):
        seconds, text = line[len("reading "):].split(" ", 1)
        try:
            readings.append(json.loads(text))
            open_for.append(float(seconds))
        except ValueError:
            print("not a reading: " + line.strip())
for unit in (7, 1, 2):
    mine = [r for r in readings if r.get("slaveAddress") == unit]
    real = [r for r in mine if r.get("powerConsumed") == unit * 100 and r.get("energyConsumed") == unit * 3.6e6]
    print(f"unit {unit}: {len(mine)} readings ({len(mine) / cycles:.2f} per cycle), {len(real)} with real values")
if open_for:
    open_for.sort()
    print(f"first byte to end of stream: median {open_for[len(open_for) // 2]:.3f} s, max {open_for[-1]:.3f} s, "
          f"{sum(1 for s in open_for if s > 0.5)} of {len(open_for)} over 0.5 s")
PY
