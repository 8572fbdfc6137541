#!/usr/bin/env bash
# Runs the approval engine's benchmark (Release build) on the memory store and
# on Redis, with redis-benchmark's rates on the same server in the same run.
# The server is KOVRIN_TEST_REDIS when set, else a private redis-server.
# Usage: bench/orchestrator-bench.sh [build dir, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ ! -x "$build/bench/orchestrator_bench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRIN_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" -j3 orchestrator_bench
fi

if [ -z "${KOVRIN_TEST_REDIS:-}" ]; then
  # shellcheck source=../scripts/lib/test-servers.sh
  source scripts/lib/test-servers.sh
  trap stop_test_servers EXIT
  start_redis
fi
host=${KOVRIN_TEST_REDIS%:*}
port=${KOVRIN_TEST_REDIS##*:}

# One client, like the road, whose store calls follow each other.
echo "== redis-benchmark (1 client, no pipelining)"
redis-benchmark -h "$host" -p "$port" -t set,get -n 50000 -c 1 -q | tr '\r' '\n' | grep 'requests per second'
echo "== redis-benchmark (50 clients, no pipelining)"
redis-benchmark -h "$host" -p "$port" -t set,get -n 100000 -q | tr '\r' '\n' | grep 'requests per second'
echo "== approval engine"
"$build/bench/orchestrator_bench" --benchmark_min_time=2
