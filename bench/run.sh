#!/usr/bin/env bash
# Benchmarks of the server. The machine is small and noisy, so a figure only
# means something beside an anchor measured next to it in the same run:
# every benchmark prints its ratio, and runs twice to show the spread.
# Loopback only; every step is bounded in count and time.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=$root/build-bench
jobs=${JOBS:-2}
cores=$(nproc)
passes=(1 2)

say() { echo "[$(date +%H:%M:%S)] $*" >&2; }
die() { echo "bench/run.sh: $*" >&2; exit 1; }

command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || bash scripts/install-deps.sh
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || die "nginx not found (scripts/install-deps.sh installs nginx-light)"
command -v sqlite3 >/dev/null || die "sqlite3 not found (scripts/install-deps.sh installs it)"

grep -q 'add_subdirectory(bench)' CMakeLists.txt ||
  die "CMakeLists.txt does not add bench/ (option NORVALY_BENCH)"

source "$root/bench/tools.sh"
build_bench norvaly bench_load bench_bare_search bench_make_db
# The server logs beside the program: keep only this run's.
rm -f "$build/norvaly_session.log" "$build/norvaly.log"
load=$build/bench/bench_load
bare=$build/bench/bench_bare_search

bench_name=bench
source "$root/bench/lib.sh"

