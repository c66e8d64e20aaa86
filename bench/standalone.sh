# The start that the benchmark scripts which also run on their own share:
# the tree, the build folder, two passes, and --records, with which they
# print result lines for bench/run.sh's table instead of their own.
# Sourced as the script's first step, so its arguments are the script's.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${NORVALY_BENCH_BUILD:-$root/build-bench}
jobs=${JOBS:-2}
passes=(1 2)
records=0
[ "${1:-}" = --records ] && records=1

say() { echo "[$(date +%H:%M:%S)] $*" >&2; }
die() { echo "bench/$(basename "$0"): $*" >&2; exit 1; }

source "$root/bench/tools.sh"

# The rows made by record: as lines for bench/run.sh, or as a table.
print_results() {
  if [ "$records" = 1 ]; then
    printf '%s\n' "${results[@]}"
  else
    echo
    print_table "${results[@]}"
  fi
}
