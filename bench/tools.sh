# Functions the benchmark scripts share, with nothing run on sourcing.
# Expect $build, $jobs, say() and die().

# The server and the named programs, built in $build; the compiler's words
# only when it fails.
build_bench() { # TARGET...
  say "building in $build"
  local log
  log=$(mktemp)
  if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNORVALY_BENCH=ON -DNORVALY_TESTS=OFF &&
         cmake --build "$build" -j"$jobs" --target "$@"; } >"$log" 2>&1; then
    tail -40 "$log" >&2
    rm -f "$log"
    die "build failed"
  fi
  rm -f "$log"
}

# The value of NAME=value in a line of figures.
field() { sed -nE "s/(^|.* )$2=([^ ]*).*/\2/p" <<<"$1"; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }

results=()
record() { # NAME PASS FIGURE ANCHOR RATIO TARGET NOTE
  results+=("$(printf '%s|%s|%s|%s|%s|%s|%s' "$@")")
  say "$1, pass $2: $3 vs $4 -> $5 (target $6) $7"
}

# Rows made by record, as a table with aligned columns.
print_table() { # ROW...
  printf '%s\n' "benchmark|pass|figure|anchor|ratio|target|notes" "$@" |
    awk -F'|' '{ for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } n = NF }
               END { for (r = 1; r <= NR; r++) { line = ""
                       for (i = 1; i <= n; i++) line = line sprintf("%-" w[i] + 2 "s", cell[r, i])
                       sub(/ +$/, "", line); print line } }'
}
