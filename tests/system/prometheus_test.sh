#!/usr/bin/env bash
# Scrapes the daemon's /metrics with a real Prometheus server on loopback and
# queries our series back through its HTTP API; checks the text with promtool.
set -euo pipefail
vesk=${1:?vesk binary}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
web=$(port)
prom=$(port)

cat > "$work/vesk.yaml" <<YAML
paths: {log_dir: $work/log}
thresholds:
  system: {cpu_percent: 101, mem_percent: 101}
  process: {cpu_percent: 101, mem_percent: 101}
services: [{name: shell, match: comm, pattern: bash}]
web: {enabled: true, addr: "127.0.0.1:$web", auth: {enabled: true, username: scraper, password: "s3cret"}}
metrics: {enabled: true, interval_sec: 1}
YAML
"$vesk" -config "$work/vesk.yaml" >"$work/vesk.out" 2>&1 &
pids+=($!)

for _ in $(seq 1 100); do
  curl -sf -u scraper:s3cret "http://127.0.0.1:$web/metrics" -o "$work/metrics.txt" && grep -q vesk_memory_total_bytes "$work/metrics.txt" && break
  sleep 0.2
done
grep -q vesk_memory_total_bytes "$work/metrics.txt" || { echo "no metrics served"; cat "$work/vesk.out"; exit 1; }
ctype=$(curl -s -u scraper:s3cret -o /dev/null -w '%{content_type}' "http://127.0.0.1:$web/metrics")
[ "$ctype" = "text/plain; version=0.0.4; charset=utf-8" ] || { echo "content type: $ctype"; exit 1; }
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$web/metrics")
[ "$code" = 401 ] || { echo "unauthenticated scrape answered $code"; exit 1; }
promtool check metrics < "$work/metrics.txt"

printf 's3cret' > "$work/password"
cat > "$work/prometheus.yml" <<YAML
global: {scrape_interval: 1s, evaluation_interval: 1s}
scrape_configs:
  - job_name: vesk
    basic_auth: {username: scraper, password_file: $work/password}
    static_configs: [{targets: ["127.0.0.1:$web"]}]
YAML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prom" >"$work/prometheus.out" 2>&1 &
pids+=($!)

query() {
  curl -sf --get "http://127.0.0.1:$prom/api/v1/query" --data-urlencode "query=$1" || true
}
for _ in $(seq 1 150); do
  out=$(query 'vesk_memory_total_bytes > 0')
  if grep -q '"result":\[{' <<<"$out"; then break; fi
  sleep 0.2
done
grep -q '"result":\[{' <<<"$out" || { echo "prometheus has no vesk series: $out"; tail -20 "$work/prometheus.out"; exit 1; }
out=$(query 'up{job="vesk"}')
grep -q '"value":\[[0-9.]*,"1"\]' <<<"$out" || { echo "target not up: $out"; exit 1; }
out=$(query 'vesk_build_info')
grep -q '"version":"' <<<"$out" || { echo "no build info: $out"; exit 1; }
echo "prometheus test passed"
