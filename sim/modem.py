#!/usr/bin/python3
"""GSM modem emulator on a pseudo-terminal, speaking text-mode AT commands.

    /usr/bin/python3 sim/modem.py --link /dev/ttyO2 --log FILE
        [--mode ok|silent|cmgf-error|cms-error|late|hangup|no-prompt|no-network|sim-pin]
        [--confirm-delay SECONDS] [--unsolicited] [--refuse-first N]
        [--cmgf-reply HEX] [--control FILE] [--dials FILE] [--lifetime SECONDS]

Creates a pty, points --link at its slave (an existing link is replaced) and,
once ready, prints the single line READY on stdout. It then answers as a modem
in 3GPP TS 27.005 text mode does: it echoes what it receives, answers AT,
ATE0/ATE1 and AT+CMGF=0/1 with OK, AT+CMGS="number" in text mode with the
prompt "> ", takes the text until Ctrl-Z (ESC abandons it), and after the
confirmation delay (--confirm-delay, 0.5 to 180 s, default 1 s: the network
takes a moment) answers "+CMGS: <ref>" and OK. Anything else gets ERROR.

Like many modems in text mode, it refuses a text of more than 160 characters
with "+CMS ERROR: 305" (invalid text mode parameter) and sends nothing, so an
over-long text never reaches the log, cut or whole.

With --unsolicited it sends unsolicited result codes between its answers, as
a modem on a live network does: one of RING, +CMTI: "SM",<n> and +CREG: 1
before every answer (half-way through its delay) and after every answer to a
message. --refuse-first N refuses the first N messages with
"+CMS ERROR: 331" (no network service), then accepts as usual. --cmgf-reply
HEX makes the answer to AT+CMGF those bytes (given in hexadecimal), so a test
can send a hostile reply: line feeds, escape codes, forged result lines.

Each accepted message is appended to --log as one JSON object per line:
    {"time": <unix float>, "number": "...", "text": "..."}
With --dials FILE every command that starts with AT+CMGS, whatever follows
and whether or not a message comes of it, is appended there the same way:
    {"time": <unix float>, "command": "AT+CMGS=..."}

Modes:
    ok          answers as above
    silent      nothing connected: no echo, no answer
    cmgf-error  ERROR to AT+CMGF
    cms-error   "+CMS ERROR: 500" instead of sending the message
    late        echoes at once, but every answer comes after 6 s
    hangup      as ok, but on AT+CMGS the emulator closes its pty (the
                daemon's open port loses its far end in the middle of the
                dialogue), removes the link and, about 2 s later, comes back
                on a new pty at the same link; prints HANGUP and BACK
    no-prompt   as ok, but AT+CMGS gets no answer at all (echo only)
    no-network  as ok, but AT+CREG? says not registered (+CREG: 0,0), as a
                modem without SIM or network does
    sim-pin     the SIM asks for its PIN (after a modem reset): AT+CPIN?
                says "+CPIN: SIM PIN", every message gets "+CMS ERROR: 311"

AT+CSQ answers "+CSQ: 21,99" (good signal), AT+CREG? "+CREG: 0,1"
(registered, home network) in every mode but silent and no-network, and
AT+CPIN? "+CPIN: READY" in every mode but silent and sim-pin.

--control FILE holds words separated by white space: a mode word, and
optionally confirm=<seconds> and unsolicited. It is reread before each command
and before each message is taken, so a test or a demo can switch while the
emulator runs. A missing file, or one without a mode word, keeps the current
mode; a file without confirm= or unsolicited falls back to the option's
setting. The emulator keeps a slave descriptor of its
own, so the daemon may open and close the port as often as it likes. It ends
on SIGTERM or SIGINT, or after --lifetime seconds (default 3600), and removes
its link.
"""
import argparse
import errno
import json
import os
import select
import signal
import sys
import termios
import time
import tty

