#!/usr/bin/env bash
# What editors do, measured beside an anchor in the same run:
#   5. a 1 GiB upload to the edit page's file widget, against nginx storing
#      the same request body in a file, with the server's RSS meanwhile;
#   6. the edit page's Next and the grid's page turn on 100,000 rows against
#      1,000 rows, and what an open edit page on 100,000 rows holds.
# Loopback only; every step is bounded in count and time.
#
#   bench/upload.sh [--records]
# Builds what it needs in build-bench (or $NORVALY_BENCH_BUILD). With
# --records it prints result lines for bench/run.sh's table instead of its own.
source "$(dirname "${BASH_SOURCE[0]}")/standalone.sh" "$@"

command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || bash scripts/install-deps.sh >&2
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || die "nginx not found (scripts/install-deps.sh installs nginx-light)"
command -v sqlite3 >/dev/null || die "sqlite3 not found (scripts/install-deps.sh installs it)"

build_bench norvaly bench_editor bench_make_db bench_load
editor=$build/bench/bench_editor
make_db=$build/bench/bench_make_db
login=admin:admin123  # made by bench_make_db, allowed to edit

bench_name=upload
source "$root/bench/lib.sh"

now() { date +%s.%N; }

# ---- 5. a 1 GiB upload, against nginx ----
size=$((1 << 30))
need_kib=$((4 * 1024 * 1024))
avail_kib=$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')
if [ "$avail_kib" -lt "$need_kib" ]; then
  say "5. upload: skipped, $(calc "$avail_kib/1048576" 1) GiB free in $(dirname "$tmp") (4 GiB needed)"
  record "5 upload 1 GiB" "-" "skipped" "-" "-" ">= 0.8" "only $(calc "$avail_kib/1048576" 1) GiB free"
