#!/usr/bin/env bash
# Runs the viewer test in headless Chromium: run.sh <work dir> <python> <fixtures.py> <branding dir> [<samples>]
# Installs playwright-core from the package lock into the work directory (npm ci) when the lock changed.
# Exits 77 (skipped) with a message when npm or Chromium is not available.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1
shift
mkdir -p "$work/npm"
if [ ! -x /usr/bin/chromium ]; then
  echo "skipped: /usr/bin/chromium is not installed (scripts/install-deps installs it)"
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
cp "$here/viewer.test.mjs" "$work/npm/viewer.test.mjs"
exec node "$work/npm/viewer.test.mjs" "$work" "$@"
