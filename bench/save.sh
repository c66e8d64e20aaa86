#!/usr/bin/env bash
# 保存 on the edit page with history and status against the same save on a
# file where they cannot be kept (our tables belong to a newer program, so
# the Parts' save runs alone), same run, the servers taking turns save by
# save. Both files hold the same 10,000 records.
#
#   bench/save.sh [--records]
# Builds what it needs in build-bench (or $NORVALY_BENCH_BUILD). With
# --records it prints result lines for bench/run.sh's table instead of its own.
source "$(dirname "${BASH_SOURCE[0]}")/standalone.sh" "$@"

build_bench norvaly bench_editor bench_make_db
bench_name=save
source "$root/bench/lib.sh"

login=admin:admin123
for kind in with without; do
  mkdir -p "$tmp/$kind/wwwroot/DB" "$tmp/$kind/wwwroot/files"
  "$build/bench/bench_make_db" "$tmp/$kind/wwwroot/DB/BZ.DB" 10000
done
sqlite3 "$tmp/without/wwwroot/DB/BZ.DB" "CREATE TABLE norvaly_meta (key TEXT PRIMARY KEY, value TEXT);
  INSERT INTO norvaly_meta VALUES ('schema_version', '999');"

say "保存 with and without history, 10,000 rows"
for pass in "${passes[@]}"; do
  start_server "$tmp/with"
  with_pid=$server_pid with_port=$server_port
  start_server "$tmp/without"
  out=$(timeout 300 "$build/bench/bench_editor" saves --ports "$with_port,$server_port" --login "$login" --repeat 200)
  stop_pid "$with_pid"
  stop_pid "$server_pid"
  with_line=$(grep "^port=$with_port " <<<"$out")
  without_line=$(grep "^port=$server_port " <<<"$out")
  with_ms=$(field "$with_line" save_median_ms)
  without_ms=$(field "$without_line" save_median_ms)
  record "保存 with history and status" "$pass" "$with_ms ms" "$without_ms ms without" \
    "$(calc "$with_ms/$without_ms")" "<= 1.2" "median of $(field "$with_line" saves) saves; means $(field "$with_line" save_mean_ms) / $(field "$without_line" save_mean_ms) ms"
done

print_results
