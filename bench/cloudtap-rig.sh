# Sourced by the cloudtap bench scripts (bash, as root). The script runs again inside private mount
# and network namespaces, so the fixed ports and /etc entries never touch the machine's own; then
# cloudtap_rig_start runs the backend stand-in (tests/zq-backend/e2e/backend.py) on 8443 and cloudtap
# against it with a throw-away CA, and waits for "Connected.". Afterwards: $tmp (backend.out,
# cloudtap.err), $cloudtapPid, descriptor 3 writes the backend's commands and descriptor 4 cloudtap's
# standard input (both held open: closing them ends the processes).

if [ "${ZQ_RIG_INSIDE:-}" != 1 ]; then
    exec env ZQ_RIG_INSIDE=1 unshare --mount --net --propagation private -- "$0" "$@"
fi

rig_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d)
pids=()
cloudtap_rig_cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    umount -l /etc "$tmp/layers" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cloudtap_rig_cleanup EXIT

# cloudtap_rig_start <cloudtap binary>
cloudtap_rig_start() {
    local cloudtap=$1
    [ -x "$cloudtap" ] || { echo "missing: $cloudtap" >&2; exit 1; }
    ip link set lo up
    mkdir -p "$tmp/layers"
    mount -t tmpfs tmpfs "$tmp/layers"
    mkdir -p "$tmp/layers/upper" "$tmp/layers/work"
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$tmp/layers/upper,workdir=$tmp/layers/work" /etc
    echo testing > /etc/release-type
    mkdir -p /etc/zq-conf
    echo '"wss://localhost:8443/zqs"' > /etc/zq-conf/backendConnectorUrl.json

    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/ca.key" -out "$tmp/ca.pem" \
        -days 2 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/localhost.key" \
        -out "$tmp/localhost.csr" -subj /CN=localhost 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$tmp/localhost.ext"
    openssl x509 -req -in "$tmp/localhost.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
        -out "$tmp/localhost.pem" -days 2 -extfile "$tmp/localhost.ext" 2>/dev/null

    mkfifo "$tmp/backend.in" "$tmp/cloudtap.in"
    /usr/bin/python3 "$rig_here/../tests/zq-backend/e2e/backend.py" "$tmp/localhost.pem" "$tmp/localhost.key" 8443 \
        < "$tmp/backend.in" > "$tmp/backend.out" 2>&1 &
    pids+=($!)
    exec 3> "$tmp/backend.in"
    CLIENT=bench SECRET=bench-secret APARTMENT=bench SSL_CERT_FILE=$tmp/ca.pem \
        "$cloudtap" < "$tmp/cloudtap.in" > "$tmp/cloudtap.out" 2> "$tmp/cloudtap.err" &
    cloudtapPid=$!
    pids+=($cloudtapPid)
    exec 4> "$tmp/cloudtap.in"

    for _ in $(seq 100); do
        grep -q "Connected." "$tmp/cloudtap.err" && return 0
        sleep 0.1
    done
    echo "cloudtap did not connect:" >&2
    cat "$tmp/cloudtap.err" >&2
    exit 1
}
