#!/usr/bin/env bash
# The alerting rules shipped in deploy/prometheus: promtool accepts them and their
# unit tests (synthetic series against the expected alerts) pass.
set -euo pipefail
dir=${1:?deploy/prometheus directory}
command -v promtool >/dev/null || { echo "promtool missing (package prometheus)"; exit 1; }
promtool check rules "$dir/vesk-rules.yml"
promtool test rules "$dir/vesk-rules.test.yml"
echo "prometheus rules test passed"
