#!/usr/bin/env bash
# Runs the state-store benchmark against a private redis-server, beside
# redis-benchmark's SET rate on the same server in the same run.
# Usage: bench/redis-bench.sh [build dir, default build/redis-release]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/redis-release}
if [ ! -x "$build/bench/redis_bench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRIN_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" -j3 redis_bench
fi

# shellcheck source=../scripts/lib/test-servers.sh
source scripts/lib/test-servers.sh
trap stop_test_servers EXIT
start_redis
host=${KOVRIN_TEST_REDIS%:*}
port=${KOVRIN_TEST_REDIS##*:}

echo "== redis-benchmark (50 clients, no pipelining)"
redis-benchmark -h "$host" -p "$port" -t set -n 100000 -q | tr '\r' '\n' | grep 'requests per second'
echo "== redis-benchmark (8 clients, like the 8 writers below)"
redis-benchmark -h "$host" -p "$port" -t set -n 100000 -c 8 -q | tr '\r' '\n' | grep 'requests per second'
echo "== state store"
"$build/bench/redis_bench" --benchmark_min_time=2
