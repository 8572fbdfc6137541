#!/usr/bin/env bash
# Runs the whole-road benchmark (Release build) on SQLite, on PostgreSQL and
# on two gateways with PostgreSQL and Redis, with the machine's load before
# and after. The servers are KOVRIN_TEST_PG and KOVRIN_TEST_REDIS when set,
# else servers of this script's own (scripts/lib/test-servers.sh), stopped
# at the end.
# Usage: bench/road-bench.sh [build dir, default build/release-bench] [benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release-bench}
shift || true
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRIN_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$build" -j3 road_bench

# shellcheck source=../scripts/lib/test-servers.sh
source scripts/lib/test-servers.sh
trap stop_test_servers EXIT
[ -n "${KOVRIN_TEST_PG:-}" ] || start_postgres
[ -n "${KOVRIN_TEST_REDIS:-}" ] || start_redis

echo "== load before: $(uptime)"
status=0
"$build/bench/road_bench" "$@" || status=$?
echo "== load after: $(uptime)"
exit "$status"
