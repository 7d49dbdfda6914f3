"""SMTP test server on loopback: AUTH PLAIN/LOGIN, STARTTLS or implicit TLS.

    /usr/bin/python3 sim/smtp_server.py --host 127.0.0.1 --port N
        --cert CERT --key KEY --user U --password P --mailbox DIR
        [--tls starttls|implicit|none] [--mode ok|refuse-login|silent]
        [--control FILE] [--auth any|PLAIN|LOGIN] [--events FILE]
        [--hostname smtp.test] [--greeting-delay SECONDS]
        [--reject-rcpt ADDRESS ...]

--tls      starttls (default): plain greeting, STARTTLS required before AUTH
           and mail (smtp:// URLs); implicit: TLS from the first byte
           (smtps:// URLs); none: no TLS offered, AUTH offered in clear, so a
           client that sends credentials without TLS shows up in the events.
--mode     ok (default): logins with U/P succeed, messages are stored;
           refuse-login: every login is refused (535);
           silent: connections are accepted (and TLS handshaken under
           implicit) but never answered.
--control  a file holding one mode word; reread before each connection, so
           a test or a demo can switch the mode at run time. Missing or
           unreadable: --mode applies.
--auth     offer both mechanisms (any, default) or only one.
--events   append one JSON object per line for each connection, login,
           MAIL, RCPT and stored message (never the password).
--greeting-delay  wait this long (at most GREETING_DELAY_MAX s) after a
           connection (and its TLS handshake under implicit) before the 220
           greeting, as a slow server or proxy does.
--reject-rcpt  refuse RCPT TO for this address with Postfix's words:
           "550 5.1.1 <ADDRESS>: Recipient address rejected: User unknown";
           may be given more than once.

Prints "READY" on stdout once it listens. Each received message is stored in
DIR as one JSON file {"time", "mail_from", "rcpt_tos", "data"} with the raw
message text, written under a temporary name and renamed to NNN.json, so a
reader never sees half a file. Ends on SIGTERM or SIGINT. Built on Debian's
python3-aiosmtpd.
"""
import argparse
import asyncio
import itertools
import json
import logging
import os
import signal
import ssl
import sys
import time
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

MODES = ("ok", "refuse-login", "silent")
# A silent connection is dropped after this long, so nothing waits for ever.
SILENT_HOLD_S = 600
GREETING_DELAY_MAX = 300


class Recorder:
    """Mailbox and event log."""

    def __init__(self, mailbox, events):
        self.mailbox = mailbox
        self.events = events
        self.counter = itertools.count(1)
        os.makedirs(mailbox, exist_ok=True)

    def event(self, **fields):
        if not self.events:
            return
        fields["time"] = time.time()
        with open(self.events, "a") as f:
            f.write(json.dumps(fields) + "\n")

    def store(self, envelope):
        n = next(self.counter)
        record = {
            "time": time.time(),
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "data": envelope.content.decode("utf-8", "replace"),
        }
        name = "%d-%06d.json" % (os.getpid(), n)
        tmp = os.path.join(self.mailbox, "." + name + ".tmp")
        with open(tmp, "w") as f:
            json.dump(record, f)
        os.rename(tmp, os.path.join(self.mailbox, name))
        return name


class Handler:
    def __init__(self, recorder, rejected=()):
        self.rec = recorder
        self.rejected = set(rejected)

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.rec.event(event="mail", address=address)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.rec.event(event="rcpt", address=address, refused=address in self.rejected)
        if address in self.rejected:
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        name = self.rec.store(envelope)
        self.rec.event(event="data", file=name, size=len(envelope.content))
        return "250 Message accepted for delivery"


class Authenticator:
    def __init__(self, user, password, refuse, recorder):
        self.user = user.encode()
        self.password = password.encode()
        self.refuse = refuse
        self.rec = recorder

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = False
        login = ""
        if isinstance(auth_data, LoginPassword):
            login = auth_data.login.decode("utf-8", "replace")
            ok = (not self.refuse and auth_data.login == self.user and auth_data.password == self.password)
        # STARTTLS sets session.ssl; under implicit TLS only the transport knows.
        tls = session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None
        self.rec.event(event="auth", mechanism=mechanism, login=login, ok=ok, tls=tls)
        # handled=False lets aiosmtpd answer a refusal with its own 535.
        return AuthResult(success=ok, handled=ok)


