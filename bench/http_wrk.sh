#!/usr/bin/env bash
# Throughput and p99 latency of the HTTP server (access log on, to /dev/null)
# against nginx answering a fixed 404, both with the same number of worker
# threads, under wrk on loopback; then the server's resident memory idle and
# with 10,000 idle keep-alive connections. Bounded in time; loopback only.
#
#   bench/http_wrk.sh [build-dir]     (default build/httpserver-release)
# Env: THREADS (2), CONNS (64), DURATION (10s), IDLE_CONNS (10000).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/httpserver-release}
threads=${THREADS:-2}
conns=${CONNS:-64}
duration=${DURATION:-10s}
idle_conns=${IDLE_CONNS:-10000}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

if [ ! -x "$build/bench/httpapi_bench_server" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRIN_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j3 httpapi_bench_server kovrin-gateway >/dev/null
ulimit -n 65536 || ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d)
server_pid=""; nginx_pid=""; gateway_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wrk summary: "<requests/s> <p99>"
run_wrk() {
  wrk -t"$threads" -c"$conns" -d"$duration" --latency "$1" >"$tmp/wrk.out"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk.out")
  echo "$rps $p99"
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# nginx: fixed 404, same worker count, its access log to /dev/null too.
nport=$(free_port)
cat >"$tmp/nginx.conf" <<NGINX
worker_processes $threads;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx.err;
events { worker_connections 4096; }
http {
  access_log /dev/null;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nport; location / { return 404; } }
}
NGINX
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nport/" && break; sleep 0.1; done
read -r nginx_rps nginx_p99 < <(run_wrk "http://127.0.0.1:$nport/")
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""

# Opens N keep-alive connections, each after one request to PATH, and prints
# the resident memory (kB) before and with them open, and the thread count.
idle_connections() {  # port pid path n
  python3 - "$@" <<'PY'
import socket, sys
port, pid, path, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
def status(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
before = status("VmRSS")
conns = []
req = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
    conns.append(s)
print(before, status("VmRSS"), status("Threads"))
for s in conns:
    s.close()
PY
}

# Our server.
coproc SERVER { exec "$build/bench/httpapi_bench_server" --addr 127.0.0.1:0 --io-threads "$threads" 2>/dev/null; }
server_pid=$SERVER_PID
read -r _ sport <&"${SERVER[0]}"
idle_rss=$(rss_kb "$server_pid")
read -r our_rps our_p99 < <(run_wrk "http://127.0.0.1:$sport/v1/health")
after_load_rss=$(rss_kb "$server_pid")

read -r before_idle with_idle threads_idle < <(idle_connections "$sport" "$server_pid" /v1/health "$idle_conns")
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""

# The gateway itself, started on a fresh SQLite file: idle memory after start,
# wrk on its 404 (no routes are mounted on "/"), then idle keep-alive
# connections. Its log (one "http_request" record per request) goes to /dev/null.
# The gateway has no I/O-thread setting: it runs half the cores (at least 2)
# whatever THREADS says, so only THREADS equal to that compares like with like.
gport=$(free_port)
"$build/src/cmd/gateway/kovrin-gateway" -sqlite "$tmp/gateway.db" -listen "127.0.0.1:$gport" 2>/dev/null &
gateway_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$gport/" && break; sleep 0.1; done
sleep 1
gw_idle_rss=$(rss_kb "$gateway_pid")
read -r gw_rps gw_p99 < <(run_wrk "http://127.0.0.1:$gport/")
read -r gw_before_idle gw_with_idle gw_threads < <(idle_connections "$gport" "$gateway_pid" / "$idle_conns")

ratio=$(awk -v a="$our_rps" -v b="$nginx_rps" 'BEGIN { printf "%.0f", 100 * a / b }')
echo "threads=$threads connections=$conns duration=$duration"
echo "nginx (fixed 404):        ${nginx_rps} req/s, p99 ${nginx_p99}"
echo "kovrin httpapi (200 JSON): ${our_rps} req/s, p99 ${our_p99}  (${ratio}% of nginx; target >= 50%)"
echo "resident memory idle after start: $((idle_rss / 1024)) MiB (${idle_rss} kB); after load: $((after_load_rss / 1024)) MiB"
echo "with ${idle_conns} idle keep-alive connections: $((with_idle / 1024)) MiB, +$(((with_idle - before_idle) / 1024)) MiB (target <= 64 MiB more), threads ${threads_idle}"
gw_ratio=$(awk -v a="$gw_rps" -v b="$nginx_rps" 'BEGIN { printf "%.0f", 100 * a / b }')
echo "kovrin-gateway (404, SQLite): ${gw_rps} req/s, p99 ${gw_p99}  (${gw_ratio}% of nginx; target >= 50%)"
echo "kovrin-gateway resident memory idle after start: $((gw_idle_rss / 1024)) MiB (${gw_idle_rss} kB; target <= 20 MiB)"
echo "kovrin-gateway with ${idle_conns} idle keep-alive connections: +$(((gw_with_idle - gw_before_idle) / 1024)) MiB (target <= 64 MiB more), threads ${gw_threads}"
