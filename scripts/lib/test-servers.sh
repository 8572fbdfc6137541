# Throw-away test servers on reserved loopback ports, for scripts/test.
# Sourced. Each start_* function exports the variable through which tests reach
# the server; stop_test_servers (installed as an EXIT trap) removes them all.

KOVRIN_SERVERS_DIR=""
_kovrin_cleanup=()

# Ports come from the reserved test range, 20000-31999: below the kernel's
# ephemeral range, where outgoing connections and their TIME-WAIT remains hold
# ports (on a busy machine most of them), under one lock file per port that the
# C++ and Python tests honour too (tests/support/reserved_port.cpp). The locks
# belong to this shell and go when it ends.
_kovrin_port_first=20000
_kovrin_port_count=12000

_port_bindable() {  # port
  python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
' "$1"
}

# reserve_ports NAME [COUNT]: sets NAME to the first of COUNT (default 1)
# consecutive reserved ports. Call it directly, not in $(...): a subshell's
# locks would go with it.
reserve_ports() {
  local _rp_name=$1 _rp_count=${2:-1} _rp_dir _rp_span _rp_start _rp_i _rp_k _rp_p _rp_fd _rp_fds
  _rp_dir="${TMPDIR:-/tmp}/kovrin-test-ports-$(id -u)"
  mkdir -p "$_rp_dir"
  _rp_span=$((_kovrin_port_count - _rp_count + 1))
  _rp_start=$(( ((RANDOM << 15) | RANDOM) % _rp_span ))
  for ((_rp_i = 0; _rp_i < 200; _rp_i++)); do
    _rp_p=$((_kovrin_port_first + (_rp_start + _rp_i * 61) % _rp_span))
    _rp_fds=()
    for ((_rp_k = 0; _rp_k < _rp_count; _rp_k++)); do
      exec {_rp_fd}>>"$_rp_dir/$((_rp_p + _rp_k))" || break
      if flock -n "$_rp_fd" && _port_bindable $((_rp_p + _rp_k)); then
        _rp_fds+=("$_rp_fd")
      else
        exec {_rp_fd}>&-
        break
      fi
    done
    if [ ${#_rp_fds[@]} -eq "$_rp_count" ]; then
      printf -v "$_rp_name" '%s' "$_rp_p"
      return 0
    fi
    for _rp_fd in "${_rp_fds[@]}"; do exec {_rp_fd}>&-; done
  done
  echo "no free test port in $_kovrin_port_first-$((_kovrin_port_first + _kovrin_port_count - 1))" >&2
  return 1
}

# Sets KOVRIN_SERVERS_DIR once. Call it directly, not in $(...): a subshell's
# assignment would be lost, and with it the clean-up of the directory.
servers_dir() {
  if [ -z "$KOVRIN_SERVERS_DIR" ]; then
    KOVRIN_SERVERS_DIR=$(mktemp -d /tmp/kovrin-servers.XXXXXX)
    chmod 755 "$KOVRIN_SERVERS_DIR"
  fi
}

stop_test_servers() {
  local i
  for ((i=${#_kovrin_cleanup[@]}-1; i>=0; i--)); do
    eval "${_kovrin_cleanup[$i]}" >/dev/null 2>&1 || true
  done
  if [ -n "$KOVRIN_SERVERS_DIR" ]; then rm -rf "$KOVRIN_SERVERS_DIR" || true; fi
  return 0
}

wait_port() {  # host port seconds
  local i
  for ((i=0; i<$3*10; i++)); do
    if (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Starts a PostgreSQL cluster of its own in $KOVRIN_SERVERS_DIR/NAME on a
# reserved port, with the server settings given, and a database kovrin_test;
# its connection text lands in pg_conn. Stopped by stop_test_servers.
start_postgres_cluster() {  # name settings stop-mode
  local bindir=/usr/lib/postgresql/15/bin dir port run_as=()
  servers_dir
  dir="$KOVRIN_SERVERS_DIR/$1"
  reserve_ports port
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir"
    run_as=(runuser -u postgres --)
  fi
  "${run_as[@]}" "$bindir/initdb" -D "$dir/data" -U kovrin --auth=trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1
  "${run_as[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $dir $2 -c max_connections=300" \
    start >/dev/null
  _kovrin_cleanup+=("${run_as[*]} $bindir/pg_ctl -D $dir/data -m $3 stop")
  "${run_as[@]}" "$bindir/createdb" -h 127.0.0.1 -p "$port" -U kovrin kovrin_test
  pg_conn="host=127.0.0.1 port=$port user=kovrin dbname=kovrin_test sslmode=disable"
}

# The tests' PostgreSQL: nothing waits for the disk.
start_postgres() {
  start_postgres_cluster pg "-c fsync=off -c synchronous_commit=off -c full_page_writes=off" immediate
  export KOVRIN_TEST_PG="$pg_conn"
  export KOVRIN_TEST_PG_BIN=/usr/lib/postgresql/15/bin
  echo "postgres: $KOVRIN_TEST_PG"
}

start_redis() {
  local dir port
  servers_dir
  dir="$KOVRIN_SERVERS_DIR/redis"
  reserve_ports port
  mkdir -p "$dir"
  redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --daemonize yes \
    --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" --dir "$dir"
  wait_port 127.0.0.1 "$port" 20
  _kovrin_cleanup+=("kill \$(cat $dir/redis.pid)")
  export KOVRIN_TEST_REDIS="127.0.0.1:$port"
  export KOVRIN_TEST_REDIS_SERVER="$(command -v redis-server)"
  echo "redis: $KOVRIN_TEST_REDIS"
}

# swtpm takes its port and the next one. Tried up to three times on fresh
# ports: a program that honours no reservation may take one before swtpm binds.
start_swtpm() {
  local dir port try
  servers_dir
  dir="$KOVRIN_SERVERS_DIR/swtpm"
  mkdir -p "$dir"
  for try in 1 2 3; do
    reserve_ports port 2
    if swtpm socket --tpm2 --tpmstate dir="$dir" --server type=tcp,port="$port",bindaddr=127.0.0.1 \
        --ctrl type=tcp,port=$((port+1)),bindaddr=127.0.0.1 --flags not-need-init,startup-clear \
        --pid file="$dir/swtpm.pid" --log file="$dir/swtpm.log" --daemon && wait_port 127.0.0.1 "$port" 20; then
      _kovrin_cleanup+=("kill \$(cat $dir/swtpm.pid)")
      export KOVRIN_TEST_TPM="swtpm:host=127.0.0.1,port=$port"
      export KOVRIN_TEST_SWTPM="$(command -v swtpm)"
      echo "swtpm: $KOVRIN_TEST_TPM"
      return 0
    fi
    echo "swtpm did not start on port $port (try $try):" >&2
    cat "$dir/swtpm.log" >&2 2>/dev/null || true
    if [ -f "$dir/swtpm.pid" ]; then kill "$(cat "$dir/swtpm.pid")" 2>/dev/null || true; rm -f "$dir/swtpm.pid"; fi
  done
  return 1
}

# A local ACME certificate authority (pebble) with its DNS stand-in
# (pebble-challtestsrv answering every name with 127.0.0.1). Pebble's own TLS
# certificate comes from a throw-away CA made here; tests trust that CA for
# the ACME connection only. Pebble validates challenges on the loopback ports
# named in the variable (TLS-ALPN-01 on tlsport, HTTP-01 on httpport), and its
# certificates live `validity` seconds (short, so that renewal can be seen).
# Pebble rejects a share of good nonces as "badNonce" (its default), so
# clients must retry.
start_pebble() {
  local dir port mgmt dns tls http chall validity=${1:-3600}
  servers_dir
  dir="$KOVRIN_SERVERS_DIR/pebble"
  mkdir -p "$dir"
  reserve_ports port; reserve_ports mgmt; reserve_ports dns; reserve_ports tls; reserve_ports http
  reserve_ports chall
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=kovrin test pebble CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/key.pem" -out "$dir/cert.csr" 2>/dev/null
  openssl x509 -req -in "$dir/cert.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n') \
    -out "$dir/cert.pem" 2>/dev/null
  cat >"$dir/config.json" <<JSON
{"pebble": {"listenAddress": "127.0.0.1:$port", "managementListenAddress": "127.0.0.1:$mgmt",
  "certificate": "$dir/cert.pem", "privateKey": "$dir/key.pem", "httpPort": $http, "tlsPort": $tls,
  "ocspResponderURL": "", "externalAccountBindingRequired": false, "certificateValidityPeriod": $validity}}
JSON
  pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 "" -dns01 "127.0.0.1:$dns" -http01 "" -https01 "" \
    -tlsalpn01 "" -management "127.0.0.1:$chall" >"$dir/challtestsrv.log" 2>&1 &
  _kovrin_cleanup+=("kill $!")
  wait_port 127.0.0.1 "$chall" 20
  PEBBLE_VA_NOSLEEP=1 pebble -config "$dir/config.json" -dnsserver "127.0.0.1:$dns" >"$dir/pebble.log" 2>&1 &
  _kovrin_cleanup+=("kill $!")
  wait_port 127.0.0.1 "$port" 20
  wait_port 127.0.0.1 "$mgmt" 20
  export KOVRIN_TEST_PEBBLE="directory=https://127.0.0.1:$port/dir ca=$dir/ca.pem management=https://127.0.0.1:$mgmt tlsport=$tls httpport=$http log=$dir/pebble.log"
  echo "pebble: $KOVRIN_TEST_PEBBLE"
}

# The OpenSSH server the full-road test runs on its own loopback port with its
# own configuration; nothing is started here, only the program is named.
find_sshd() {
  local sshd
  sshd=$(command -v sshd || true)
  [ -z "$sshd" ] && [ -x /usr/sbin/sshd ] && sshd=/usr/sbin/sshd
  if [ -n "$sshd" ]; then
    # Run as root, sshd needs its privilege-separation directory, which the
    # package leaves to the init system to make.
    if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then mkdir -p -m 755 /run/sshd; fi
    export KOVRIN_TEST_SSHD="$sshd"
    echo "sshd: $KOVRIN_TEST_SSHD"
  fi
}
