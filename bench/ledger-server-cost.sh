#!/usr/bin/env bash
# What the server alone spends on each way an append reaches the ledger table,
# without the gateway around it: pgbench, one client, prepared statements, on
# a scratch database of the test PostgreSQL whose schema the ledger itself
# created. Compared, in alternating rounds with the load beside each:
#   plain       one INSERT into a table of the ledger's shape without triggers
#   locked      the one-statement append (append lock, sequence trigger)
#   call1/8/64  the batch function with 1, 8 and 64 entries
#   plain8/64   one INSERT of 8 and 64 rows into the plain table
# and, from the server's function statistics, the sequence trigger's time per
# row and the batch function's own time per call. Prints min/median/max of
# the latency per statement in microseconds.
# Usage: bench/ledger-server-cost.sh [build dir, default build/release-bench] [rounds, default 5] [seconds, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release-bench}
rounds=${2:-5}
seconds=${3:-3}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRIN_BUILD_TESTS=OFF -DKOVRIN_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$build" -j3 ledger_bench

# shellcheck source=../scripts/lib/test-servers.sh
source scripts/lib/test-servers.sh
work=$(mktemp -d)
db="kovrin_cost_$$"
cleanup() {
  [ -n "${KOVRIN_TEST_PG:-}" ] && psql "$KOVRIN_TEST_PG" -qAtc "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1
  rm -rf "$work"
  stop_test_servers
}
trap cleanup EXIT
[ -n "${KOVRIN_TEST_PG:-}" ] || start_postgres
pgbin=${KOVRIN_TEST_PG_BIN:-$(dirname "$(command -v pgbench)")}

psql "$KOVRIN_TEST_PG" -qAtc "CREATE DATABASE $db" >/dev/null
conn="$KOVRIN_TEST_PG dbname=$db"
# The benchmark's gateway mode opens the ledger (creating its schema) and ends
# when its input does.
"$build/bench/ledger_bench" --gateway postgres "$conn" </dev/null >/dev/null
psql "$conn" -qAt >/dev/null <<'SQL'
CREATE TABLE plain (LIKE ledger INCLUDING ALL);
CREATE SEQUENCE plain_seq;
SQL

cols="entry_id, sequence, prev_hash, entry_hash, action, resource_type, resource_id, payload, actor_key_id, actor_role, signatures, ca_timestamp, ca_sig, created_at"
row="'\\xabab'::bytea, '\\xabab'::bytea, 'UPDATE', 'approval', 'req-1', '{\"decision\":\"approve\",\"step\":1}', '3f1c9a7e5b2d4c6e8f0a1b3c5d7e9f1a3b5c7d9e1f3a5b7c9d1e3f5a7b9c1d3e', 'admin', 'null', '2026-01-01T00:00:00Z', NULL, '2026-01-01T00:00:00Z'"
echo "INSERT INTO plain ($cols) VALUES (gen_random_uuid()::text, nextval('plain_seq'), $row);" >"$work/plain.sql"
for n in 8 64; do
  echo "INSERT INTO plain ($cols) SELECT gen_random_uuid()::text, nextval('plain_seq'), $row FROM generate_series(1, $n);" \
    >"$work/plain$n.sql"
done
# The locked append links to a sequence each client counts itself (-D s=).
printf '%s\n' '\set s :s + 1' \
  "WITH append_lock AS MATERIALIZED (SELECT pg_advisory_xact_lock(7743)) INSERT INTO ledger ($cols) SELECT gen_random_uuid()::text, :s, $row FROM append_lock;" \
  >"$work/locked.sql"
for n in 1 8 64; do
  python3 - "$n" >"$work/call$n.sql" <<'PY'
import sys
n = int(sys.argv[1])
def arr(v):
    return "ARRAY[" + ",".join([v] * n) + "]"
print("SELECT count(*) FROM append_ledger_entries(7743, " + arr("gen_random_uuid()::text") + ", " + arr("'UPDATE'") + ", "
      + arr("'approval'") + ", " + arr("'req-1'") + ", " + arr("'{\"decision\":\"approve\",\"step\":1}'") + ", "
      + arr("'3f1c9a7e5b2d4c6e8f0a1b3c5d7e9f1a3b5c7d9e1f3a5b7c9d1e3f5a7b9c1d3e'") + ", " + arr("'admin'") + ", "
      + arr("'null'") + ", '2026-01-01T00:00:00Z', 1767225600);")
PY
done

kinds="plain locked call1 plain8 call8 plain64 call64"
# Function statistics need a superuser; without them only latencies print.
stats_opt="-c track_functions=pl"
if ! PGOPTIONS="$stats_opt" psql "$conn" -qAtc "SELECT pg_stat_reset()" >/dev/null 2>&1; then stats_opt=""; fi

for ((r = 1; r <= rounds; r++)); do
  for k in $kinds; do
    head=$(psql "$conn" -qAtc "SELECT COALESCE(MAX(sequence), 0) FROM ledger")
    load=$(cut -d' ' -f1 /proc/loadavg)
    lat=$(PGOPTIONS="$stats_opt" "$pgbin/pgbench" -n -M prepared -c 1 -T "$seconds" -D s="$head" -f "$work/$k.sql" "$conn" 2>&1 |
      sed -n 's/^latency average = \([0-9.]*\) ms$/\1/p')
    echo "$k $lat $load" >>"$work/results"
    if [ -n "$stats_opt" ]; then
      # pgbench's backend has reported its counters by the time it is gone.
      psql "$conn" -qAt -F' ' -c "SELECT '$k', funcname, calls, total_time, self_time FROM pg_stat_user_functions WHERE calls > 0" >>"$work/stats"
      psql "$conn" -qAtc "SELECT pg_stat_reset()" >/dev/null
    fi
  done
done

printf '\n%-8s %10s %10s %10s %12s   (us per statement, %d rounds of %ss; load %s)\n' \
  kind min median max per-entry "$rounds" "$seconds" "$(awk '{print $3}' "$work/results" | sort -n | sed -n '1p;$p' | paste -sd-)"
for k in $kinds; do
  entries=$(echo "$k" | sed 's/^[a-z]*//; s/^$/1/')
  awk -v k="$k" '$1 == k { print $2 * 1000 }' "$work/results" | sort -n |
    awk -v k="$k" -v n="$entries" '{ v[NR] = $1 } END { m = v[int((NR + 1) / 2)]; printf "%-8s %10.0f %10.0f %10.0f %12.1f\n", k, v[1], m, v[NR], m / n }'
done
if [ -n "$stats_opt" ] && [ -s "$work/stats" ]; then
  printf '\n%-8s %-24s %14s %14s\n' kind function "total us/call" "self us/call"
  awk '{ c[$1 " " $2] += $3; t[$1 " " $2] += $4; s[$1 " " $2] += $5 }
       END { for (x in c) { split(x, p, " "); printf "%-8s %-24s %14.1f %14.1f\n", p[1], p[2], t[x] / c[x] * 1000, s[x] / c[x] * 1000 } }' \
    "$work/stats" | sort
fi
