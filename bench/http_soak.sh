#!/usr/bin/env bash
# Resident memory of kovrin-gateway under repeated rounds of malformed HTTP
# traffic: after each round (and a pause for lingering connections to
# close) the script prints the server's resident memory and thread count.
# Memory that grows round after round is retained by something; memory that
# levels off is the allocator's and the pools' working set. Loopback only.
#
#   bench/http_soak.sh [build-dir]     (default build/httpserver-release)
# Env: ROUNDS (8), EXCHANGES per round (2000), PARALLEL clients (64),
#      SERVER=bench to soak bench/httpapi_bench_server instead of the gateway,
#      SKIP="kind,kind" to leave kinds out (for a build that one of them stops).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/httpserver-release}
rounds=${ROUNDS:-8}
exchanges=${EXCHANGES:-2000}
parallel=${PARALLEL:-64}
server=${SERVER:-gateway}

if [ ! -x "$build/src/cmd/gateway/kovrin-gateway" ] || [ ! -x "$build/bench/httpapi_bench_server" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRIN_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j3 httpapi_bench_server kovrin-gateway >/dev/null

tmp=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

if [ "$server" = bench ]; then
  coproc SRV { exec "$build/bench/httpapi_bench_server" --addr 127.0.0.1:0 2>/dev/null; }
  pid=$SRV_PID
  read -r _ port <&"${SRV[0]}"
else
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$build/src/cmd/gateway/kovrin-gateway" -sqlite "$tmp/gateway.db" -listen "127.0.0.1:$port" 2>/dev/null &
  pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
fi

SKIP=${SKIP:-} python3 - "$port" "$pid" "$rounds" "$exchanges" "$parallel" <<'PY'
import os, socket, struct, sys, time
from concurrent.futures import ThreadPoolExecutor

port, pid, rounds, exchanges, parallel = (int(a) for a in sys.argv[1:6])
big = b"a" * 70000

def status(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])

def head(method="POST", fields=b""):
    return method.encode() + b" /v1/soak HTTP/1.1\r\nHost: soak\r\n" + fields + b"\r\n"

# Each kind: the bytes to send, and how the client leaves (read the answer
# to the end, or drop the connection at once, with a reset).
KINDS = [
    ("garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(200), "read"),
    ("header 70 KiB", head("GET", b"X-Big: " + big + b"\r\n"), "read"),
    ("trailer 70 KiB", head(fields=b"Transfer-Encoding: chunked\r\n") + b"2\r\nok\r\n0\r\nX-T: " + big + b"\r\n\r\n", "read"),
    ("gzip smuggling", head(fields=b"Transfer-Encoding: gzip\r\n") + b"GET /smuggled HTTP/1.1\r\nHost: soak\r\n\r\n", "read"),
    ("two hosts", head("GET", b"Host: other\r\n"), "read"),
    ("length and chunked", head(fields=b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + b"0\r\n\r\n", "read"),
    ("body over the limit", head(fields=b"Content-Length: 3145728\r\n") + b"x" * (1 << 20), "read"),
    ("chunk over the limit", head(fields=b"Transfer-Encoding: chunked\r\n") + b"300000\r\n" + b"y" * 65536, "read"),
    ("large valid body", head(fields=b"Content-Length: 1900000\r\n") + b"z" * 1900000, "read"),
    ("expect, then gone", head(fields=b"Content-Length: 100000\r\nExpect: 100-continue\r\n"), "reset"),
    ("half a head", b"GET /v1/soak HTTP/1.1\r\nHost: soak\r\nX-Partial: ", "reset"),
    ("half a body", head(fields=b"Content-Length: 500000\r\n") + b"w" * 200000, "reset"),
    ("bad escape", b"GET /v1/%zz HTTP/1.1\r\nHost: soak\r\n\r\n", "read"),
    ("endless chunk line", head(fields=b"Transfer-Encoding: chunked\r\n") + b"1;x=" + b"e" * 8000, "read"),
]

skip = set(filter(None, os.environ.get("SKIP", "").split(",")))
KINDS = [k for k in KINDS if k[0] not in skip]

def exchange(i):
    name, data, leave = KINDS[i % len(KINDS)]
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(data)
        if leave == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        while s.recv(65536):
            pass
    except OSError:
        pass  # a reset after the answer, a refused write: the server's to choose
    finally:
        s.close()

def alive():
    return os.path.exists(f"/proc/{pid}")

print(f"server pid {pid}; {len(KINDS)} kinds of malformed exchange, {exchanges} per round, {parallel} at a time")
print(f"round  resident MiB  threads")
print(f"start  {status('VmRSS') / 1024:12.1f}  {status('Threads'):7d}")
with ThreadPoolExecutor(parallel) as pool:
    for r in range(1, rounds + 1):
        list(pool.map(exchange, range(exchanges)))
        time.sleep(3)  # lingering connections drain for at most 2 s
        if not alive():
            print(f"{r:5d}  the server is gone")
            sys.exit(1)
        print(f"{r:5d}  {status('VmRSS') / 1024:12.1f}  {status('Threads'):7d}", flush=True)
PY
