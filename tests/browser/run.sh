#!/usr/bin/env bash
# Runs the browser tests against build/norvaly (make build first).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

die() { echo "tests/browser/run.sh: $*" >&2; exit 1; }

[ -x "${NORVALY_BIN:-$root/build/norvaly}" ] || die "no server program at ${NORVALY_BIN:-$root/build/norvaly} (run make build)"
[ -x "${CHROMIUM_BIN:-/usr/bin/chromium}" ] || die "no chromium at ${CHROMIUM_BIN:-/usr/bin/chromium} (run make deps)"
command -v sqlite3 >/dev/null || die "sqlite3 not found (run make deps)"

# npm ci leaves node_modules/.package-lock.json behind; a lock newer than it
# means the pinned versions changed since the last install.
nm=$here/node_modules
if [ ! -f "$nm/.package-lock.json" ] || [ "$here/package-lock.json" -nt "$nm/.package-lock.json" ]; then
  command -v npm >/dev/null || die "npm not found (run make deps)"
  (cd "$here" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null) \
    || die "npm ci failed in $here"
fi

# One test at a time: the machine is small and each test starts a server.
cd "$root"
exec node --test --test-concurrency=1 --test-reporter=tap tests/browser/*.test.mjs
