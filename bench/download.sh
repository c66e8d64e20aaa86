#!/usr/bin/env bash
# A standard's file as the laboratory opens it: one 50 MB PDF downloaded by
# 8 clients at once, each several times over one kept-alive connection, from
# the server's "/$/file/" and from nginx (sendfile on) serving the same file
# in the same run. Loopback only; every step is bounded in count and time.
#
#   bench/download.sh [--records]
# Builds what it needs in build-bench (or $NORVALY_BENCH_BUILD). With
# --records it prints result lines for bench/run.sh's table instead of its own.
source "$(dirname "${BASH_SOURCE[0]}")/standalone.sh" "$@"

clients=8
rounds=6
bytes=$((50 * 1000 * 1000))

command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || bash scripts/install-deps.sh >&2
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || die "nginx not found (scripts/install-deps.sh installs nginx-light)"
command -v curl >/dev/null || die "curl not found (scripts/install-deps.sh installs it)"

build_bench norvaly bench_make_db bench_load
bench_name=download
source "$root/bench/lib.sh"

dir=$tmp/work
mkdir -p "$dir/wwwroot/DB" "$dir/wwwroot/files"
"$build/bench/bench_make_db" "$dir/wwwroot/DB/BZ.DB" 1000 >/dev/null
file=$dir/wwwroot/files/standard.pdf
head -c $bytes /dev/urandom >"$file"

start_nginx "$tmp/nginx" "  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:NGINX_PORT;
    location / { root $dir/wwwroot/files; }
  }"
# One worker thread each way would favour nobody: the server gets its default.
start_server "$dir"

ours="http://127.0.0.1:$server_port/\$/file/standard.pdf"
theirs="http://127.0.0.1:$nginx_port/standard.pdf"
for url in "$ours" "$theirs"; do
  curl -sf "$url" | cmp -s - "$file" || die "$url does not give the file's bytes"
done

# MiB/s of $clients clients each fetching the file $rounds times.
throughput() { # URL
  local url=$1 i r args=() t0 t1 status=0 started=()
  for ((r = 0; r < rounds; r++)); do args+=(-o /dev/null "$url"); done
  t0=$(date +%s.%N)
  for ((i = 0; i < clients; i++)); do
    timeout 300 curl -sf "${args[@]}" &
    started+=($!)
  done
  for i in "${started[@]}"; do wait "$i" || status=$?; done
  t1=$(date +%s.%N)
  [ "$status" = 0 ] || die "a download from $url failed ($status)"
  calc "$clients*$rounds*$bytes/1048576/($t1-$t0)" 1
}

for pass in "${passes[@]}"; do
  # Each side goes first once; the page cache holds the file for both.
  if [ "$pass" = 1 ]; then
    a=$(throughput "$ours"); b=$(throughput "$theirs")
  else
    b=$(throughput "$theirs"); a=$(throughput "$ours")
  fi
  record "12a 50 MB PDF, 8 clients, MiB/s" "$pass" "$a MiB/s" "$b MiB/s nginx" "$(calc "$a/$b")" ">= 0.9" \
    "$clients clients x $rounds downloads, keep-alive, curl; nginx sendfile on"
done
stop_pid "$server_pid"
stop_pid "$nginx_pid"

print_results
