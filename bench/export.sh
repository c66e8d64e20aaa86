#!/usr/bin/env bash
# Export of the 标准清单 with 100,000 rows, measured beside an anchor in the
# same run:
#   7a. XLSX from /$/list.xlsx against python3-xlsxwriter (Debian, run by
#       /usr/bin/python3, constant_memory on like ours) writing the same rows;
#   7b. CSV from /$/list.csv against the sqlite3 shell's CSV output of the
#       same query;
#   7c. how far the server's resident memory rises during each export.
# Times are whole requests (curl, loopback) against whole anchor processes.
#
#   bench/export.sh [--records]
# Builds what it needs in build-bench (or $NORVALY_BENCH_BUILD). With
# --records it prints result lines for bench/run.sh's table instead of its own.
source "$(dirname "${BASH_SOURCE[0]}")/standalone.sh" "$@"

rows=100000

if ! command -v sqlite3 >/dev/null || ! command -v curl >/dev/null ||
   ! /usr/bin/python3 -c 'import xlsxwriter' 2>/dev/null; then
  bash scripts/install-deps.sh >&2
fi
/usr/bin/python3 -c 'import xlsxwriter' 2>/dev/null || die "python3-xlsxwriter missing (scripts/install-deps.sh)"

build_bench norvaly bench_make_db

bench_name=export
source "$root/bench/lib.sh"

now() { date +%s.%N; }
ms_since() { calc "($(now) - $1) * 1000" 0; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# The same rows, cells and sheet settings as the server writes.
cat >"$tmp/anchor.py" <<'PY'
import sqlite3, sys, xlsxwriter
db, out, tmpdir = sys.argv[1:4]
book = xlsxwriter.Workbook(out, {"constant_memory": True, "tmpdir": tmpdir})
sheet = book.add_worksheet("标准清单")
bold = book.add_format({"bold": True})
for col, (title, width) in enumerate([("序号", 8), ("标准号", 24), ("标准名称", 60), ("使用部门", 14), ("文件名称", 40),
                                      ("状态", 10)]):
    sheet.set_column(col, col, width)
    sheet.write_string(0, col, title, bold)
sheet.freeze_panes(1, 0)
row = 0
for number, name, dept, file in sqlite3.connect(db).execute("select 标准号, 标准名称, 使用部门, 文件名称 from bz"):
    row += 1
    sheet.write_number(row, 0, row)
    # No status is stored in the benchmark's file: every standard is 现行.
    for col, value in ((1, number), (2, name), (3, dept), (4, file), (5, "现行")):
        if value:
            sheet.write_string(row, col, str(value))
sheet.autofilter(0, 0, row, 5)
book.close()
PY

say "making a database of $rows rows in $tmp"
mkdir -p "$tmp/w/wwwroot/DB" "$tmp/w/wwwroot/files" "$tmp/xl"
db=$tmp/w/wwwroot/DB/BZ.DB
"$build/bench/bench_make_db" "$db" "$rows"
start_server "$tmp/w"
base=http://127.0.0.1:$server_port
# The visitor's session: the exports need one.
curl -sf -c "$tmp/jar" -o /dev/null "$base/"

# Fetches one export; prints "ms growth_kib". Peak memory is reset first
# (clear_refs 5), so the peak seen after is this request's.
export_once() { # ROUTE OUT
  local before t0 ms
  before=$(rss_kib "$server_pid")
  echo 5 >"/proc/$server_pid/clear_refs"
  t0=$(now)
  curl -sf -b "$tmp/jar" -o "$2" "$base/\$/$1?number=&name="
  ms=$(ms_since "$t0")
  echo "$ms $(($(hwm_kib "$server_pid") - before))"
}

anchor_xlsx() {
  local t0
  t0=$(now)
  /usr/bin/python3 "$tmp/anchor.py" "$db" "$tmp/anchor.xlsx" "$tmp/xl"
  ms_since "$t0"
}

anchor_csv() {
  local t0
  t0=$(now)
  sqlite3 -csv -header "$db" "select *, '现行' as 状态 from bz" >"$tmp/anchor.csv"
  ms_since "$t0"
}

# Warm the page cache and the server's statement path once, unmeasured.
export_once list.csv "$tmp/ours.csv" >/dev/null
anchor_csv >/dev/null

# The least of numbers given as arguments. The machine is shared: other
# work only ever adds time, so the best of a few rounds is the steadiest
# figure for both sides.
least() { printf '%s\n' "$@" | sort -g | head -1; }
samples=7  # a pass: this many rounds, ours and the anchor alternating

say "7. export of $rows rows, $samples rounds a pass"
for pass in "${passes[@]}"; do
  xl=() py=() csv=() sq=() worst=0
  for ((i = 0; i < samples; i++)); do
    read -r ms kib < <(export_once list.xlsx "$tmp/ours.xlsx")
    xl+=("$ms"); worst=$((kib > worst ? kib : worst))
    py+=("$(anchor_xlsx)")
    read -r ms kib < <(export_once list.csv "$tmp/ours.csv")
    csv+=("$ms"); worst=$((kib > worst ? kib : worst))
    sq+=("$(anchor_csv)")
  done
  [ "$(wc -c <"$tmp/ours.xlsx")" -gt 100000 ] || die "the XLSX export is too small"
  [ "$(wc -l <"$tmp/ours.csv")" -eq "$(wc -l <"$tmp/anchor.csv")" ] || die "CSV line counts differ"
  xl_ms=$(least "${xl[@]}") py_ms=$(least "${py[@]}") csv_ms=$(least "${csv[@]}") sq_ms=$(least "${sq[@]}")
  record "7a XLSX export, ${rows} rows" "$pass" "$xl_ms ms" "$py_ms ms python3-xlsxwriter" \
    "$(calc "$xl_ms/$py_ms")" "<= 0.5" "best of $samples; constant_memory both"
  record "7b CSV export, ${rows} rows" "$pass" "$csv_ms ms" "$sq_ms ms sqlite3 -csv" \
    "$(calc "$csv_ms/$sq_ms")" "<= 1.2" "best of $samples; ours over HTTP"
  record "7c RSS growth while exporting" "$pass" "$(calc "$worst/1024" 1) MiB" "64 MiB" \
    "$(calc "$worst/65536")" "< 1" "largest of $((2 * samples)) exports"
done
stop_pid "$server_pid"

print_results