else
  say "5. upload of 1 GiB vs nginx"
  up=$tmp/up
  mkdir -p "$up/wwwroot/DB" "$up/wwwroot/files"
  "$make_db" "$up/wwwroot/DB/BZ.DB" 1000

  # nginx reads the whole body into its temp file before it turns to the
  # upstream, which is a socket that does not exist; its 502 is answered
  # 200. client_body_in_file_only keeps the file, to be checked.
  ng=$tmp/up-nginx
  start_nginx "$ng" "  client_max_body_size 0;
  client_body_buffer_size 64k;
  server {
    listen 127.0.0.1:NGINX_PORT;
    location = /upload {
      client_body_in_file_only on;
      proxy_pass http://unix:$ng/nowhere.sock:/;
      error_page 502 = @stored;
    }
    location @stored { return 200 \"stored\\n\"; }
  }"
  start_server "$up"

  # Sets mibs, and note for the server's own upload.
  upload_server() {
    local u v saved=$up/wwwroot/files/bench-upload.bin
    u=$(timeout 600 "$editor" upload --port "$server_port" --login "$login" --bytes $size --pid "$server_pid") ||
      die "upload to the server failed: $u"
    v=$("$editor" verify --file "$saved" --bytes $size) || die "the server's file differs: $v"
    mibs=$(field "$u" mib_s)
    srv_rss=$(calc "($(field "$u" rss_max_kib)-$(field "$u" rss_before_kib))/1024" 1)
    srv_note="RSS +$srv_rss MiB ($(calc "$(field "$u" rss_before_kib)/1024" 1) -> max $(calc "$(field "$u" rss_max_kib)/1024" 1)); $(field "$u" seconds) s incl. fdatasync"
    rm -f "$saved"
    [ -z "$(ls -A "$up/wwwroot/files")" ] || die "the server left files behind: $(ls -A "$up/wwwroot/files")"
  }
  upload_nginx() {
    local u v files t0 t1
    u=$(timeout 600 "$editor" upload --port "$nginx_port" --path /upload --bytes $size) ||
      die "upload to nginx failed: $u"
    mapfile -t files < <(find "$ng/client_body" -type f)
    [ ${#files[@]} -eq 1 ] || die "nginx kept ${#files[@]} body files, not 1"
    [ "$(stat -c %s "${files[0]}")" = "$(field "$u" body_bytes)" ] || die "nginx's body file is not the whole body"
    # For comparison only: the server syncs its file before answering, nginx never does.
    t0=$(now)
    sync -d "${files[0]}"
    t1=$(now)
    ng_sync=$(calc "$t1-$t0" 2)
    v=$("$editor" verify --file "${files[0]}" --bytes $size --skip "$(field "$u" preamble)") ||
      die "nginx's body file differs: $v"
    nmibs=$(field "$u" mib_s)
    ng_seconds=$(field "$u" seconds)
    rm -f "${files[0]}"
  }
  for pass in "${passes[@]}"; do
    # Each side goes first once; the file system settles between runs.
    if [ "$pass" = 1 ]; then
      upload_server; sync -f "$tmp"; upload_nginx; sync -f "$tmp"
    else
      upload_nginx; sync -f "$tmp"; upload_server; sync -f "$tmp"
    fi
    # The server answers only once the file is on disk: the fair anchor is
    # nginx writing the body and then syncing it. Without the sync beside it.
    with_sync=$(calc "$size/1048576/($ng_seconds+$ng_sync)" 1)
    record "5 upload 1 GiB, MiB/s" "$pass" "$mibs MiB/s" "$with_sync MiB/s nginx+sync" "$(calc "$mibs/$with_sync")" \
      ">= 0.8" "$srv_note (target < 16 MiB); nginx without sync $nmibs MiB/s (ratio $(calc "$mibs/$nmibs")), its fdatasync after took $ng_sync s"
  done
  stop_pid "$server_pid"
  stop_pid "$nginx_pid"
  rm -rf "$up" "$ng"
fi

# ---- 6. the edit page on 100,000 vs 1,000 rows ----
say "6. edit page, 100,000 vs 1,000 rows"
for w in big small; do mkdir -p "$tmp/$w/wwwroot/DB" "$tmp/$w/wwwroot/files"; done
"$make_db" "$tmp/big/wwwroot/DB/BZ.DB" 100000
"$make_db" "$tmp/small/wwwroot/DB/BZ.DB" 1000
# The text the table holds, in bytes as stored (UTF-8).
text_bytes=$(sqlite3 "$tmp/big/wwwroot/DB/BZ.DB" \
  "SELECT sum(length(CAST(标准号 AS BLOB)) + length(CAST(标准名称 AS BLOB)) + length(CAST(使用部门 AS BLOB)) + length(CAST(文件名称 AS BLOB))) FROM BZ")
# Next 200 times, then 60 page turns: 1,000 rows never reach their end.
repeat=200 turns=60
for pass in "${passes[@]}"; do
  # Both servers at once, fresh each pass, taking turns click by click.
  start_server "$tmp/big"
  big_pid=$server_pid big_port=$server_port
  start_server "$tmp/small"
  s=$(timeout 300 "$editor" steps --ports "$big_port,$server_port" --pids "$big_pid,$server_pid" --login "$login" \
        --repeat $repeat --turns $turns --text-bytes "$text_bytes") || die "edit page steps failed: $s"
  steps_big=$(sed -n 1p <<<"$s")
  steps_small=$(sed -n 2p <<<"$s")
  stop_pid "$server_pid"
  stop_pid "$big_pid"
  record "6a Next, 100k vs 1k rows" "$pass" "$(field "$steps_big" next_median_ms) ms" \
    "$(field "$steps_small" next_median_ms) ms" \
    "$(calc "$(field "$steps_big" next_median_ms)/$(field "$steps_small" next_median_ms)")" "<= 1.5" \
    "median of $repeat; reply $(field "$steps_big" next_bytes) B"
  record "6b grid page turn, 100k vs 1k" "$pass" "$(field "$steps_big" turn_median_ms) ms" \
    "$(field "$steps_small" turn_median_ms) ms" \
    "$(calc "$(field "$steps_big" turn_median_ms)/$(field "$steps_small" turn_median_ms)")" "<= 1.5" \
    "submit 303 + GET /, median of $turns; page $(calc "$(field "$steps_big" page_bytes)/1024" 1) KiB"
  # Further editors' pages, opened while the first is open, share the
  # table's rows; the first page's figures are the read of the table itself.
  further=$(field "$steps_big" further_pages)
  grown=$(calc "$(field "$steps_big" further_grown_kib)/$further" 1)
  first_grown=$(( $(field "$steps_big" first_rss_after_edit_kib) - $(field "$steps_big" first_rss_before_edit_kib) ))
  record "6c RSS of one open edit page, 100k" "$pass" "$(calc "$grown/1024" 2) MiB" \
    "$(calc "$text_bytes/1048576" 1) MiB text" "$(calc "$grown*1024/$text_bytes")" "<= 1 MiB" \
    "mean of $further further editors; the first (reads the shared table): +$(calc "$first_grown/1024" 1) MiB"
  record "6d opening the edit page, 100k vs 1k" "$pass" "$(field "$steps_big" edit_ms) ms" \
    "$(field "$steps_small" edit_ms) ms" "$(calc "$(field "$steps_big" edit_ms)/$(field "$steps_small" edit_ms)")" "<= 1.5" \
    "edit link + GET /, median of $further; first editor $(field "$steps_big" first_edit_ms) / $(field "$steps_small" first_edit_ms) ms"
  # The rows every page of this version shares, held once.
  record "6e shared table version, 100k" "$pass" "$(calc "$(field "$steps_big" shared_kib)/1024" 1) MiB" \
    "$(calc "$text_bytes/1048576" 1) MiB text" "$(field "$steps_big" shared_text_ratio)" "<= 1.3" \
    "the first editor's growth: the rows as read, packed in chunks of 32"
done

print_results
