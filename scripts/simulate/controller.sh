#!/usr/bin/env bash
# The simulated controller, run by start.sh as the first process of its own namespaces. Beside the
# four programs it runs what a controller would give them:
#   - the metering service: a listener on /var/run/zqs-metering.sock that prints every reading;
#   - the local REST API on 127.0.0.1:8088 (port settings, one attached meter and its register map);
#   - a Modbus TCP meter on 127.0.0.1:1502 (named by /etc/modbus-config.json), its power moving;
#   - a smart meter's P1 port on a pseudo-terminal linked as /dev/ttyUSB0;
#   - the cloud backend: a TLS WebSocket server on 127.0.0.1:8443 with a CA of its own, which
#     authenticates cloudtap and sends it a request for its test service every few seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$1
python=/usr/bin/python3

# Background jobs of a script ignore Ctrl-C, so the controller stops them: as the first process of
# its PID namespace, kill -1 reaches every other process in it, and whatever is left when it exits
# the kernel ends.
stop() {
  trap - INT TERM
  echo "[controller] stopping"
  kill -TERM -1 2>/dev/null || true
  sleep 0.5
  exit 0
}
trap stop INT TERM

# Private mounts: an overlay over /etc, an empty /run, a /dev of our own.
work=$(mktemp -d /tmp/zqs-controller.XXXXXX)
mount -t tmpfs tmpfs "$work"
ip link set lo up
mkdir -p "$work/etc-upper" "$work/etc-work" "$work/dev"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
mount -t tmpfs tmpfs /run
mount -t tmpfs -o mode=755 tmpfs "$work/dev"
for node in null zero full random urandom tty; do
  touch "$work/dev/$node"
  mount --bind "/dev/$node" "$work/dev/$node"
done
mkdir "$work/dev/pts" "$work/dev/shm"
mount --bind /dev/pts "$work/dev/pts"
ln -s /proc/self/fd "$work/dev/fd"
# The terminal multiplexer of the bound pts instance: the P1 meter's pseudo-terminal comes from it.
ln -s pts/ptmx "$work/dev/ptmx"
mount --move "$work/dev" /dev

# Settings: the backend's URL and its CA for cloudtap, Modbus TCP for regscan.
mkdir -p /etc/zq-conf
echo '"wss://localhost:8443/zqs"' > /etc/zq-conf/backendConnectorUrl.json
cat > /etc/modbus-config.json <<'JSON'
{"modbusMiscConfig": {"modbusTCPServer": "127.0.0.1", "port": 1502, "timeoutResponseSec": 1, "timeoutIndicationSec": 1}}
JSON
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Simulated backend CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
  -keyout "$work/backend.key" -out "$work/backend.csr" 2>/dev/null
openssl x509 -req -in "$work/backend.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile <(printf 'subjectAltName=DNS:localhost') -out "$work/backend.pem" 2>/dev/null

# part NAME INPUT COMMAND...: runs COMMAND in the background reading INPUT, each line of its output
# with its name in front.
part() {
  local name=$1 input=$2; shift 2
  "$@" <"$input" 2>&1 | sed -u "s/^/[$name] /" &
}
waitFor() { # a test that must succeed within 10 s
  for _ in $(seq 100); do eval "$1" && return 0; sleep 0.1; done
  echo "[controller] gave up waiting for: $1" >&2
  return 1
}
# Whether a TCP port of this network listens; looked up rather than connected to, which the peers
# would log as a dropped client.
port() { awk -v port="$(printf ':%04X' "$1")" '$4 == "0A" && substr($2, length($2) - 4) == port {found = 1}
  END {exit !found}' /proc/net/tcp; }

# The Modbus meter takes its register values as commands on standard input and answers each "ok".
modbusMeter() { "$python" "$root/tests/modbus/modbus-server.py" 1502 1 >/dev/null; }
mkfifo "$work/modbus-meter.in" "$work/cloudtap.in"
# Held open for writing (read-write never blocks on a FIFO), so neither reader ever sees its end.
exec 4<>"$work/modbus-meter.in" 5<>"$work/cloudtap.in"

part metering /dev/null $python "$here/metering-listener.py" /run/zqs-metering.sock
part rest-api /dev/null $python "$root/tests/modbus/rest-stand-in.py" "$here/controller-api" 8088
part modbus-meter "$work/modbus-meter.in" modbusMeter
part p1-meter /dev/null $python "$here/p1-meter.py" /dev/ttyUSB0
part backend /dev/null $python "$here/backend.py" "$work/backend.pem" "$work/backend.key" 8443
waitFor '[ -S /run/zqs-metering.sock ]'
waitFor 'port 8088 && port 1502 && port 8443'
waitFor '[ -e /dev/ttyUSB0 ]'

# The Modbus meter: 32-bit power in watts at 100 and energy in Wh at input register 200.
(
  tick=0
  while true; do
    watts=$(( tick % 20 < 10 ? 100 + tick % 20 * 50 : 1100 - tick % 20 * 50 ))
    wh=$(( 500000 + tick ))
    echo "set 1 h 100 $(( watts >> 16 )) $(( watts & 0xFFFF ))" >&4
    echo "set 1 i 200 $(( wh >> 16 )) $(( wh & 0xFFFF ))" >&4
    tick=$(( tick + 1 ))
    sleep 1
  done
) &

# cloudtap reads events from standard input until it ends: a FIFO that stays open.
part cloudtap "$work/cloudtap.in" env CLIENT=sim-client SECRET=sim-secret APARTMENT=sim-apartment \
  SSL_CERT_FILE="$work/ca.pem" "$bin/cloudtap"
part regscan /dev/null "$bin/regscan"
part telewatch /dev/null "$bin/telewatch"
part meterforge /dev/null "$bin/meterforge"
echo "[controller] all running; readings appear as [metering] lines; Ctrl-C stops everything"
while true; do wait; done
