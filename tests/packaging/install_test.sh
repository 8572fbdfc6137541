#!/usr/bin/env bash
# Installs the build in $1 into a temporary prefix and checks what lands there:
# the binary runs, the unit names it and passes `systemd-analyze verify`, alone
# and with each drop-in (automatic certificates, the TPM, both), its exposure
# as `systemd-analyze security` rates it is 2.5 or lower in each of those
# set-ups, and the system user's file passes `systemd-sysusers --dry-run`
# against an empty root. Without systemd-analyze the test is skipped (exit 77),
# or fails under CI=true.
set -euo pipefail
build="$1"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ! command -v systemd-analyze >/dev/null || ! command -v systemd-sysusers >/dev/null; then
  if [ "${CI:-}" = "true" ]; then fail "systemd-analyze is missing (scripts/install-deps test adds systemd)"; fi
  echo "SKIP: systemd-analyze is not installed (package systemd)"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log" >&2; fail "cmake --install"; }

unit="$prefix/lib/systemd/system/kovrin-gateway.service"
doc="$prefix/share/doc/kovrin-gateway"
for f in "$prefix/bin/kovrin-gateway" "$unit" "$prefix/lib/sysusers.d/kovrin-gateway.conf" \
         "$doc/gateway.example.toml" "$doc/operating.md" "$doc/kovrin-gateway-autocert.conf" \
         "$doc/kovrin-gateway-tpm.conf"; do
  [ -f "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
[ -x "$prefix/bin/kovrin-gateway" ] || fail "bin/kovrin-gateway is not executable"
version=$("$prefix/bin/kovrin-gateway" -version)
[[ "$version" == "kovrin-gateway "* ]] || fail "bin/kovrin-gateway -version printed: $version"

if grep -n '@[A-Z_]*@' "$unit"; then fail "placeholders left in the installed unit"; fi
grep -qx "ExecStart=$prefix/bin/kovrin-gateway -config /etc/kovrin/gateway.toml" "$unit" \
  || fail "ExecStart does not name the installed binary: $(grep '^ExecStart=' "$unit")"

# verify reports unknown keys and bad values as warnings with status 0: any
# output is a failure.
verify() {
  local out
  if ! out=$("$@" 2>&1) || [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    fail "$*"
  fi
}
# The exposure figure, 0 (confined) to 10, as `systemd-analyze security`
# prints it on its last line; --offline reads the unit files without a running
# systemd, --threshold (in tenths) fails above 2.5.
exposure() {
  local out
  out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; fail "exposure above 2.5: $*"; }
  sed -n 's/.*Overall exposure level for kovrin-gateway.service: \([0-9.]*\).*/\1/p' <<<"$out"
}
verify systemd-analyze verify "$unit"
figure=$(exposure systemd-analyze security --offline=true --threshold=25 "$unit")
[ -n "$figure" ] || fail "no exposure figure for the unit"
echo "exposure of the unit: $figure"
units="$tmp/units"
mkdir -p "$units/kovrin-gateway.service.d"
cp "$unit" "$units/"
for dropins in autocert tpm "autocert tpm"; do
  rm -f "$units/kovrin-gateway.service.d/"*
  for d in $dropins; do cp "$doc/kovrin-gateway-$d.conf" "$units/kovrin-gateway.service.d/$d.conf"; done
  SYSTEMD_UNIT_PATH="$units:" verify systemd-analyze verify kovrin-gateway.service
  figure=$(SYSTEMD_UNIT_PATH="$units:" exposure systemd-analyze security --offline=true --threshold=25 \
    kovrin-gateway.service)
  [ -n "$figure" ] || fail "no exposure figure with $dropins"
  echo "exposure with $dropins: $figure"
done

mkdir -p "$tmp/root"
systemd-sysusers --dry-run --root="$tmp/root" "$prefix/lib/sysusers.d/kovrin-gateway.conf" >"$tmp/sysusers.log" 2>&1 \
  || { cat "$tmp/sysusers.log" >&2; fail "systemd-sysusers"; }
grep -q "Creating user 'kovrin'" "$tmp/sysusers.log" || { cat "$tmp/sysusers.log" >&2; fail "no user kovrin"; }
echo "ok: installed into a temporary prefix, unit verified"
