#!/usr/bin/env bash
# Runs the ledger benchmark (Release build) twice: on the test PostgreSQL
# (fsync off, as the tests run it) and on a durable PostgreSQL of this
# script's own (fsync=on, synchronous_commit=on), where every commit waits for
# the disk. Each run prints its ratios against the plain baselines measured in
# the same run, with the machine's load before and after. The servers are
# stopped at the end.
# Usage: bench/ledger-bench.sh [build dir, default build/release-bench] [benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release-bench}
shift || true
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRIN_BUILD_TESTS=OFF -DKOVRIN_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$build" -j3 ledger_bench

# shellcheck source=../scripts/lib/test-servers.sh
source scripts/lib/test-servers.sh
trap stop_test_servers EXIT
[ -n "${KOVRIN_TEST_PG:-}" ] || start_postgres

# A second cluster that flushes every commit to disk.
start_postgres_cluster pg-durable "-c fsync=on -c synchronous_commit=on" fast
durable_pg="$pg_conn"

status=0
echo "== fsync off; load before: $(uptime)"
"$build/bench/ledger_bench" "$@" || status=$?
echo "== load after: $(uptime)"
echo "== durable PostgreSQL (fsync=on, synchronous_commit=on), PostgreSQL runs only; load before: $(uptime)"
KOVRIN_TEST_PG="$durable_pg" "$build/bench/ledger_bench" --benchmark_filter=postgres "$@" || status=$?
echo "== load after: $(uptime)"
exit "$status"
