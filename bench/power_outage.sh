#!/usr/bin/env bash
# Wall time of one power outage reported to 6 phone numbers: the power watch
# alone (tests/tools/power_watch, interval 1 s) against the fake i2cget and
# the modem emulator confirming each message 1 s after Ctrl-Z. Goal: every
# SMS out within 15 s of the poll that saw the outage. Prints the time from
# that poll to each "SMS sent succesfuly!" and the watch's own CPU per SMS
# (its i2cget runs not counted).
#
#   bench/power_outage.sh [BUILD_DIR]   (default: build; needs root for the sandbox)
#
# BUILD_DIR must hold a built tests/power_watch (cmake --build BUILD_DIR).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
watch="$build/tests/power_watch"
[ -x "$watch" ] || { echo "no $watch: build it first" >&2; exit 1; }

"$root/tests/sandbox" /usr/bin/python3 - "$root/sim" "$watch" <<'PY'
import json, os, subprocess, sys, time

sim, watch = sys.argv[1], sys.argv[2]
box = os.environ["LW_SANDBOX"]
numbers = ["+49151000000%02d" % i for i in range(1, 7)]
bin_dir = os.path.join(box, "bin")
os.mkdir(bin_dir)
os.symlink(os.path.join(sim, "i2cget"), os.path.join(bin_dir, "i2cget"))
state = os.path.join(box, "i2c-state")
with open(state, "w") as f:
    f.write("0x08\n0x00\n")  # present at the first poll, absent from the second on
log = os.path.join(box, "modem.log")
modem = subprocess.Popen(["/usr/bin/python3", os.path.join(sim, "modem.py"), "--link", "/dev/ttyO2", "--log", log,
                          "--confirm-delay", "1", "--lifetime", "120"], stdout=subprocess.PIPE, text=True)
if modem.stdout.readline().strip() != "READY":
    sys.exit("modem emulator did not start")
env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin", LW_I2C_STATE=state, LW_I2C_TRACE="1")
proc = subprocess.Popen([watch, "1"] + numbers, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
outage, sent = None, []
deadline = time.monotonic() + 90
while len(sent) < len(numbers) and time.monotonic() < deadline:
    line = proc.stdout.readline()
    if not line:
        break
    if line.startswith("i2cget: poll 1:"):
        outage = time.monotonic()
    elif line.strip() == "SMS sent succesfuly!" and outage is not None:
        sent.append(time.monotonic() - outage)
with open("/proc/%d/stat" % proc.pid) as f:
    fields = f.read().rsplit(")", 1)[1].split()
cpu_ms = (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")  # utime + stime
proc.terminate()
proc.wait(10)
modem.terminate()
modem.wait(10)
with open(log) as f:
    logged = [json.loads(l)["number"] for l in f if l.strip()]
print("outage to 6 numbers: sent=%d logged=%d wall=%.2f s (goal < 15 s)" %
      (len(sent), len(logged), sent[-1] if sent else float("nan")))
print("each SMS done at: " + " ".join("%.2f" % t for t in sent) + " s")
print("cpu of the watch: %.0f ms in all for %d SMS and the polls (counted in 10 ms ticks)" % (cpu_ms, len(sent)))
if sorted(logged) != sorted(numbers):
    sys.exit("the modem log does not hold each number once: %s" % logged)
PY
