#!/usr/bin/env bash
# Soak: 200 sessions of visitors, users and editors on one server at once,
# then a check that every acknowledged save, addition and upload is in the
# database and the upload folder. Loopback only; bounded in time.
#
#   bench/soak.sh [--seconds S] [--warmup S] [--sessions N] [--threads N] [--rows N]
#                 [--session-timeout S]
#
# --session-timeout passes the server's own option, so that sessions the
# visitors leave behind end during the run (the default keeps them 30
# minutes, and memory then grows with every new visitor). Builds in
# build-bench (or $NORVALY_BENCH_BUILD), as bench/run.sh does. Exits
# non-zero when the check fails or the server did not last.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${NORVALY_BENCH_BUILD:-$root/build-bench}
jobs=${JOBS:-2}
seconds=60 warmup=10 sessions=200 threads=24 rows=10000 session_timeout=
editors=8 users=4

say() { echo "[$(date +%H:%M:%S)] $*" >&2; }
die() { echo "bench/soak.sh: $*" >&2; exit 1; }

while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || die "$1 needs a value"
  case $1 in
    --seconds) seconds=$2 ;;
    --warmup) warmup=$2 ;;
    --sessions) sessions=$2 ;;
    --threads) threads=$2 ;;
    --rows) rows=$2 ;;
    --session-timeout) session_timeout=$2 ;;
    *) die "unknown option $1" ;;
  esac
  shift 2
done

source "$root/bench/tools.sh"
build_bench norvaly bench_make_db bench_soak
soak=$build/bench/bench_soak

tmp=$(mktemp -d /tmp/norvaly-soak.XXXXXX)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || stop_server
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# TERM, then KILL after 30 s; only our own child, once. Sets
# server_status (137 when it had to be killed).
stop_server() {
  local pid=$server_pid i
  server_pid=
  server_status=0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || server_status=$?
}

work=$tmp/work
mkdir -p "$work/wwwroot/DB" "$work/wwwroot/files"
db=$work/wwwroot/DB/BZ.DB
say "making a database of $rows rows, $editors editors and $users users"
"$build/bench/bench_make_db" "$db" "$rows"
"$soak" prepare --db "$db" --keys "$tmp/keys.txt" --editors $editors --users $users >&2

# The server logs beside the program; only what this run adds is shown.
log=$build/norvaly.log
log_before=$(stat -c %s "$log" 2>/dev/null || echo 0)

# Every simulated visitor comes from this one address, and not all of them
# send an event, which a browser's page would do once loaded.
args=(--port 0 --no-console --max-sessions 1000000 --max-sessions-per-address 1000000)
idle=()
if [ -n "$session_timeout" ]; then
  args+=(--session-timeout "$session_timeout" --sweep-interval 1)
  # Long enough for every session to end, to see what memory stays.
  idle=(--idle $((${session_timeout%.*} + 5)))
fi
out=$tmp/server.out
: >"$out"
(cd "$work" && exec "$build/norvaly" "${args[@]}") >"$out" 2>&1 &
server_pid=$!
port=
for ((i = 0; i < 100; i++)); do
  port=$(sed -n 's/^HTTP server listening on port \([0-9][0-9]*\)$/\1/p' "$out")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { cat "$out" >&2; die "the server did not start"; }
say "server $server_pid on port $port${session_timeout:+, session time-out $session_timeout s}; $sessions sessions for $seconds s"

status=0
timeout $((seconds + 840)) "$soak" run --port "$port" --pid "$server_pid" --keys "$tmp/keys.txt" \
  --ledger "$tmp/ledger.txt" --sessions "$sessions" --threads "$threads" --seconds "$seconds" \
  --warmup "$warmup" --editors $editors --users $users "${idle[@]}" || status=$?
[ $status = 0 ] || say "the harness ended with status $status"

alive=1
kill -0 "$server_pid" 2>/dev/null || alive=0
t0=$(date +%s.%N)
stop_server
exit_status=$server_status
t1=$(date +%s.%N)
echo
if [ $alive = 0 ]; then
  echo "SERVER DIED during the run (exit status $exit_status); its output:"
  tail -20 "$out"
  status=1
else
  echo "server stopped in $(awk "BEGIN { printf \"%.1f\", $t1 - $t0 }") s, exit status $exit_status"
  [ "$exit_status" = 0 ] || status=1
fi
log_after=$(stat -c %s "$log" 2>/dev/null || echo 0)
if [ "$log_after" -gt "$log_before" ]; then
  echo "the server's error log grew by $((log_after - log_before)) bytes; the last lines:"
  tail -c +$((log_before + 1)) "$log" | tail -5
fi

echo
say "checking what was acknowledged"
"$soak" verify --db "$db" --files "$work/wwwroot/files" --ledger "$tmp/ledger.txt" || status=1
exit $status
