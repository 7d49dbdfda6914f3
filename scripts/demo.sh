#!/usr/bin/env bash
# Sets up the machine, builds the daemon and its check, and runs them.
#   scripts/demo.sh            the daemon against the simulated site (loggers,
#                              SMTP server, modem, power chip) with a short
#                              scripted timeline, then an account of every
#                              e-mail and SMS and the daemon's own output;
#                              about four minutes
#   scripts/demo.sh CONFIG     the daemon on CONFIG for real, until killed
# A checkout that cannot be written is built outside it, in
# $LW_DEMO_BUILD (default /tmp/loggerwatch-demo-<uid>).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >/dev/null
export PYTHONDONTWRITEBYTECODE=1
# The demo runs the two programs from the build tree: the packages and the
# cross builds of scripts/build.sh are not waited for.
if [ -w . ]; then
  echo "building ..."
  build=build
else
  build=${LW_DEMO_BUILD:-${TMPDIR:-/tmp}/loggerwatch-demo-$(id -u)}
  if ! mkdir -p "$build" 2>/dev/null || [ ! -w "$build" ]; then
    echo "The checkout $PWD cannot be written, and neither can $build: set LW_DEMO_BUILD to a directory that can." >&2
    exit 1
  fi
  echo "The checkout $PWD cannot be written: building in $build instead ..."
fi
# A build tree set up before (scripts/build.sh) keeps its settings; the
# checkout's own keeps its tests, for scripts/test.sh later.
opts=()
if [ ! -f "$build/CMakeCache.txt" ]; then
  opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  [ "$build" = build ] || opts+=(-DLOGGERWATCH_TESTS=OFF)
fi
cmake -S . -B "$build" "${opts[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target loggerwatch loggerwatch-check >/dev/null
if [ $# -ge 1 ]; then
  exec "$build/loggerwatch" "$1"
fi
echo "Demo: loggerwatch against a simulated site, inside a private sandbox."
exec tests/sandbox /usr/bin/python3 sim/simsite.py demo --binary "$build/loggerwatch" --limit 300
