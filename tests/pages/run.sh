#!/usr/bin/env bash
# The pages' node tests: "logic" runs the tables of the pure page logic; "browser PAGE_SERVER
# SHOTS_DIR" installs playwright-core from the lock file when needed and drives Debian's chromium.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
case "${1:-}" in
  logic)
    exec node --test logic.test.mjs text.test.mjs phone.test.mjs
    ;;
  browser)
    if [ ! -f node_modules/playwright-core/package.json ] ||
       [ package-lock.json -nt node_modules/.package-lock.json ]; then
      npm ci --no-audit --no-fund --prefer-offline >/dev/null
    fi
    PAGE_SERVER="$2" SHOTS_DIR="$3" exec node --test --test-concurrency=1 browser.test.mjs
    ;;
  *)
    echo "uso: run.sh logic | browser PAGE_SERVER SHOTS_DIR" >&2
    exit 2
    ;;
esac
