#!/usr/bin/env bash
# Resident memory of the idle daemon with the console on, and /api/metrics/live
# requests per second under wrk (10 services of 900 samples), for two builds side
# by side: for example one of the previous commit and the current one.
#
#   bench/web_before_after.sh <before-build-dir> <after-build-dir>
# Each build dir needs vesk and tests/vesk_web_fixture_server; wrk must be installed.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 <before-build-dir> <after-build-dir>" >&2; exit 2; }
duration=${WRK_SECONDS:-10}
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

idle_rss() {  # build-dir -> KiB resident after 5 s idle with the console on
  local dir=$1 port log pid rss
  port=$(free_port)
  log="$work/log-$RANDOM"
  cat > "$work/daemon.yaml" <<YAML
paths: {log_dir: $log}
thresholds:
  system: {cpu_percent: 101, mem_percent: 101}
  process: {cpu_percent: 101, mem_percent: 101}
web: {enabled: true, addr: "127.0.0.1:$port"}
YAML
  "$dir/vesk" -config "$work/daemon.yaml" > "$work/daemon.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/metrics/live" -o /dev/null && break; sleep 0.1; done
  for _ in $(seq 5); do curl -sf "http://127.0.0.1:$port/api/metrics/live" -o /dev/null; done
  sleep 5
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$rss"
}

services="services:"
for s in $(seq 0 9); do services+=$'\n'"  - {name: svc$s, match: comm, pattern: proc$s}"; done
printf 'paths:\n  log_dir: %s\nweb:\n  enabled: true\n  addr: 127.0.0.1:0\n%s\n' "$work" "$services" > "$work/config.yaml"
/usr/bin/python3 - "$work/seed.json" <<'PY'
import json, random, sys
random.seed(7)
t0 = 1714557300
system = [[t0 + i, random.uniform(0, 100), random.uniform(0, 100)] for i in range(900)]
procs = [["proc%d" % s, "proc%d" % s, random.uniform(0, 100), random.uniform(0, 100), t0 + i]
         for i in range(900) for s in range(10)]
json.dump({"system": system, "procs": procs}, open(sys.argv[1], "w"))
PY

live_rps() {  # build-dir -> requests per second
  local dir=$1 fifo="$work/stdin-$RANDOM" pid port rps
  mkfifo "$fifo"
  "$dir/tests/vesk_web_fixture_server" "$work/config.yaml" "$work/seed.json" < "$fifo" > "$work/server.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  exec 3>"$fifo"
  for _ in $(seq 100); do grep -q LISTENING "$work/server.out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^LISTENING //p' "$work/server.out")
  rps=$(wrk -t2 -c8 -d"${duration}s" "http://127.0.0.1:$port/api/metrics/live" | awk '/Requests\/sec/ {print $2}')
  exec 3>&-
  wait "$pid" 2>/dev/null || true
  echo "$rps"
}

b_rss=$(idle_rss "$1"); a_rss=$(idle_rss "$2")
b_rps=$(live_rps "$1"); a_rps=$(live_rps "$2")
printf '%-38s %12s %12s\n' "" "before" "after"
printf '%-38s %12s %12s\n' "idle daemon resident memory (KiB)" "$b_rss" "$a_rss"
printf '%-38s %12s %12s\n' "/api/metrics/live req/s (wrk -c8)" "$b_rps" "$a_rps"
