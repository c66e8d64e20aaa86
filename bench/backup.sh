#!/usr/bin/env bash
# A backup while the server serves: p99 of searches during a backup of a
# 100,000-row database and 1 GiB of uploaded files, against the p99 of the
# same searches just before it, in the same run. The goal is 50 ms.
#
#   bench/backup.sh [--records]
# Builds what it needs in build-bench (or $NORVALY_BENCH_BUILD). With
# --records it prints result lines for bench/run.sh's table instead of its own.
# The 1 GiB of files lives in the scratch folder and goes with it.
source "$(dirname "${BASH_SOURCE[0]}")/standalone.sh" "$@"

build_bench norvaly bench_make_db bench_load
load=$build/bench/bench_load
# A lookup of one standard (the number of the generated table's first row),
# whose own time is a few milliseconds, so a stall shows as itself; and the
# keyword of bench/run.sh that finds about 1% of the numbers.
number_keywords=("39574" "JB/T 4")

bench_name=backup
source "$root/bench/lib.sh"

now_ns() { date +%s%N; }

# p99 (nearest rank) and count of the probe's searches started in [FROM, TO).
p99_between() { # FILE FROM TO
  awk -v from="$2" -v to="$3" '$1 >= from && $1 < to { print $2 }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "- 0"; exit } i = int(NR * 0.99 + 0.999); if (i > NR) i = NR;
         printf "%.1f %d\n", v[i], NR }'
}

size_mib=1024
need_kib=$(((2 * size_mib + 512) * 1024))
avail_kib=$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')
if [ "$avail_kib" -lt "$need_kib" ]; then
  say "backup: skipped, $(calc "$avail_kib/1048576" 1) GiB free in $(dirname "$tmp") (2.5 GiB needed)"
  record "backup p99 search during backup" "-" "skipped" "-" "-" "<= 50 ms" "only $(calc "$avail_kib/1048576" 1) GiB free"
  print_results
  exit 0
fi

srv=$tmp/srv
mkdir -p "$srv/wwwroot/DB" "$srv/wwwroot/files"
say "backup: 100,000 rows and ${size_mib} MiB of files"
"$build/bench/bench_make_db" "$srv/wwwroot/DB/BZ.DB" 100000
for ((i = 0; i < 16; i++)); do
  head -c $((size_mib / 16))M /dev/urandom >"$srv/wwwroot/files/file-$i.pdf"
done
start_server "$srv"

for number_keyword in "${number_keywords[@]}"; do
for pass in "${passes[@]}"; do
  rm -rf "$tmp/out" "$tmp/stop" "$tmp/probe.txt"
  # Without this, the first pass would read the files from the page cache
  # that writing them just filled, and the second would not.
  sync
  "$load" probe --port "$server_port" --sessions 4 --pause-ms 20 --number "$number_keyword" \
    --stop-file "$tmp/stop" --out "$tmp/probe.txt" --seconds 600 >"$tmp/probe.out" &
  probe_pid=$!
  pids+=("$probe_pid")
  sleep 6
  t0=$(now_ns)
  backup_out=$(cd "$srv" && timeout 600 "$build/norvaly" backup "$tmp/out") || die "backup failed: $backup_out"
  t1=$(now_ns)
  sleep 1
  touch "$tmp/stop"
  wait "$probe_pid" || die "the probe's searches failed: $(cat "$tmp/probe.out")"
  kept=()
  for p in "${pids[@]}"; do [ "$p" = "$probe_pid" ] || kept+=("$p"); done
  pids=("${kept[@]}")
  # The anchor: the 5 s before the backup (the first second is warm-up).
  read -r anchor anchor_n < <(p99_between "$tmp/probe.txt" $((t0 - 5000000000)) "$t0")
  read -r during during_n < <(p99_between "$tmp/probe.txt" "$t0" "$t1")
  [ "$during_n" -gt 0 ] || die "no search ran during the backup"
  seconds=$(calc "($t1-$t0)/1e9" 1)
  record "backup p99 search \"$number_keyword\" during backup" "$pass" "$during ms" "$anchor ms without" \
    "$(calc "$during/$anchor" 2)" "<= 50 ms" \
    "backup ${seconds} s, ${during_n} searches during, ${anchor_n} before; $(grep -o '[0-9]* files ([^)]*)' <<<"$backup_out")"
done
done
rm -rf "$tmp/out" "$srv/wwwroot/files"

print_results
