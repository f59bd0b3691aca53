#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg into a private root, starts the
# installed binary, and verifies the systemd unit.
set -euo pipefail
build=${1:?build directory}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/vesk_*.deb)
echo "package: $(basename "$deb")"

info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
grep -q 'Depends: .*libyaml-cpp' <<<"$info" || { echo "no shared-library dependencies"; exit 1; }
grep -q 'Depends: .*zlib1g' <<<"$info" || { echo "zlib is not a dependency"; exit 1; }
grep -q 'Recommends: .*graphviz' <<<"$info" || { echo "graphviz is not recommended"; exit 1; }
for f in ./usr/bin/vesk ./lib/systemd/system/vesk.service ./etc/vesk/config.yaml; do
  grep -q " $f\$" <<<"$contents" || { echo "missing from the package: $f"; exit 1; }
done
grep -q '^-rw------- root/root .* ./etc/vesk/config.yaml$' <<<"$contents" ||
  { echo "the configuration is not 0600 root's: $(grep config.yaml <<<"$contents")"; exit 1; }

# A private dpkg database: nothing on the machine is touched.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-not-root --log=/dev/null -i "$deb" >/dev/null 2>&1
dpkg --root="$root" -s vesk | grep -q '^Status: install ok installed'
grep -q '^/etc/vesk/config.yaml$' "$root/var/lib/dpkg/info/vesk.conffiles"

"$root/usr/bin/vesk" -h 2>&1 | grep -q -- '-config'

# The installed binary is hardened: a position-independent executable, a read-only
# relocation table with immediate binding, the stack protector and checked libc calls.
bin="$root/usr/bin/vesk"
fail_hardening() { echo "not hardened: $1"; exit 1; }
readelf -hW "$bin" | grep -q 'Type: *DYN' || fail_hardening "not a position-independent executable"
readelf -lW "$bin" | grep -q 'GNU_RELRO' || fail_hardening "no RELRO segment"
readelf -dW "$bin" | grep -E -q '\(BIND_NOW\)|\(FLAGS\).*\bNOW\b|\(FLAGS_1\).*\bNOW\b' ||
  fail_hardening "symbols are bound lazily (no BIND_NOW)"
syms=$(readelf --dyn-syms -W "$bin")
grep -q '__stack_chk_fail' <<<"$syms" || fail_hardening "no stack protector (__stack_chk_fail)"
grep -E -q '__[a-z0-9_]+_chk(@|$| )' <<<"$syms" || fail_hardening "no fortified libc calls (__*_chk)"
if command -v hardening-check >/dev/null 2>&1; then
  hardening-check --nocfprotection "$bin" || fail_hardening "hardening-check"
fi
grep -q 'log_dir: /var/log/vesk' "$root/etc/vesk/config.yaml"

# Start the installed binary on the installed configuration, moved to a private log dir.
sed "s|log_dir: /var/log/vesk|log_dir: $work/log|" "$root/etc/vesk/config.yaml" > "$work/config.yaml"
"$root/usr/bin/vesk" -config "$work/config.yaml" > "$work/out.txt" 2>&1 &
pid=$!
for _ in $(seq 1 100); do [ -f "$work/log/monitor.log" ] && break; sleep 0.1; done
sleep 0.5
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "installed daemon exited $status"; cat "$work/out.txt"; exit 1; }
grep -q 'signal received, shutting down' "$work/log/monitor.log"

unit="$root/lib/systemd/system/vesk.service"
grep -q '^ExecStart=/usr/bin/vesk -config /etc/vesk/config.yaml$' "$unit"
grep -q '^RestartPreventExitStatus=1 2$' "$unit"
if command -v systemd-analyze >/dev/null 2>&1; then
  # verify resolves ExecStart on the host: point it at the installed binary.
  sed "s|^ExecStart=/usr/bin/vesk|ExecStart=$root/usr/bin/vesk|" "$unit" > "$work/vesk.service"
  out=$(systemd-analyze verify "$work/vesk.service" 2>&1 || true)
  if echo "$out" | grep -v -E 'Failed to (connect|create|initialize)|System has not been booted|not running|Cannot open|Unit network-online.target|multi-user.target' | grep -qi 'vesk.service'; then
    echo "systemd-analyze verify: $out"
    exit 1
  fi
else
  echo "systemd-analyze not available: unit verification skipped"
fi
echo "package test passed"
