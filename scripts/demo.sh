#!/usr/bin/env bash
# Sets up the machine, builds the daemon and runs it.
#   scripts/demo.sh            runs the daemon on the example configuration
#                              inside the test sandbox for a short while
#   scripts/demo.sh CONFIG     runs the daemon on CONFIG for real, until killed
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >/dev/null
scripts/build.sh >/dev/null
if [ $# -ge 1 ]; then
  exec build/loggerwatch "$1"
fi
echo "Running loggerwatch on etc/loggerwatch.ini for 30 s (its loggers do not exist, so it reports them unreachable):"
tests/sandbox timeout --preserve-status 30 build/loggerwatch etc/loggerwatch.ini || true
