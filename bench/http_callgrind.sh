#!/usr/bin/env bash
# Instructions per request of the bench server under callgrind: a fixed
# number of keep-alive requests (wrk's request line and Host field) after a
# warm-up, counted from zeroed counters to a dump, so that start-up and
# shutdown are left out. Repeatable on a busy machine, unlike wall clock.
#
#   bench/http_callgrind.sh [build-dir] [path]   (default build/release-bench, /)
# Env: REQUESTS (10000), CONNS (4), THREADS (2), OUT (a kept directory for
# the dump, to read with callgrind_annotate; default: a temporary one).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release-bench}
path=${2:-/}
requests=${REQUESTS:-10000}
conns=${CONNS:-4}
threads=${THREADS:-2}
out=${OUT:-$(mktemp -d)}
mkdir -p "$out"
rm -f "$out"/callgrind.out*

coproc SERVER { exec valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" \
  "$build/bench/httpapi_bench_server" --addr 127.0.0.1:0 --io-threads "$threads" 2>/dev/null; }
server_pid=$SERVER_PID
trap 'kill "$server_pid" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
read -r _ port <&"${SERVER[0]}"

# N requests spread over C connections, one at a time on each.
load() {  # n
  python3 - "$port" "$path" "$1" "$conns" <<'PY'
import socket, sys, threading
port, path, n, c = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
req = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
def run(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""
    for _ in range(count):
        s.sendall(req)
        while True:
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                head = buf[:end].decode()
                length = 0
                for line in head.split("\r\n")[1:]:
                    k, _, v = line.partition(":")
                    if k.lower() == "content-length":
                        length = int(v)
                if len(buf) >= end + 4 + length:
                    buf = buf[end + 4 + length:]
                    break
            got = s.recv(65536)
            if not got:
                sys.exit("connection closed")
            buf += got
    s.close()
ts = [threading.Thread(target=run, args=(n // c + (1 if i < n % c else 0),)) for i in range(c)]
for t in ts: t.start()
for t in ts: t.join()
PY
}

load 500
callgrind_control -z "$server_pid" >/dev/null
load "$requests"
callgrind_control -d "$server_pid" >/dev/null
dump=$(ls -t "$out"/callgrind.out.* | head -1)
total=$(callgrind_annotate "$dump" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }')
echo "requests=$requests connections=$conns io-threads=$threads path=$path"
echo "instructions per request: $((total / requests)) (total $total)"
echo "dump: $dump"
