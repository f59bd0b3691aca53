#!/usr/bin/env bash
# Requests per second and CPU time per answer of the console's /api/metrics/live
# with 10 services of 900 samples, measured with wrk on loopback, next to a
# scrape of Debian's prometheus-node-exporter in the same run.
#
#   bench/web_live_wrk.sh [build-dir]   (default: build)
# Needs the build's tests/vesk_web_fixture_server, wrk and prometheus-node-exporter.
set -euo pipefail
build=${1:-build}
server="$build/tests/vesk_web_fixture_server"
duration=${WRK_SECONDS:-10}
[ -x "$server" ] || { echo "missing $server (build the tests first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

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

# The fixture server runs until its standard input closes: feed it a FIFO.
mkfifo "$work/stdin"
"$server" "$work/config.yaml" "$work/seed.json" < "$work/stdin" > "$work/server.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
exec 3>"$work/stdin"
for _ in $(seq 100); do grep -q LISTENING "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^LISTENING //p' "$work/server.out")

ne_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
prometheus-node-exporter --web.listen-address="127.0.0.1:$ne_port" > "$work/ne.out" 2>&1 &
ne_pid=$!
pids+=("$ne_pid")
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$ne_port/metrics" -o /dev/null && break; sleep 0.1; done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

measure() {  # name pid url
  local name=$1 pid=$2 url=$3
  local bytes before after out reqs rps
  bytes=$(curl -s "$url" | wc -c)
  before=$(cpu_ticks "$pid")
  out=$(wrk -t2 -c8 -d"${duration}s" "$url")
  after=$(cpu_ticks "$pid")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  awk -v n="$name" -v r="$rps" -v q="$reqs" -v b="$bytes" -v t=$((after - before)) -v hz="$hz" 'BEGIN {
    printf "%-28s %10s req/s  %8.3f ms CPU/answer  %9d bytes/answer\n", n, r, (t / hz * 1000) / q, b }'
}

echo "wrk -t2 -c8 -d${duration}s on loopback"
measure "vesk /api/metrics/live" "$server_pid" "http://127.0.0.1:$port/api/metrics/live"
measure "node-exporter /metrics" "$ne_pid" "http://127.0.0.1:$ne_port/metrics"
