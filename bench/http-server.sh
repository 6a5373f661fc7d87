#!/usr/bin/env bash
# Requests per second of our HTTP server (one thread, a callee that answers at once) against
# nginx (one worker, "return 200" of a small JSON body), both one connection per request on loopback.
# The two are measured in turns, `rounds` times each, and the best round of each counts, so that a
# burst of other load on the machine does not decide the ratio.
# Usage: bench/http-server.sh [build-dir] [seconds] [connections] [rounds]
#        (environment: WRK_THREADS, default 4; SERVER_CPU, default the last CPU; NGINX)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
seconds=${2:-5}
connections=${3:-128}
rounds=${4:-3}
server=$build/bench/http-bench-server
nginx=${NGINX:-/usr/sbin/nginx}
# Both servers run on this one CPU, wrk on the others, so that neither server gets a second core
# for its kernel work and the load generator does not take the servers' core.
serverCpu=${SERVER_CPU:-$(($(nproc) - 1))}
clientCpus=0-$((serverCpu > 0 ? serverCpu - 1 : 0))

for tool in wrk "$nginx" "$server"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

freePort() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

waitForPort() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    exit 1
}

cpuTicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# One connection per request: the client asks for it, both servers close after the reply.
# Prints requests/s and the server's CPU time per request in microseconds (user + system).
run() {
    local before after out
    before=$(cpuTicks "$2")
    out=$(timeout $((seconds + 30)) taskset -c "$clientCpus" \
        wrk -t"${WRK_THREADS:-4}" -c"$connections" -d"${seconds}s" -H "Connection: close" "http://127.0.0.1:$1/bench")
    after=$(cpuTicks "$2")
    echo "$out" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
        /requests in/ { n = $1 } /^Requests\/sec:/ { rps = $2 }
        END { printf "%s %.1f\n", rps, ticks / hz * 1e6 / n }'
}

# nginx: temporary prefix, unprivileged port, everything it writes below $tmp.
nginxPort=$(freePort)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process on;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    keepalive_timeout 0;
    server {
        listen 127.0.0.1:$nginxPort;
        location / {
            default_type application/json;
            return 200 '{"ok":true}';
        }
    }
}
CONF
taskset -c "$serverCpu" "$nginx" -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
waitForPort "$nginxPort"
nginxWorker=$(pgrep -P "${pids[-1]}" | head -1)

ourPort=$(freePort)
ZQ_LOG=W taskset -c "$serverCpu" "$server" "$ourPort" >"$tmp/server.out" 2>"$tmp/server.err" &
pids+=($!)
ourServer=${pids[-1]}
waitForPort "$ourPort"

for _ in $(seq "$rounds"); do
    run "$ourPort" "$ourServer" >>"$tmp/ours"
    run "$nginxPort" "$nginxWorker" >>"$tmp/theirs"
done
# Best round: the most requests/s, the least CPU per request.
bestRate() { sort -g -k1 "$1" | tail -1 | cut -d' ' -f1; }
bestCost() { sort -g -k2 "$1" | head -1 | cut -d' ' -f2; }
ours=$(bestRate "$tmp/ours")
theirs=$(bestRate "$tmp/theirs")
oursCost=$(bestCost "$tmp/ours")
theirsCost=$(bestCost "$tmp/theirs")
echo "rounds of ${seconds}s, $connections connections, one connection per request, servers on CPU $serverCpu"
echo "http-server (1 thread): $(cut -d' ' -f1 "$tmp/ours" | xargs) -> best $ours requests/s, $oursCost us CPU per request"
echo "nginx (1 worker):       $(cut -d' ' -f1 "$tmp/theirs" | xargs) -> best $theirs requests/s, $theirsCost us CPU per request"
awk -v a="$ours" -v b="$theirs" -v ca="$oursCost" -v cb="$theirsCost" 'BEGIN {
    printf "ratio: %.2f in requests/s, %.2f in requests per CPU second (target at least 0.80)\n", a / b, cb / ca }'
