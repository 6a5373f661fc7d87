#!/usr/bin/env bash
# Runs bench-connector-relay (repetitions interleaved at random, medians) and prints, for one client
# (latency) and for 32 clients (time per request = 1 / requests per second), the relay's cost
# against the sum of its HTTP and WebSocket legs; the relay should stay at or below 1.3 times the sum.
# Then the process's CPU time and context switches per request, relay against the sum of the legs.
# Usage: bench/connector-relay.sh [build-dir] [repetitions]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
repetitions=${2:-5}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/bench-connector-relay" --benchmark_min_time=1 --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$out" 2>/dev/null
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
def cost(name, threads):  # microseconds per request
    b = runs[f"BM_{name}/real_time/threads:{threads}"]
    return 1e6 / b["items_per_second"] if threads > 1 else b["real_time"]
for threads, what in ((1, "latency at 1 client"), (32, "time per request at 32 clients")):
    http, ws, relay = (cost(n, threads) for n in ("HttpLeg", "WsLeg", "Relay"))
    print(f"{what}: http {http:.0f} us + ws {ws:.0f} us = {http + ws:.0f} us; relay {relay:.0f} us; "
          f"ratio {relay / (http + ws):.2f} (limit 1.30)")
    for counter, unit in (("cpu_us", " us"), ("switches", "")):
        http, ws, relay = (runs[f"BM_{n}/real_time/threads:{threads}"][counter] for n in ("HttpLeg", "WsLeg", "Relay"))
        print(f"  {counter} per request: http {http:.1f}{unit} + ws {ws:.1f}{unit} = {http + ws:.1f}{unit}; "
              f"relay {relay:.1f}{unit}")
PY
