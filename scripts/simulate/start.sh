#!/usr/bin/env bash
# scripts/simulate/start.sh BIN_DIR: runs the four programs of BIN_DIR against a simulated controller
# in private mount, network and process namespaces, until Ctrl-C. Nothing of the machine's own /etc,
# /run, /dev or ports is touched, and when it ends nothing it started is left running.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:?usage: start.sh BIN_DIR}" && pwd)
for program in cloudtap regscan telewatch meterforge; do
  [ -x "$bin/$program" ] || { echo "start.sh: $bin/$program is missing; build first" >&2; exit 1; }
done
if [ "$(id -u)" != 0 ]; then
  echo "start.sh: the simulated controller needs root (private namespaces and mounts); run it with sudo" >&2
  exit 1
fi
exec unshare --mount --net --pid --fork --mount-proc --propagation private -- \
  bash "$here/controller.sh" "$bin"