MODES = ("ok", "silent", "cmgf-error", "cms-error", "late", "hangup", "no-prompt", "no-network", "sim-pin")
SUB = 0x1A
ESC = 0x1B
BACKSPACE = 0x08
LATE_DELAY = 6.0   # beyond the daemon's 5 s reply window
SEND_DELAY = 1.0   # a network send takes a moment (default of --confirm-delay)
CONFIRM_RANGE = (0.5, 180.0)
MAX_TEXT = 160     # characters of one text-mode SMS
UNSOLICITED = (b"\r\nRING\r\n", b'\r\n+CMTI: "SM",%d\r\n', b"\r\n+CREG: 1\r\n")
ANSWER_DELAY = 0.05
MAX_LINE = 4096    # a line or text longer than this is cut, as a modem's buffer would
HANGUP_PAUSE = 2.0  # how long the port is gone after a hang-up


class Modem:
    def __init__(self, master, log_path, mode, control_path, confirm_delay=SEND_DELAY, unsolicited=False,
                 refuse_first=0, cmgf_reply=None, dials_path=None):
        self.master = master
        self.dials_path = dials_path
        self.cmgf_reply = cmgf_reply
        self.log_path = log_path
        self.mode = mode
        self.control_path = control_path
        self.default_confirm = self.confirm_delay = confirm_delay
        self.default_unsolicited = self.unsolicited = unsolicited
        self.refuse_left = refuse_first
        self.urc_count = 0
        self.echo = True
        self.text_mode = False
        self.in_text = False
        self.number = ""
        self.line = bytearray()
        self.text = bytearray()
        self.ref = 0
        self.pending = []  # (due monotonic time, bytes), kept in order
        self.hangup_due = False

    def reset(self, master):
        """A new line after a hang-up: nothing of the old dialogue survives."""
        self.master = master
        self.echo = True
        self.text_mode = False
        self.in_text = False
        self.line = bytearray()
        self.text = bytearray()
        self.pending = []
        self.hangup_due = False

    def reread_mode(self):
        if not self.control_path:
            return
        try:
            with open(self.control_path) as f:
                words = f.read().split()
        except OSError:
            return
        self.confirm_delay = self.default_confirm
        self.unsolicited = self.default_unsolicited
        for word in words:
            if word in MODES:
                self.mode = word
            elif word == "unsolicited":
                self.unsolicited = True
            elif word.startswith("confirm="):
                try:
                    self.confirm_delay = confirm_seconds(word[len("confirm="):])
                except ValueError as e:
                    sys.stderr.write("modem.py: %s: %s\n" % (self.control_path, e))

    def send_now(self, data):
        if self.mode == "silent" or not data:
            return
        try:
            os.write(self.master, data)
        except OSError as e:
            # A full input queue on the daemon's side loses bytes, as a line would.
            if e.errno not in (errno.EAGAIN, errno.EIO):
                raise

    def answer(self, data, delay=ANSWER_DELAY, urc_after=False):
        if self.mode == "silent":
            return
        if self.mode == "late":
            delay = max(delay, LATE_DELAY)
        if self.unsolicited:
            self.queue(delay / 2, self.next_urc())
        self.queue(delay, data)
        if self.unsolicited and urc_after:
            self.queue(delay + ANSWER_DELAY, self.next_urc())

    def queue(self, delay, data):
        due = time.monotonic() + delay
        if self.pending and self.pending[-1][0] > due:
            due = self.pending[-1][0]  # answers never overtake each other
        self.pending.append((due, data))

    def next_urc(self):
        self.urc_count += 1
        urc = UNSOLICITED[self.urc_count % len(UNSOLICITED)]
        return urc % self.urc_count if b"%d" in urc else urc

    def flush_due(self):
        now = time.monotonic()
        while self.pending and self.pending[0][0] <= now:
            self.send_now(self.pending.pop(0)[1])

    def next_due(self):
        return self.pending[0][0] if self.pending else None

    def feed(self, data):
        for byte in data:
            if self.hangup_due:
                return
            if self.in_text:
                self.feed_text(byte)
            else:
                self.feed_command(byte)

    def feed_command(self, byte):
        if byte == ESC or byte == ord("\n"):
            return  # nothing to abandon; the line feed after a CR is ignored
        if self.echo:
            self.send_now(bytes([byte]))
        if byte == BACKSPACE:
            del self.line[-1:]
            return
        if byte != ord("\r"):
            if len(self.line) < MAX_LINE:
                self.line.append(byte)
            return
        line = self.line.decode("latin-1").strip()
        self.line = bytearray()
        if line:
            self.reread_mode()
            self.command(line)

    def command(self, line):
        upper = line.upper()
        if self.dials_path and upper.startswith("AT+CMGS"):
            with open(self.dials_path, "a") as f:
                f.write(json.dumps({"time": time.time(), "command": line}) + "\n")
        if not upper.startswith("AT"):
            self.answer(b"\r\nERROR\r\n")
        elif upper == "AT":
            self.answer(b"\r\nOK\r\n")
        elif upper in ("ATE0", "ATE1"):
            self.echo = upper == "ATE1"
            self.answer(b"\r\nOK\r\n")
        elif upper.startswith("AT+CMGF"):
            if self.cmgf_reply is not None:
                self.answer(self.cmgf_reply)
            elif self.mode == "cmgf-error":
                self.answer(b"\r\nERROR\r\n")
            elif upper == "AT+CMGF?":
                self.answer(b"\r\n+CMGF: %d\r\n\r\nOK\r\n" % int(self.text_mode))
            elif upper in ("AT+CMGF=0", "AT+CMGF=1"):
                self.text_mode = upper == "AT+CMGF=1"
                self.answer(b"\r\nOK\r\n")
            else:
                self.answer(b"\r\nERROR\r\n")
        elif upper == "AT+CSQ":
            self.answer(b"\r\n+CSQ: 21,99\r\n\r\nOK\r\n")
        elif upper == "AT+CPIN?":
            self.answer(b"\r\n+CPIN: %s\r\n\r\nOK\r\n" % (b"SIM PIN" if self.mode == "sim-pin" else b"READY"))
        elif upper == "AT+CREG?":
            self.answer(b"\r\n+CREG: 0,%d\r\n\r\nOK\r\n" % (0 if self.mode == "no-network" else 1))
        elif upper.startswith('AT+CMGS="') and line.endswith('"') and len(line) > 10:
            if not self.text_mode:
                self.answer(b"\r\nERROR\r\n")
                return
            if self.mode == "hangup":
                self.hangup_due = True
                return
            if self.mode == "no-prompt":
                return
            self.number = line[9:-1]
            self.text = bytearray()
            self.in_text = True
            self.answer(b"\r\n> ")
        else:
            self.answer(b"\r\nERROR\r\n")

    def feed_text(self, byte):
        if byte == ESC:
            self.in_text = False
            return
        if byte == SUB:
            self.in_text = False
            self.reread_mode()
            self.submit()
            return
        if byte == ord("\r"):
            # A carriage return inside the text gives a new prompt.
            self.send_now(b"\r\n> ")
        elif self.echo:
            self.send_now(bytes([byte]))
        if len(self.text) < MAX_LINE:
            self.text.append(byte)

    def submit(self):
        if self.mode == "silent":
            return
        if self.mode == "cms-error":
            self.answer(b"\r\n+CMS ERROR: 500\r\n", self.confirm_delay, urc_after=True)
            return
        if self.mode == "sim-pin":
            self.answer(b"\r\n+CMS ERROR: 311\r\n", ANSWER_DELAY, urc_after=True)
            return
        if len(self.text) > MAX_TEXT:
            self.answer(b"\r\n+CMS ERROR: 305\r\n", ANSWER_DELAY, urc_after=True)
            return
        if self.refuse_left > 0:
            self.refuse_left -= 1
            self.answer(b"\r\n+CMS ERROR: 331\r\n", ANSWER_DELAY, urc_after=True)
            return
        self.ref = self.ref % 255 + 1
        record = {"time": time.time(), "number": self.number,
                  "text": self.text.decode("utf-8", "backslashreplace")}
        with open(self.log_path, "a") as f:
            f.write(json.dumps(record) + "\n")
        self.answer(b"\r\n+CMGS: %d\r\n\r\nOK\r\n" % self.ref, self.confirm_delay, urc_after=True)


