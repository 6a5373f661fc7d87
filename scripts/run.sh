#!/usr/bin/env bash
# Installs what is missing, builds, and runs the four programs together against a simulated
# controller (scripts/simulate/) until Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build"
exec "$root/scripts/simulate/start.sh" "$root/build/bin"
