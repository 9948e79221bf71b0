#!/usr/bin/env bash
# Runs the viewer test in headless Chromium: run.sh <work dir> <python> <fixtures.py> <branding dir> [<samples>]
# Installs playwright-core from the package lock into <work dir>/npm (npm ci, under a lock, when the lock
# file changed). Each run works in a folder of its own below <work dir>/runs, removed at the end, so runs
# at the same time never touch each other's files; the screenshots of the last run that made them are
# kept in <work dir>/screenshots. Exits 77 (skipped) with a message when npm or Chromium is not available.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1
shift
mkdir -p "$work/npm" "$work/runs" "$work/screenshots"
if [ ! -x /usr/bin/chromium ]; then
  echo "skipped: /usr/bin/chromium is not installed (scripts/install-deps installs it)"
  exit 77
fi
exec 9>"$work/npm.lock"
flock 9
if ! cmp -s "$here/package-lock.json" "$work/npm/installed.lock"; then
  cp "$here/package.json" "$here/package-lock.json" "$work/npm/"
  if ! (cd "$work/npm" && npm ci --no-audit --no-fund --loglevel=error); then
    echo "skipped: npm could not install playwright-core"
    exit 77
  fi
  cp "$here/package-lock.json" "$work/npm/installed.lock"
fi
flock -u 9
exec 9>&-
run=$(mktemp -d "$work/runs/run.XXXXXX")
trap 'rm -rf "$run"' EXIT
# The test imports playwright-core from the shared installation.
ln -s "$work/npm/node_modules" "$run/node_modules"
cp "$here/viewer.test.mjs" "$run/viewer.test.mjs"
node "$run/viewer.test.mjs" "$run" "$@"
status=$?
for shot in "$run"/*.png; do
  [ -e "$shot" ] || continue
  cp "$shot" "$work/screenshots/.$(basename "$shot").$$" && mv -f "$work/screenshots/.$(basename "$shot").$$" "$work/screenshots/$(basename "$shot")"
done
exit $status
