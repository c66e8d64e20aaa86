#!/usr/bin/env bash
# Lays the browser libraries out in DEST/iwbs under the names the pages link.
# The names carry older version numbers than the files inside: the pages were
# written against those names, and newer releases drop in without changes.
# Runs on every build, so it stays quiet and rewrites nothing unchanged.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DEST" >&2
  exit 2
fi

client=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
nm=$client/node_modules
dest=$1/iwbs

die() { echo "deploy.sh: $*" >&2; exit 1; }

# npm ci leaves node_modules/.package-lock.json behind; a lock newer than it
# means the pinned versions changed since the last install.
if [ ! -f "$nm/.package-lock.json" ] || [ "$client/package-lock.json" -nt "$nm/.package-lock.json" ]; then
  command -v npm >/dev/null || die "npm not found (run scripts/install-deps.sh)"
  # No install scripts: the only one is a donation banner.
  (cd "$client" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null) \
    || die "npm ci failed in $client"
fi

mkdir -p "$dest"
tmpdir=$(mktemp -d "$dest/.deploy.XXXXXX")
trap 'rm -rf "$tmpdir"' EXIT

put() { # SRC NAME
  [ -s "$1" ] || die "missing or empty: $1"
  mkdir -p "$(dirname "$dest/$2")"
  install -C -m 644 "$1" "$dest/$2"
}

# Joins scripts into one file. A lone ';' between them keeps one file's
# unterminated last statement from swallowing the next file's first; their
# source-map comments are dropped, since no map matches the joined file.
join_js() { # NAME SRC...
  local name=$1 out=$tmpdir/joined f
  shift
  : >"$out"
  for f in "$@"; do
    [ -s "$f" ] || die "missing or empty: $f"
    sed '/^\/\/# sourceMappingURL=/d' "$f" >>"$out"
    printf '\n;\n' >>"$out"
  done
  put "$out" "$name"
}

put "$nm/jquery/dist/jquery.min.js" jquery-1.12.4.min.js

bs=$nm/bootstrap/dist
put "$bs/css/bootstrap.min.css" bootstrap-3.3.7/css/bootstrap.min.css
put "$bs/js/bootstrap.min.js" bootstrap-3.3.7/js/bootstrap.min.js
fonts=("$bs"/fonts/glyphicons-halflings-regular.*)
[ -e "${fonts[0]}" ] || die "no glyphicons fonts in $bs/fonts"
for f in "${fonts[@]}"; do
  put "$f" "bootstrap-3.3.7/fonts/$(basename "$f")"
done

put "$nm/toastr/build/toastr.min.css" toastr.min.css
put "$nm/toastr/build/toastr.min.js" toastr.min.js

# The locale goes after the grid, which it extends; it also makes Chinese the
# default locale of every grid.
jq=$nm/free-jqgrid/dist
join_js jquery.jqGrid.min.js "$jq/jquery.jqgrid.min.js" "$jq/i18n/min/grid.locale-cn.js"
put "$jq/css/ui.jqgrid.min.css" ui.jqgrid-bootstrap.css

# Bootstrap 3 has no Bootstrap Icons, the widget's default; the "gly" theme
# draws its buttons with glyphicons instead.
fileinput=$nm/bootstrap-fileinput
put "$fileinput/css/fileinput.min.css" fileinput.min.css
join_js fileinput.min.js "$fileinput/js/fileinput.min.js" "$fileinput/js/locales/zh.js" "$fileinput/themes/gly/theme.min.js" \
        "$client/src/fileinput-defaults.js"

# The widget's style sheet asks for its spinners at ../img beside iwbs.
for gif in loading.gif loading-sm.gif; do put "$fileinput/img/$gif" "../img/$gif"; done

# The 统计 page's charts.
put "$nm/chart.js/dist/chart.umd.min.js" chart.umd.min.js

put "$client/src/iwbs.js" iwbs.js
put "$client/src/iwbs.css" iwbs.css
put "$client/src/list.js" list.js
put "$client/src/list.css" list.css

for name in jquery-1.12.4.min.js \
            bootstrap-3.3.7/css/bootstrap.min.css bootstrap-3.3.7/js/bootstrap.min.js \
            bootstrap-3.3.7/fonts/glyphicons-halflings-regular.woff2 \
            toastr.min.css toastr.min.js \
            jquery.jqGrid.min.js ui.jqgrid-bootstrap.css \
            fileinput.min.css fileinput.min.js \
            chart.umd.min.js iwbs.js iwbs.css list.js list.css; do
  [ -s "$dest/$name" ] || die "not deployed: $dest/$name"
done
