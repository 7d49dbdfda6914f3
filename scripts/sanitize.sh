#!/usr/bin/env bash
# Builds the daemon and its tests with AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan/) and runs the unit and end-to-end tests; builds it with
# ThreadSanitizer (build-tsan/) and runs the whole-daemon scenarios. Any
# sanitizer report fails the run; reports are kept in <build>/sanitizer-reports.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
TSAN_TESTS=${LW_TSAN_TESTS:-'^site\.|^site_alarms\.|^kept_state\.|^outbox\.'}

run_variant() {  # <build dir> <sanitizers> <ctest args...>
  local dir=$1 san=$2; shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DLOGGERWATCH_WERROR=ON -DLOGGERWATCH_SANITIZE="$san" >/dev/null
  cmake --build "$dir" -j"$jobs"
  local reports="$PWD/$dir/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  local rc=0
  ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
  TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
    ctest --test-dir "$dir" -j"${LW_TEST_JOBS:-16}" --output-on-failure --timeout 900 "$@" || rc=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports in $reports:"
    for f in "$reports"/*; do echo "== $f"; head -60 "$f"; done
    rc=1
  fi
  return $rc
}

rc=0
run_variant build-asan address,undefined || rc=1
run_variant build-tsan thread -R "$TSAN_TESTS" || rc=1
exit $rc
