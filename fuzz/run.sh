#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/, checks each against
# its saved reproducers (fuzz/regress/<target>/), then fuzzes it for
# FUZZ_SECONDS on a scratch copy of its seeds, so the committed corpus
# never changes. A failing run leaves its input in build-fuzz/run/<target>/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-2}
build=build-fuzz
targets=(fuzz_event fuzz_multipart fuzz_http_text fuzz_port_ini fuzz_markers fuzz_import)

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j"$jobs"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
common=(-rss_limit_mb=2048 -timeout=30)
rm -rf "$build/run"
passed=0 failed=0
for t in "${targets[@]}"; do
  work=$build/run/$t
  mkdir -p "$work/corpus"
  cp fuzz/corpus/"$t"/* "$work/corpus/"
  ok=1

  shopt -s nullglob
  saved=(fuzz/regress/"$t"/*)
  shopt -u nullglob
  for input in "${saved[@]}"; do
    # One at a time: libFuzzer stops at the first failing input.
    if ! "$build/$t" "${common[@]}" "$input" >"$work/regress.log" 2>&1; then
      echo "$t: saved reproducer $input fails:"
      grep -avE '^INFO:|^Running|^Executed' "$work/regress.log" | head -n 60
      ok=0
    fi
  done
  [ $ok -eq 1 ] && [ ${#saved[@]} -gt 0 ] && echo "$t: ${#saved[@]} saved reproducers pass"

  if "$build/$t" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/" "$work/corpus" >"$work/fuzz.log" 2>&1; then
    echo "$t: $(grep -aE '^Done [0-9]+ runs' "$work/fuzz.log" || echo 'done')"
  else
    echo "$t: FAILED after fuzzing ($work/fuzz.log):"
    tail -n 80 "$work/fuzz.log"
    ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null || true
    ok=0
  fi

  if [ $ok -eq 1 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
