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
start_durable_postgres() {
  local bindir=/usr/lib/postgresql/15/bin dir port run_as=()
  servers_dir
  dir="$KOVRIN_SERVERS_DIR/pg-durable"
  reserve_ports port
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir"
    run_as=(runuser -u postgres --)
  fi
  "${run_as[@]}" "$bindir/initdb" -D "$dir/data" -U kovrin --auth=trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1
  "${run_as[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=on -c synchronous_commit=on -c max_connections=300" \
    start >/dev/null
  _kovrin_cleanup+=("${run_as[*]} $bindir/pg_ctl -D $dir/data -m fast stop")
  "${run_as[@]}" "$bindir/createdb" -h 127.0.0.1 -p "$port" -U kovrin kovrin_test
  durable_pg="host=127.0.0.1 port=$port user=kovrin dbname=kovrin_test sslmode=disable"
}
start_durable_postgres

status=0
echo "== fsync off; load before: $(uptime)"
"$build/bench/ledger_bench" "$@" || status=$?
echo "== load after: $(uptime)"
echo "== durable PostgreSQL (fsync=on, synchronous_commit=on), PostgreSQL runs only; load before: $(uptime)"
KOVRIN_TEST_PG="$durable_pg" "$build/bench/ledger_bench" --benchmark_filter=postgres "$@" || status=$?
echo "== load after: $(uptime)"
exit "$status"
