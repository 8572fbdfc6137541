#!/usr/bin/env bash
# Throughput, p99 latency and CPU per request of the HTTP server (access log
# on, to /dev/null) against nginx answering a fixed 404, under wrk on
# loopback; then the resident memory idle and with 10,000 idle keep-alive
# connections. Bounded in time; loopback only.
#
# Like for like: nginx with THREADS workers and the bench server with THREADS
# I/O threads run one after the other on the same THREADS CPUs (taskset), wrk
# on THREADS others. Both answer a 404 on the I/O (worker) threads: nginx its
# fixed one, the bench server its router's, through the access log and panic
# recovery. The gateway runs on the same CPUs with the I/O threads it chooses
# itself (one per CPU it may run on, at least two). Each round runs the
# three back to back; the ratios to nginx are printed per round and as
# min/median/max, with the load before and after.
#
#   bench/http_wrk.sh [build-dir]     (default build/httpserver-release)
# Env: THREADS (2), CONNS (64), DURATION (10s), ROUNDS (3), IDLE_CONNS (10000).
# THREADS=4 CONNS=256 is the larger comparison. With fewer than 2*THREADS
# CPUs nothing is pinned and the script says so.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/httpserver-release}
threads=${THREADS:-2}
conns=${CONNS:-64}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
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
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# The first THREADS CPUs this script may use for the servers, the next
# THREADS for wrk.
read -r server_cpus wrk_cpus < <(python3 - "$threads" <<'PY'
import os, sys
n = int(sys.argv[1])
cpus = sorted(os.sched_getaffinity(0))
if len(cpus) < 2 * n:
    print("- -")
else:
    print(",".join(map(str, cpus[:n])), ",".join(map(str, cpus[n:2 * n])))
PY
)
on_servers=(); on_wrk=()
if [ "$server_cpus" != - ]; then
  on_servers=(taskset -c "$server_cpus"); on_wrk=(taskset -c "$wrk_cpus")
fi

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

# CPU ticks (user + system) of a process and its children still running.
cpu_ticks() {
  local sum=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$sum"
}

# wrk against URL, CPU of PID meanwhile: "<requests/s> <p99 in us> <CPU us per request>"
run_wrk() {  # url pid
  local c0 c1
  c0=$(cpu_ticks "$2")
  "${on_wrk[@]}" wrk -t"$threads" -c"$conns" -d"$duration" --latency "$1" >"$tmp/wrk.out"
  c1=$(cpu_ticks "$2")
  awk -v ticks=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { reqs = $1 }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = v * (unit == "s" ? 1e6 : unit == "ms" ? 1e3 : 1)
    }
    END { printf "%.0f %.0f %.1f\n", rps, p99, (reqs > 0 ? ticks / hz * 1e6 / reqs : 0) }' "$tmp/wrk.out"
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

wait_http() {  # port
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return; sleep 0.1; done
}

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

start_server() {
  coproc SERVER { exec "${on_servers[@]}" "$build/bench/httpapi_bench_server" --addr 127.0.0.1:0 --io-threads "$threads" 2>/dev/null; }
  server_pid=$SERVER_PID
  read -r _ sport <&"${SERVER[0]}"
}
stop() {  # variable holding the pid
  kill "${!1}"; wait "${!1}" 2>/dev/null || true; printf -v "$1" ''
}

# The gateway on a fresh SQLite file; its log (one "http_request" record per
# request) goes to /dev/null. No routes are mounted on "/": the router's 404.
gport=$(free_port)
start_gateway() {
  rm -f "$tmp"/gateway.db*
  "${on_servers[@]}" "$build/src/cmd/gateway/kovrin-gateway" -sqlite "$tmp/gateway.db" -listen "127.0.0.1:$gport" >/dev/null 2>&1 &
  gateway_pid=$!
  wait_http "$gport"
}

echo "threads=$threads connections=$conns duration=$duration rounds=$rounds"
if [ "$server_cpus" != - ]; then
  echo "servers on CPUs $server_cpus, wrk on CPUs $wrk_cpus"
else
  echo "fewer than $((2 * threads)) CPUs: nothing pinned"
fi
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-28s %-28s %-28s %s\n' round "nginx rps/p99us/cpu-us" "server rps/p99us/cpu-us" "gateway rps/p99us/cpu-us" "server/nginx rps, p99"
ratios=(); p99s=(); gw_ratios=(); cpus=()
for round in $(seq "$rounds"); do
  "${on_servers[@]}" "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" &
  nginx_pid=$!
  wait_http "$nport"
  read -r n_rps n_p99 n_cpu < <(run_wrk "http://127.0.0.1:$nport/" "$nginx_pid")
  stop nginx_pid

  start_server
  read -r s_rps s_p99 s_cpu < <(run_wrk "http://127.0.0.1:$sport/" "$server_pid")
  stop server_pid

  start_gateway
  read -r g_rps g_p99 g_cpu < <(run_wrk "http://127.0.0.1:$gport/" "$gateway_pid")
  stop gateway_pid

  r=$(awk -v a="$s_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }')
  p=$(awk -v a="$s_p99" -v b="$n_p99" 'BEGIN { printf "%.2f", a / b }')
  g=$(awk -v a="$g_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }')
  ratios+=("$r"); p99s+=("$p"); gw_ratios+=("$g"); cpus+=("$s_cpu/$n_cpu")
  printf '%-6s %-28s %-28s %-28s %sx, %sx (gateway %sx)\n' "$round" "$n_rps/$n_p99/$n_cpu" "$s_rps/$s_p99/$s_cpu" \
    "$g_rps/$g_p99/$g_cpu" "$r" "$p" "$g"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
spread() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "min %s median %s max %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
echo "server/nginx requests/s: $(spread "${ratios[@]}") (target >= 1.0)"
echo "server/nginx p99:        $(spread "${p99s[@]}") (target <= 2.0)"
echo "gateway/nginx requests/s: $(spread "${gw_ratios[@]}")"

# The bench server's 200 JSON route, which runs on the worker pool, and its memory.
start_server
idle_rss=$(rss_kb "$server_pid")
read -r h_rps h_p99 h_cpu < <(run_wrk "http://127.0.0.1:$sport/v1/health" "$server_pid")
after_load_rss=$(rss_kb "$server_pid")
read -r before_idle with_idle threads_idle < <(idle_connections "$sport" "$server_pid" /v1/health "$idle_conns")
stop server_pid
echo "server 200 JSON route (worker pool): $h_rps req/s, p99 ${h_p99} us, ${h_cpu} us CPU per request"
echo "server resident memory idle after start: $((idle_rss / 1024)) MiB (${idle_rss} kB); after load: $((after_load_rss / 1024)) MiB"
echo "server with ${idle_conns} idle keep-alive connections: $((with_idle / 1024)) MiB, +$(((with_idle - before_idle) / 1024)) MiB (target <= 64 MiB more), threads ${threads_idle}"

start_gateway
sleep 1
gw_idle_rss=$(rss_kb "$gateway_pid")
read -r gw_before_idle gw_with_idle gw_threads < <(idle_connections "$gport" "$gateway_pid" / "$idle_conns")
stop gateway_pid
echo "gateway resident memory idle after start: $((gw_idle_rss / 1024)) MiB (${gw_idle_rss} kB; target <= 20 MiB)"
echo "gateway with ${idle_conns} idle keep-alive connections: +$(((gw_with_idle - gw_before_idle) / 1024)) MiB (target <= 64 MiB more), threads ${gw_threads}"
