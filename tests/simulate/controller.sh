#!/usr/bin/env bash
# tests/simulate/controller.sh BIN_DIR: drives the run command's simulated controller as a user
# would: readings of all three readers arrive and cloudtap is authenticated and serves the backend's
# requests; then Ctrl-C (SIGINT to its process group) stops it, and no process is left behind.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$1
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# A background job of a script starts with Ctrl-C ignored; a terminal's foreground job does not.
setsid env --default-signal=INT "$root/scripts/simulate/start.sh" "$bin" >"$log" 2>&1 &
leader=$!

seen() { grep -q -- "$1" "$log"; }
alive() { local state; state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) && [ "$state" != Z ]; }
expected=(
  '\[metering\] reading .*"id":"emulator-1"'
  '\[metering\] reading .*"id":"20261214000001"'
  '\[metering\] reading .*"id":"modbus-sim-1"'
  '\[backend\] authenticated client sim-client'
  '\[backend\] response .*"status":200'
)
ready=0
for _ in $(seq 300); do # 30 s
  missing=0
  for pattern in "${expected[@]}"; do seen "$pattern" || missing=1; done
  ((missing)) || { ready=1; break; }
  alive "$leader" || break
  sleep 0.1
done

# The first process of the private namespaces: the controller, child of unshare.
child=$(cat "/proc/$leader/task/$leader/children" 2>/dev/null | awk '{print $1}')
namespace=$(readlink "/proc/$child/ns/pid" 2>/dev/null || true)
kill -INT -- "-$leader" 2>/dev/null
stopped=0
for _ in $(seq 150); do # 15 s
  alive "$leader" || { stopped=1; break; }
  sleep 0.1
done
wait "$leader" 2>/dev/null

status=0
if ((!ready)); then
  echo "FAIL: not everything arrived within 30 s; missing:"
  for pattern in "${expected[@]}"; do seen "$pattern" || echo "  $pattern"; done
  status=1
fi
if ((!stopped)); then
  echo "FAIL: still running 15 s after Ctrl-C"
  kill -KILL -- "-$leader" 2>/dev/null
  status=1
fi
if [ -z "$namespace" ]; then
  echo "FAIL: the controller's namespace was not found"
  status=1
else
  for process in /proc/[0-9]*; do
    if [ "$(readlink "$process/ns/pid" 2>/dev/null)" = "$namespace" ]; then
      echo "FAIL: left running: $(tr '\0' ' ' <"$process/cmdline")"
      status=1
    fi
  done
fi
if ((status)); then
  echo "--- output of the simulated controller"
  cat "$log"
else
  echo "all three readers delivered, cloudtap served the backend, Ctrl-C left nothing running"
fi
exit $status
