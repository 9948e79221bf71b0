#!/usr/bin/env bash
# Runs the page test in headless Chromium: run.sh <work dir> <built interface>
# Installs playwright-core from the package lock into the work directory (npm ci) when the lock changed.
# Exits 77 (skipped) with a message when npm, Chromium or the built interface is not available.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1
built=$2
mkdir -p "$work/npm"
if [ ! -x /usr/bin/chromium ]; then
  echo "skipped: /usr/bin/chromium is not installed (scripts/install-deps installs it)"
  exit 77
fi
if [ ! -f "$built/index.html" ]; then
  echo "skipped: the interface is not built at $built (build the target qen_ui_dist)"
  exit 77
fi
if ! cmp -s "$here/package-lock.json" "$work/npm/installed.lock"; then
  cp "$here/package.json" "$here/package-lock.json" "$work/npm/"
  if ! (cd "$work/npm" && npm ci --no-audit --no-fund --loglevel=error); then
    echo "skipped: npm could not install playwright-core"
    exit 77
  fi
  cp "$here/package-lock.json" "$work/npm/installed.lock"
fi
cp "$here/pages.test.mjs" "$here/server.mjs" "$here/standin.mjs" "$work/npm/"
rm -rf "$work/screenshots"
exec node --test-reporter=spec "$work/npm/pages.test.mjs" "$built" "$work"
