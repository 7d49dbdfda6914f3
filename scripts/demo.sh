#!/usr/bin/env bash
# Sets up the machine, builds the daemon and runs it.
#   scripts/demo.sh            the daemon against the simulated site (loggers,
#                              SMTP server, modem, power chip) with a short
#                              scripted timeline, then an account of every
#                              e-mail and SMS; about four minutes
#   scripts/demo.sh CONFIG     the daemon on CONFIG for real, until killed
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >/dev/null
echo "building ..."
scripts/build.sh >/dev/null
if [ $# -ge 1 ]; then
  exec build/loggerwatch "$1"
fi
echo "Demo: loggerwatch against a simulated site, inside a private sandbox."
exec tests/sandbox /usr/bin/python3 sim/simsite.py demo --binary build/loggerwatch --limit 300
