#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
# Most tests wait on the daemon's long timings, not on the processor, so run
# many at once even on a small machine.
ctest --test-dir build -j"${LW_TEST_JOBS:-16}" --output-on-failure --timeout 900
# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# whole-daemon scenarios under ThreadSanitizer.
scripts/sanitize.sh
# Every parser of outside text under libFuzzer, a short fixed time each.
scripts/fuzz.sh