def confirm_seconds(text):
    seconds = float(text)
    if not CONFIRM_RANGE[0] <= seconds <= CONFIRM_RANGE[1]:
        raise ValueError("confirmation delay %s s is outside %g to %g s" % ((text,) + CONFIRM_RANGE))
    return seconds


def confirm_arg(text):
    try:
        return confirm_seconds(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def place_link(link, target):
    if os.path.islink(link):
        os.unlink(link)
    elif os.path.exists(link):
        raise SystemExit("modem.py: %s exists and is not a symbolic link" % link)
    os.symlink(target, link)


def open_line(link):
    """A new pty, raw at 19200, with link pointing at its slave."""
    master, slave = os.openpty()
    # Raw from the start: the slave's default echo would send the emulator's
    # answers straight back to it before the daemon sets the line up.
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    attrs[4] = attrs[5] = termios.B19200
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    os.set_blocking(master, False)
    slave_path = os.ttyname(slave)
    place_link(link, slave_path)
    return master, slave, slave_path


def remove_link(link, slave_path):
    try:
        if os.path.islink(link) and os.readlink(link) == slave_path:
            os.unlink(link)
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser(description="GSM modem emulator on a pty")
    parser.add_argument("--link", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--mode", choices=MODES, default="ok")
    parser.add_argument("--confirm-delay", type=confirm_arg, default=SEND_DELAY)
    parser.add_argument("--unsolicited", action="store_true")
    parser.add_argument("--refuse-first", type=int, default=0)
    parser.add_argument("--cmgf-reply", type=bytes.fromhex, default=None)
    parser.add_argument("--control")
    parser.add_argument("--dials")
    parser.add_argument("--lifetime", type=float, default=3600.0)
    args = parser.parse_args()

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))

    master, slave, slave_path = open_line(args.link)

    modem = Modem(master, args.log, args.mode, args.control, args.confirm_delay, args.unsolicited,
                  args.refuse_first, args.cmgf_reply, args.dials)
    modem.reread_mode()
    sys.stdout.write("READY\n")
    sys.stdout.flush()

    end = time.monotonic() + args.lifetime
    try:
        while not stop and time.monotonic() < end:
            due = modem.next_due()
            wait = end - time.monotonic()
            if due is not None:
                wait = min(wait, due - time.monotonic())
            try:
                readable, _, _ = select.select([master], [], [], max(0.0, min(wait, 1.0)))
            except InterruptedError:
                continue
            if readable:
                try:
                    data = os.read(master, 4096)
                except OSError as e:
                    if e.errno not in (errno.EAGAIN, errno.EIO):
                        raise
                    # No slave open (cannot happen while we hold one): wait a little.
                    time.sleep(0.05)
                    data = b""
                if data:
                    # Before the command's echo, so a switch to silent is total.
                    modem.reread_mode()
                    if modem.mode != "silent":
                        modem.feed(data)
            if modem.hangup_due:
                remove_link(args.link, slave_path)
                os.close(slave)
                os.close(master)
                print("HANGUP", flush=True)
                back = time.monotonic() + HANGUP_PAUSE
                while not stop and time.monotonic() < back:
                    time.sleep(0.1)
                master, slave, slave_path = open_line(args.link)
                modem.reset(master)
                print("BACK", flush=True)
                continue
            modem.flush_due()
    finally:
        remove_link(args.link, slave_path)
        os.close(slave)
        os.close(master)


if __name__ == "__main__":
    main()