# Median of comma-separated lists of samples.
median() { printf '%s\n' "$@" | tr ',' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

say "making databases in $tmp"
for w in big small lab; do mkdir -p "$tmp/$w/wwwroot/DB" "$tmp/$w/wwwroot/files"; done
"$build/bench/bench_make_db" "$tmp/big/wwwroot/DB/BZ.DB" 100000
"$build/bench/bench_make_db" "$tmp/small/wwwroot/DB/BZ.DB" 10000
"$build/bench/bench_make_db" "$tmp/lab/wwwroot/DB/BZ.DB" 5000  # a laboratory's own register
big_db=$tmp/big/wwwroot/DB/BZ.DB
small_db=$tmp/small/wwwroot/DB/BZ.DB

# Keywords the generated rows hold at known rates.
number_keyword="JB/T 4"  # about 1% of numbers
name_keyword="试验"      # about 80% of names

# 1. One search answered end to end, against the engine alone. Rounds
# alternate the two, so a burst of noise falls on both.
say "1. search cost, 100,000 rows"
start_server "$tmp/big"
for pass in "${passes[@]}"; do
  for kind in full name; do
    args=()
    label="1a full list (cached), 100k"
    if [ "$kind" = name ]; then
      args=(--name "$name_keyword")
      label="1b name keyword (~80%), 100k"
    fi
    bare_ms=() server_ms=()
    for round in 1 2 3; do
      b=$(timeout 120 "$bare" --db "$big_db" --repeat 5 --seconds 60 "${args[@]}")
      s=$(timeout 300 "$load" latency --port "$server_port" --repeat 5 "${args[@]}")
      bare_ms+=("$(field "$b" samples_ms)")
      server_ms+=("$(field "$s" samples_ms)")
    done
    b_med=$(median "${bare_ms[@]}")
    s_med=$(median "${server_ms[@]}")
    note="rows $(field "$s" rows), $(calc "$(field "$s" bytes)/1048576" 1) MiB"
    [ "$(field "$b" rows)" = "$(field "$s" rows)" ] || note="$note; ROW COUNTS DIFFER: bare $(field "$b" rows)"
    record "$label" "$pass" "$s_med ms" "$b_med ms bare" "$(calc "$s_med/$b_med")" "<= 1.3" "$note"
  done
done
stop_pid "$server_pid"

# 2. Many sessions searching at once, against every core running the
# engine alone without pause. The engine is timed on both sides of the
# window.
say "2. search throughput, 10,000 rows, 64 sessions"
# Benchmarks 3 and 4 open tens of thousands of sessions from this one
# address, which a real office never does: the caps are lifted for them.
uncapped=(--max-sessions 1000000 --max-sessions-per-address 1000000)
start_server "$tmp/small" "${uncapped[@]}"
for pass in "${passes[@]}"; do
  b1=$(timeout 120 "$bare" --db "$small_db" --repeat 150 --seconds 30 --number "$number_keyword")
  t=$(timeout 300 "$load" throughput --port "$server_port" --sessions 64 --seconds 15 --number "$number_keyword")
  b2=$(timeout 120 "$bare" --db "$small_db" --repeat 150 --seconds 30 --number "$number_keyword")
  b_med=$(median "$(field "$b1" samples_ms)" "$(field "$b2" samples_ms)")
  ideal=$(calc "$cores*1000/$b_med" 1)
  record "2 search req/s, 64 sessions" "$pass" "$(field "$t" rps)/s" \
    "${ideal}/s = ${cores} cores / $b_med ms" "$(calc "$(field "$t" rps)/$ideal")" ">= 0.6" \
    "rows $(field "$t" rows); errors $(field "$t" errors)"
done

# 2b. The same, every request another number keyword: 1,000 standard numbers
# of the table without their year, as people type them, so no result is
# ever shared. Tables of a laboratory's size and larger.
stop_pid "$server_pid"
say "2b. search throughput, distinct keywords, 64 sessions"
for w in lab small big; do
  db=$tmp/$w/wwwroot/DB/BZ.DB
  rows=$(sqlite3 "$db" "SELECT count(*) FROM BZ")
  sqlite3 "$db" "SELECT k FROM (SELECT substr(标准号, 1, length(标准号) - 5) AS k, min(rowid) AS r FROM BZ GROUP BY k)
                 ORDER BY (r * 7919) % 100003 LIMIT 1000" >"$tmp/$w/keywords.txt"
  start_server "$tmp/$w" "${uncapped[@]}"
  for pass in "${passes[@]}"; do
    b1=$(timeout 120 "$bare" --db "$db" --keywords "$tmp/$w/keywords.txt" --repeat 1 --seconds 10)
    t=$(timeout 300 "$load" distinct --port "$server_port" --sessions 64 --seconds 15 --keywords "$tmp/$w/keywords.txt")
    b2=$(timeout 120 "$bare" --db "$db" --keywords "$tmp/$w/keywords.txt" --repeat 1 --seconds 10)
    b_mean=$(calc "($(field "$b1" mean_ms)+$(field "$b2" mean_ms))/2" 4)
    ideal=$(calc "$cores*1000/$b_mean" 1)
    record "2b distinct keywords req/s, $rows rows" "$pass" "$(field "$t" rps)/s" \
      "${ideal}/s = ${cores} cores / $b_mean ms" "$(calc "$(field "$t" rps)/$ideal")" ">= 3" \
      "$(field "$t" keywords) keywords, bare mean $(field "$b1" rows) rows; errors $(field "$t" errors)"
    record "2b distinct keywords p99, $rows rows" "$pass" "$(field "$t" p99_ms) ms" "-" "-" "<= 20 ms" \
      "p50 $(field "$t" p50_ms) ms, 64 sessions"
  done
  stop_pid "$server_pid"
done
start_server "$tmp/small" "${uncapped[@]}"

# 3. New sessions against nginx sending a static file of the page's size.
say "3. new sessions vs nginx"
mkdir -p "$tmp/nginx/www"
page=$(timeout 60 "$load" save --port "$server_port" --out "$tmp/nginx/www/page.html")
chmod -R a+rX "$tmp/nginx/www"
nginx_port=$("$load" freeport)
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/client_body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/html html; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/nginx/www;
  }
}
EOF
"$nginx_bin" -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nginx_port"
# Short alternating slices, so that noise falls on both alike.
clients=16
for pass in "${passes[@]}"; do
  n_req=0 n_sec=0 n_err=0 s_req=0 s_sec=0 s_err=0
  for slice in 1 2 3 4 5; do
    n=$(timeout 60 "$load" get --port "$nginx_port" --path /page.html --clients $clients --seconds 2)
    s=$(timeout 60 "$load" get --port "$server_port" --path / --clients $clients --seconds 2 --expect-cookie 1)
    n_req=$((n_req + $(field "$n" requests))) n_err=$((n_err + $(field "$n" errors)))
    s_req=$((s_req + $(field "$s" requests))) s_err=$((s_err + $(field "$s" errors)))
    n_sec=$(calc "$n_sec+$(field "$n" seconds)" 3) s_sec=$(calc "$s_sec+$(field "$s" seconds)" 3)
  done
  n_rps=$(calc "$n_req/$n_sec" 1) s_rps=$(calc "$s_req/$s_sec" 1)
  record "3 new sessions/s, $clients clients" "$pass" "$s_rps/s" "$n_rps/s nginx" "$(calc "$s_rps/$n_rps")" ">= 0.5" \
    "page $(calc "$(field "$page" bytes)/1024" 0) KiB; errors $s_err / nginx $n_err"
