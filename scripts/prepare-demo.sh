#!/usr/bin/env bash
# Makes DIR a working folder for the server: DIR/wwwroot/DB/BZ.DB loaded with
# the demo rows, and DIR/wwwroot/files/ for uploads. An existing database is
# never touched, so edits made while trying things out survive reruns.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sql=$root/sample/demo.sql
www=$1/wwwroot
db=$www/DB/BZ.DB

mkdir -p "$www/DB" "$www/files"
[ -e "$db" ] && exit 0

command -v sqlite3 >/dev/null || { echo "prepare-demo.sh: sqlite3 not found (run scripts/install-deps.sh)" >&2; exit 1; }
[ -s "$sql" ] || { echo "prepare-demo.sh: missing $sql" >&2; exit 1; }

# Loaded aside and moved in whole: a half-loaded file would otherwise be kept
# forever by the check above.
tmp=$(mktemp "$www/DB/.BZ.DB.XXXXXX")
trap 'rm -f "$tmp"' EXIT
sqlite3 -bail "$tmp" <"$sql"
chmod 644 "$tmp"
mv -n "$tmp" "$db"
