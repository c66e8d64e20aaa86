#!/usr/bin/env bash
# 导入 of 10,000 new standards from a CSV (read, preview, then 确认导入's
# plan again and write with a history line each, in one transaction) against
# the sqlite3 shell's .import of the same CSV into a copy of the same
# database, same run. Both start from the same file of 10,000 records.
#
#   bench/import.sh [--records]
# Builds what it needs in build-bench (or $NORVALY_BENCH_BUILD). With
# --records it prints result lines for bench/run.sh's table instead of its own.
source "$(dirname "${BASH_SOURCE[0]}")/standalone.sh" "$@"

build_bench bench_import bench_make_db
bench_name=import
source "$root/bench/lib.sh"
command -v sqlite3 >/dev/null || die "sqlite3 not found (run make deps)"

rows=10000
csv=$tmp/import.csv
"$build/bench/bench_make_db" "$tmp/base.db" 10000
# New numbers that the generated register does not hold; names with commas
# and quotes, as a laboratory's file has them.
awk -v n="$rows" 'BEGIN {
  print "标准号,标准名称,使用部门,文件名称"
  for (i = 1; i <= n; i++)
    printf "IMP/T %05d-2026,\"导入标准 %d, 第 %d 部分：\"\"试验\"\"方法\",检测部,imp%05d.pdf\n", i, i, i % 7 + 1, i
}' >"$csv"

# The machine is shared: each pass takes the fastest of a few rounds on
# each side, taken in turn, so a stall of the machine falls on neither.
rounds=10
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }'; }

say "导入 of $rows rows vs sqlite3 .import, fastest of $rounds rounds each"
for pass in "${passes[@]}"; do
  best="" best_line="" shell_ms=""
  for ((round = 0; round < rounds; round++)); do
    cp "$tmp/base.db" "$tmp/ours.db"
    cp "$tmp/base.db" "$tmp/shell.db"
    line=$("$build/bench/bench_import" "$tmp/ours.db" "$csv") || die "bench_import failed"
    [ "$(field "$line" written)" = "$rows" ] || die "imported $(field "$line" written) of $rows rows: $line"
    start=$(date +%s%N)
    sqlite3 "$tmp/shell.db" "PRAGMA synchronous = FULL" ".import --csv --skip 1 $csv BZ" || die ".import failed"
    shell_ms=$(min "$(calc "($(date +%s%N) - $start) / 1000000" 1)" "$shell_ms")
    [ "$(sqlite3 "$tmp/shell.db" 'SELECT count(*) FROM BZ')" = $((10000 + rows)) ] || die ".import did not add $rows rows"
    ours_ms=$(field "$line" total_ms)
    if [ "$(min "$ours_ms" "$best")" = "$ours_ms" ]; then best=$ours_ms best_line=$line; fi
  done
  record "导入 10,000 rows (preview + write)" "$pass" "$best ms" "$shell_ms ms .import" \
    "$(calc "$best/$shell_ms")" "<= 2" "preview $(field "$best_line" preview_ms) ms, write $(field "$best_line" write_ms) ms; fastest of $rounds"
done

print_results
