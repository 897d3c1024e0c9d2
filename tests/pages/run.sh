#!/usr/bin/env bash
# The pages' node tests: "logic" runs the tables of the pure page logic; "browser PAGE_SERVER
# SHOTS_DIR [views|flows]" installs playwright-core from the lock file when needed and drives Debian's chromium.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
case "${1:-}" in
  logic)
    exec node --test logic.test.mjs text.test.mjs phone.test.mjs
    ;;
  browser)
    # Both halves can start at once on a fresh checkout: one installs while the other waits, since
    # npm ci first removes node_modules and would pull the package from under a running test.
    (
      flock 9
      if [ ! -f node_modules/playwright-core/package.json ] ||
         [ package-lock.json -nt node_modules/.package-lock.json ]; then
        npm ci --no-audit --no-fund --prefer-offline >/dev/null
      fi
    ) 9>"$here/.npm-install.lock"
    # An optional fourth argument runs one half: views or flows.
    PAGE_SERVER="$2" SHOTS_DIR="$3" PAGES_PART="${4:-}" exec node --test --test-concurrency=1 \
      browser.test.mjs
    ;;
  *)
    echo "uso: run.sh logic | browser PAGE_SERVER SHOTS_DIR [views|flows]" >&2
    exit 2
    ;;
esac
