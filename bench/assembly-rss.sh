#!/usr/bin/env bash
# Idle resident memory of kovrin-gateway with Redis beside the same binary on
# SQLite alone, in one run: each gateway starts on a fresh SQLite file (the
# Redis one also on a redis-server of this script's own), idles, and its
# VmRSS is read. Prints both and the ratio; exits 1 above 1.3.
# Usage: bench/assembly-rss.sh [build dir, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ ! -x "$build/src/cmd/gateway/kovrin-gateway" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRIN_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" -j3 kovrin-gateway
fi
binary=$build/src/cmd/gateway/kovrin-gateway
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" >/dev/null &
pids+=($!)
disown "$!"
for _ in $(seq 200); do redis-cli -p "$redis_port" ping 2>/dev/null | grep -q PONG && break; sleep 0.05; done

# Starts a gateway with the extra TOML, waits until it listens, lets it idle
# and prints its VmRSS in KiB.
idle_rss() {
  local name=$1 extra=$2 dir="$work/$1" port
  mkdir -p "$dir"
  port=$(free_port)
  printf '[gateway_key]\ntpm_disabled = true\n[update_check]\nenabled = false\n%b' "$extra" >"$dir/gateway.toml"
  "$binary" -config "$dir/gateway.toml" -sqlite "$dir/gateway.db" -listen "127.0.0.1:$port" \
    >"$dir/stdout" 2>"$dir/stderr" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 600); do grep -q '"gateway_listening"' "$dir/stderr" && break; sleep 0.05; done
  grep -q '"gateway_listening"' "$dir/stderr" || { echo "$name did not start" >&2; cat "$dir/stderr" >&2; exit 2; }
  sleep 5  # idle: the first lease renewals, sweeps and subscriptions have run
  awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"
  kill -TERM "$pid"
  wait "$pid" || true
}

alone=$(idle_rss sqlite "")
with_redis=$(idle_rss redis "[redis]\naddr = '127.0.0.1:$redis_port'\n")
ratio=$(awk -v a="$with_redis" -v b="$alone" 'BEGIN { printf "%.2f", a / b }')
printf 'idle RSS: SQLite alone %d KiB, with Redis %d KiB, ratio %s (target <= 1.30)\n' "$alone" "$with_redis" "$ratio"
awk -v r="$ratio" 'BEGIN { exit (r <= 1.30) ? 0 : 1 }'
