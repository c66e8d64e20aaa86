#!/usr/bin/env bash
# A flood of cookieless first visits against the same count of static file
# requests: what each adds to the server's memory and logs, while 64
# ordinary sessions go on searching and must keep being answered. Each
# part runs on a fresh server over the same database. Loopback only;
# bounded in count and time.
#
#   bench/flood.sh [--requests N] [--clients N] [--sessions N] [--agent-bytes N] [--rows N]
#
# --agent-bytes pads the flood's User-Agent, as a hostile client may. Builds
# in build-bench (or $NORVALY_BENCH_BUILD), as bench/run.sh does.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${NORVALY_BENCH_BUILD:-$root/build-bench}
jobs=${JOBS:-2}
requests=20000 clients=4 sessions=64 agent_bytes=1024 rows=1000
rss_goal_mib=32 log_goal_mib=4

say() { echo "[$(date +%H:%M:%S)] $*" >&2; }
die() { echo "bench/flood.sh: $*" >&2; exit 1; }

while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || die "$1 needs a value"
  case $1 in
    --requests) requests=$2 ;;
    --clients) clients=$2 ;;
    --sessions) sessions=$2 ;;
    --agent-bytes) agent_bytes=$2 ;;
    --rows) rows=$2 ;;
    *) die "unknown option $1" ;;
  esac
  shift 2
done

source "$root/bench/tools.sh"
build_bench norvaly bench_load bench_make_db
load=$build/bench/bench_load

bench_name=flood
source "$root/bench/lib.sh"

mib() { awk "BEGIN { printf \"%.1f\", $1 / 1048576 }"; }
rss_bytes() { awk '/^VmRSS:/ { print $2 * 1024 }' "/proc/$1/status"; }
# Both logs the server writes beside the program.
log_bytes() {
  local total=0 f size
  for f in "$build/norvaly_session.log" "$build/norvaly.log"; do
    size=$(stat -c %s "$f" 2>/dev/null || echo 0)
    total=$((total + size))
  done
  echo "$total"
}

mkdir -p "$tmp/work/wwwroot/DB" "$tmp/work/wwwroot/files"
"$build/bench/bench_make_db" "$tmp/work/wwwroot/DB/BZ.DB" "$rows" >/dev/null

# A child that has ended and been waited for.
forget_pid() {
  local i kept=()
  for i in "${pids[@]}"; do [ "$i" = "$1" ] || kept+=("$i"); done
  pids=("${kept[@]}")
}

# One part: a fresh server, the ordinary sessions opened and searching, then
# REQUESTS of PATH from the flood's clients. Sets part_* figures.
run_part() { # NAME PATH
  local name=$1 path=$2 ordinary_out=$tmp/ordinary-$1.txt flood before_rss before_log
  rm -f "$tmp/ready" "$tmp/stop"
  start_server "$tmp/work"
  # What every server holds once (the cached list, the allocator's arenas)
  # goes into the "before".
  timeout 60 "$load" get --port "$server_port" --path "$path" --clients "$clients" --count 64 --seconds 30 >/dev/null
  timeout 60 "$load" get --port "$server_port" --path / --clients 2 --count 16 --seconds 30 >/dev/null
  timeout 900 "$load" ordinary --port "$server_port" --sessions "$sessions" --ready-file "$tmp/ready" \
    --stop-file "$tmp/stop" --seconds 840 --number "JB/T 4" >"$ordinary_out" &
  local ordinary_pid=$!
  pids+=("$ordinary_pid")
  for ((i = 0; i < 600; i++)); do
    [ -e "$tmp/ready" ] && break
    sleep 0.1
  done
  [ -e "$tmp/ready" ] || die "the ordinary sessions did not open"
  sleep 1
  before_rss=$(rss_bytes "$server_pid")
  before_log=$(log_bytes)
  say "$name: $requests x GET $path from $clients clients, $sessions ordinary sessions searching"
  flood=$(timeout 900 "$load" get --port "$server_port" --path "$path" --clients "$clients" --count "$requests" \
    --seconds 600 --agent-bytes "$agent_bytes") || true
  # Ordinary requests go on a moment after the flood, to see that they still work.
  sleep 2
  kill -0 "$server_pid" 2>/dev/null || { tail -20 "$tmp/work/server.out" >&2; die "the server died during the $name part"; }
  part_rss=$(($(rss_bytes "$server_pid") - before_rss))
  part_log=$(($(log_bytes) - before_log))
  touch "$tmp/stop"
  wait "$ordinary_pid" || true
  forget_pid "$ordinary_pid"
  stop_pid "$server_pid"
  local ordinary
  ordinary=$(cat "$ordinary_out")
  part_ok=$(field "$flood" requests)
  part_errors=$(field "$flood" errors)
  part_503=$(field "$flood" unavailable)
  part_rps=$(field "$flood" rps)
  part_ordinary=$(field "$ordinary" requests)
  part_ordinary=${part_ordinary:-0}
  local failed setup
  failed=$(field "$ordinary" failed) setup=$(field "$ordinary" setup_failures)
  # Sessions that could not even open count as failed requests.
  part_failed=$((${failed:-0} + ${setup:-$sessions}))
  part_ordinary_503=$(field "$ordinary" unavailable)
  say "$name: ${part_ok:-0} answered 200 at ${part_rps:-0}/s, ${part_errors:-?} not (${part_503:-0} of them 503);" \
    "RSS +$(mib "$part_rss") MiB, logs +$(mib "$part_log") MiB;" \
    "ordinary: $part_ordinary requests, $part_failed failed (${part_ordinary_503:-0} of them 503)," \
    "$(field "$ordinary" setup_failures) sessions could not open"
}

run_part static /iwbs/iwbs.css
static_rss=$part_rss static_log=$part_log static_failed=$part_failed static_ordinary=$part_ordinary
run_part flood /
verdict() { awk "BEGIN { print ($1 < $2 * 1048576) ? \"ok\" : \"OVER\" }"; }

echo
echo "flood: RSS +$(mib "$part_rss") MiB (static +$(mib "$static_rss") MiB; goal < $rss_goal_mib MiB:" \
  "$(verdict "$part_rss" "$rss_goal_mib")), log +$(mib "$part_log") MiB (static +$(mib "$static_log") MiB;" \
  "goal < $log_goal_mib MiB: $(verdict "$part_log" "$log_goal_mib")), ordinary sessions: $part_ordinary requests," \
  "$part_failed failed (goal 0: $([ "$part_failed" = 0 ] && echo ok || echo OVER))"
echo "flood: $requests x GET / without cookie (User-Agent $agent_bytes bytes, $clients keep-alive clients):" \
  "${part_ok:-0} answered 200, ${part_errors:-?} not, ${part_503:-0} of them 503; ordinary requests answered 503:" \
  "${part_ordinary_503:-0}; during the static part ordinary sessions made $static_ordinary requests," \
  "$static_failed failed"
