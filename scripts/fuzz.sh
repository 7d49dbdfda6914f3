#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, and runs each for a fixed time
# from a copy of its seed corpus (fuzz/corpus/<target>), half the processors
# at a time. Any crash, leak, time-out or broken invariant fails the run; its
# log and the input that did it are kept in build-fuzz/fuzz-runs/<target>/.
#   LW_FUZZ_SECONDS  seconds per target (default 20)
#   LW_FUZZ_TARGETS  the targets to run, blank-separated (default: all)
#   LW_FUZZ_JOBS     targets at a time (default: half the processors)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${LW_FUZZ_SECONDS:-20}
jobs=${LW_FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -ge 1 ] || jobs=1
dir=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOGGERWATCH_WERROR=ON \
  -DLOGGERWATCH_TESTS=OFF -DLOGGERWATCH_FUZZ=ON -DLOGGERWATCH_SANITIZE=address,undefined >/dev/null
cmake --build "$dir" -j"$(nproc)" --target fuzz_targets

targets=${LW_FUZZ_TARGETS:-$(cd fuzz/corpus && ls)}
runs="$PWD/$dir/fuzz-runs"
rm -rf "$runs" && mkdir -p "$runs"

run_one() {  # <target>: its verdict in runs/<target>/rc
  local t=$1 out="$runs/$1"
  mkdir -p "$out/corpus" "$out/artifacts"
  # A copy: new inputs go there, the tree's seeds stay as they are.
  cp fuzz/corpus/"$t"/* "$out/corpus/"
  local rc=0
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$out/corpus" >"$out/log" 2>&1 </dev/null || rc=$?
  echo "$rc" >"$out/rc"
}

pids=()
for t in $targets; do
  [ -x "$dir/fuzz/fuzz_$t" ] || { echo "no fuzz target $t" >&2; exit 1; }
  # Bounded: at most $jobs running; wait for the oldest before the next.
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || true
    pids=("${pids[@]:1}")
  fi
  run_one "$t" &
  pids+=("$!")
done
for p in "${pids[@]}"; do wait "$p" || true; done

failed=0
for t in $targets; do
  rc=$(cat "$runs/$t/rc" 2>/dev/null || echo missing)
  runsDone=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$runs/$t/log" | grep -o '[0-9]*$' || true)
  if [ "$rc" = 0 ] && ! compgen -G "$runs/$t/artifacts/*" >/dev/null; then
    echo "fuzz $t: ok (${runsDone:-?} inputs in ${seconds} s)"
  else
    failed=$((failed + 1))
    echo "fuzz $t: FAILED (exit $rc); log and input in $runs/$t"
    grep -E 'ERROR|invariant broken|SUMMARY|runtime error|Test unit written' "$runs/$t/log" | head -20 || true
  fi
done
total=$(echo $targets | wc -w)
echo "fuzz: $((total - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