class Silent(asyncio.Protocol):
    """Accepts and says nothing; drops the connection after SILENT_HOLD_S."""

    def connection_made(self, transport):
        self.timer = asyncio.get_running_loop().call_later(SILENT_HOLD_S, transport.close)

    def data_received(self, data):
        pass

    def connection_lost(self, exc):
        self.timer.cancel()


class SlowGreeting(SMTP):
    """Greets only after a pause, like a server busy with DNS checks or a
    proxy in front of it."""

    def __init__(self, *args, greeting_delay=0.0, **kwargs):
        super().__init__(*args, **kwargs)
        self.greeting_delay = min(greeting_delay, GREETING_DELAY_MAX)

    async def _handle_client(self):
        await asyncio.sleep(self.greeting_delay)
        await super()._handle_client()


def read_mode(control, default):
    if not control:
        return default
    try:
        with open(control) as f:
            word = f.read().strip()
    except OSError:
        return default
    if word in MODES:
        return word
    print("smtp_server: unknown mode %r in %s, using %s" % (word, control, default), file=sys.stderr)
    return default


def tls_context(cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


async def serve(a):
    rec = Recorder(a.mailbox, a.events)
    handler = Handler(rec, a.reject_rcpt)
    ctx = tls_context(a.cert, a.key) if a.tls != "none" else None
    exclude = [m for m in ("PLAIN", "LOGIN") if a.auth not in ("any", m)]

    def factory():
        mode = read_mode(a.control, a.mode)
        rec.event(event="connect", mode=mode)
        if mode == "silent":
            return Silent()
        return SlowGreeting(handler,
                            greeting_delay=a.greeting_delay,
                            hostname=a.hostname,
                            tls_context=ctx if a.tls == "starttls" else None,
                            require_starttls=a.tls == "starttls",
                            # Implicit TLS is already encrypted; "none" offers AUTH in
                            # clear on purpose, to catch a client that would use it.
                            auth_require_tls=a.tls == "starttls",
                            auth_required=True,
                            auth_exclude_mechanism=exclude,
                            authenticator=Authenticator(a.user, a.password, mode == "refuse-login", rec))

    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, a.host, a.port, ssl=ctx if a.tls == "implicit" else None,
                                      reuse_address=True)
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    print("READY", flush=True)
    await stop
    server.close()
    await server.wait_closed()


def main(argv=None):
    ap = argparse.ArgumentParser(description="SMTP test server (aiosmtpd) on loopback.")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--mailbox", required=True)
    ap.add_argument("--tls", choices=("starttls", "implicit", "none"), default="starttls")
    ap.add_argument("--mode", choices=MODES, default="ok")
    ap.add_argument("--control")
    ap.add_argument("--auth", choices=("any", "PLAIN", "LOGIN"), default="any")
    ap.add_argument("--events")
    ap.add_argument("--hostname", default="smtp.test")
    ap.add_argument("--greeting-delay", type=float, default=0.0)
    ap.add_argument("--reject-rcpt", action="append", default=[])
    a = ap.parse_args(argv)
    if a.tls != "none" and not (a.cert and a.key):
        ap.error("--cert and --key are needed unless --tls none")
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    if a.tls != "starttls":
        # AUTH without STARTTLS is intended here (implicit TLS, or the clear-text trap).
        warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
        logging.getLogger("mail.log").addFilter(lambda r: "auth_require_tls == False" not in r.getMessage())
    # aiosmtpd itself still fills the deprecated login_data.
    warnings.filterwarnings("ignore", message=".*login_data is deprecated")
    logging.getLogger("mail.log").addFilter(lambda r: "login_data is deprecated" not in r.getMessage())
    asyncio.run(serve(a))
    return 0


if __name__ == "__main__":
    sys.exit(main())
