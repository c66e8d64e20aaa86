#!/usr/bin/env bash
# Near matches over 100,000 rows against the exact search of the same
# 1,000 keywords, in the same run, and the cost of making the folded forms
# (once per change of the data) against reading the snapshot itself.
#
#   bench/near.sh [--records]
# Builds what it needs in build-bench (or $NORVALY_BENCH_BUILD). With
# --records it prints result lines for bench/run.sh's table instead of its own.
source "$(dirname "${BASH_SOURCE[0]}")/standalone.sh" "$@"

build_bench bench_near bench_make_db
bench_name=near
source "$root/bench/lib.sh"

say "near matches vs exact search, 100,000 rows"
"$build/bench/bench_make_db" "$tmp/BZ.DB" 100000
for pass in "${passes[@]}"; do
  out=$(timeout 300 "$build/bench/bench_near" "$tmp/BZ.DB" 1000 5)
  while read -r line; do
    kind=$(field "$line" kind)
    if [ "$kind" = build ]; then
      record "near folded forms, once per data change" "$pass" "$(field "$line" folded_forms_ms) ms" \
        "$(field "$line" snapshot_ms) ms snapshot" "$(field "$line" ratio)" "-" "$(field "$line" rows) rows"
    else
      record "near vs exact, $kind" "$pass" "$(field "$line" near_ms) ms" "$(field "$line" exact_ms) ms exact" \
        "$(field "$line" ratio)" "<= 2" \
        "$(field "$line" keywords) keywords; found: exact $(field "$line" exact_found), near $(field "$line" near_found)"
    fi
  done <<<"$out"
done

print_results