done
stop_pid "$nginx_pid"
stop_pid "$server_pid"

# 4. Memory held by sessions, each a first visit of the query page. A few
# sessions first, so that what every process holds once (the cached list,
# the allocator's arenas) is in the "before".
say "4. memory, 10,000 sessions"
for pass in "${passes[@]}"; do
  start_server "$tmp/small" "${uncapped[@]}"
  timeout 60 "$load" get --port "$server_port" --clients 8 --count 16 --seconds 30 >/dev/null
  before=$(rss_kib "$server_pid")
  g=$(timeout 300 "$load" get --port "$server_port" --clients 8 --count 10000 --seconds 240 --expect-cookie 1)
  after=$(rss_kib "$server_pid")
  made=$(field "$g" requests)
  record "4 KiB per session, 10k sessions" "$pass" "$(calc "($after-$before)/$made" 1) KiB" \
    "RSS $(calc "$before/1024" 1) -> $(calc "$after/1024" 1) MiB" "-" "< 64" \
    "$made sessions at $(field "$g" rps)/s; errors $(field "$g" errors)"
  stop_pid "$server_pid"
done

# A benchmark that also runs on its own, its result lines added to the table.
run_records() { # NAME (bench/NAME.sh)
  local lines
  lines=$(NORVALY_BENCH_BUILD=$build bash "$root/bench/$1.sh" --records) || die "bench/$1.sh failed"
  [ -z "$lines" ] || mapfile -t -O "${#results[@]}" results <<<"$lines"
}

# 5-6. What editors do: a 1 GiB upload against nginx, and the edit page on
# 100,000 rows against 1,000. bench/upload.sh also runs on its own.
say "5-6. uploads and the edit page (bench/upload.sh)"
run_records upload

# 7. Near matches over 100,000 rows against the exact search of the same
# keywords. bench/near.sh also runs on its own.
say "7. near matches vs exact search (bench/near.sh)"
run_records near

# 8. 保存 with history and status against the same save without them.
# bench/save.sh also runs on its own.
say "8. 保存 with and without history (bench/save.sh)"
run_records save

# 9. p99 of searches during a backup of 100,000 rows and 1 GiB of files,
# against the same searches just before it. bench/backup.sh also runs on its own.
say "9. searches during a backup (bench/backup.sh)"
run_records backup

# 10. 导入 of 10,000 rows (preview + write) against the sqlite3 shell's
# .import of the same CSV. bench/import.sh also runs on its own.
say "10. 导入 vs sqlite3 .import (bench/import.sh)"
run_records import

echo
print_table "${results[@]}"

# ---- optional: the soak (NORVALY_SOAK=1), after the table; bench/soak.sh
# also runs on its own and takes options ----
if [ "${NORVALY_SOAK:-0}" = 1 ]; then
  say "soak: 200 sessions for 60 s (bench/soak.sh)"
  echo
  NORVALY_BENCH_BUILD=$build bash "$root/bench/soak.sh" || die "bench/soak.sh failed"
fi

# ---- HTTPS against plain HTTP and against nginx terminating TLS; after the
# table; bench/tls.sh also runs on its own ----
say "HTTPS (bench/tls.sh)"
echo
NORVALY_BENCH_BUILD=$build bash "$root/bench/tls.sh" || die "bench/tls.sh failed"
