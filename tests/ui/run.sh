#!/usr/bin/env bash
# Runs the console browser tests: installs the pinned npm packages when missing,
# then Node's test runner over every *.test.mjs here.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 --test-reporter=spec ./*.test.mjs
