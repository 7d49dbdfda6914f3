#!/usr/bin/env bash
# Processor time and wall time of whole SMS dialogues against the modem
# emulator: one that gets through, the emulator confirming 1 s after Ctrl-Z
# (goal: under 2 s in all, under 5 ms of CPU), and one to a silent modem.
# Prints user + sys CPU of the sending process beside the wall time.
#
#   bench/sms_cpu.sh [BUILD_DIR]     (default: build; needs root for the sandbox)
#
# BUILD_DIR must hold a built liblw_core.a (cmake --build BUILD_DIR).
# With BASELINE=1 it also runs the answered dialogue on a build of the serial
# port whose waits never sleep (poll() compiled out, so reads spin on the
# non-blocking port), for comparison.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out="$build/bench-sms"
mkdir -p "$out"

cat > "$out/sms_send_once.cpp" <<'CPP'
// Sends one SMS and prints the processor time the dialogue took.
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <iostream>

#include "SmsHandler.h"

static double ms(const struct timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

int main(int argc, char** argv)
{
    const char* label = argc > 1 ? argv[1] : "?";
    struct rusage before, after;
    struct timeval start, end;
    Sms sms("+41791234567", "Power supply went out!");
    getrusage(RUSAGE_SELF, &before);
    gettimeofday(&start, nullptr);
    bool sent = sms.send();
    gettimeofday(&end, nullptr);
    getrusage(RUSAGE_SELF, &after);
    double user = ms(after.ru_utime) - ms(before.ru_utime);
    double sys = ms(after.ru_stime) - ms(before.ru_stime);
    std::cout.flush();
    std::printf("%-8s sent=%d wall=%.2f s cpu=%.2f ms (user %.2f ms, sys %.2f ms)\n", label, sent ? 1 : 0,
                (ms(end) - ms(start)) / 1e3, user + sys, user, sys);
    return 0;
}
CPP
# shellcheck disable=SC2046
g++ -std=c++17 -O2 -I"$root/src" "$out/sms_send_once.cpp" "$build/liblw_core.a" \
  $(pkg-config --libs libssh libcurl openssl libsystemd) -liniparser -pthread -o "$out/sms_send_once"
if [ "${BASELINE:-0}" = 1 ]; then
  printf '#include <poll.h>\n#define poll(fds, n, ms) 0\n' > "$out/no_poll.h"
  g++ -std=c++17 -O2 -I"$root/src" -include "$out/no_poll.h" "$out/sms_send_once.cpp" \
    "$root/src/SmsHandler.cpp" "$root/src/Serialib.cpp" -pthread -o "$out/sms_send_spin"
fi

# Inside the sandbox: /dev/ttyO2 is ours, and the emulator dies with it.
"$root/tests/sandbox" bash -c '
  set -eu
  sim=$1; driver=$2; spin=$3
  runs="ok silent"
  if [ -x "$spin" ]; then runs="$runs spin"; fi
  for run in $runs; do
    mode=$run; prog=$driver
    if [ "$run" = spin ]; then mode=ok; prog=$spin; fi
    ready="$LW_SANDBOX/ready-$mode"
    /usr/bin/python3 "$sim/modem.py" --link /dev/ttyO2 --log "$LW_SANDBOX/log-$mode" \
      --mode "$mode" --confirm-delay 1 --lifetime 120 > "$ready" &
    modem=$!
    for _ in $(seq 100); do grep -q READY "$ready" && break; sleep 0.1; done
    grep -q READY "$ready" || { echo "modem emulator did not start" >&2; exit 1; }
    "$prog" "$run" | grep -E "^$run "
    kill "$modem"; wait "$modem" || true
  done
' bench "$root/sim" "$out/sms_send_once" \
  "$( [ "${BASELINE:-0}" = 1 ] && echo "$out/sms_send_spin" || echo none)"
