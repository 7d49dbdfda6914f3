"""The reachability site: a small HTTP server standing in for the public web
site that the daemon fetches to decide whether the internet is up.

Modes, switchable at run time by writing one word to the control file:
  ok        200 with a short page
  404       404 Not Found with a page
  redirect  301 to another address (which is never served)
  302       302 Found to the site's location (by default REDIRECT_TARGET,
            a login in it, as a careless service might write)
  500       500 Internal Server Error with a page
  stall     accept the connection, read the request, never answer
"Internet down" is this server stopped or not started; stopping it also
closes the connections it keeps open.

Like a public web server it keeps a connection open after an answer
(HTTP/1.1 keep-alive) for up to KEEP_ALIVE_S of quiet and KEEP_ALIVE_REQUESTS
requests; the mode is read for each request.

Map the probe's host name to the address in /etc/hosts (inside
tests/sandbox it is private): add_hosts_entry("example.com").

Command line (runs until SIGTERM; prints READY once listening):

  /usr/bin/python3 sim/http_site.py [--host 127.0.0.1] [--port 80]
      [--mode ok|404|redirect|302|500|stall] [--control FILE] [--log FILE]
      [--lifetime SECONDS] [--connections FILE]

--log appends one line per request received: "METHOD PATH MODE".
--connections appends one line per connection accepted: "ACCEPT".
"""
import argparse
import os
import signal
import socket
import sys
import threading
import time

MODES = ("ok", "404", "redirect", "302", "500", "stall")
REDIRECT_TARGET = "http://ping:s3cret@elsewhere.test/moved/here?k=1"
STALL_LIMIT_S = 120  # a stalled client is let go at last, so nothing lingers
KEEP_ALIVE_S = 15
KEEP_ALIVE_REQUESTS = 1000


def add_hosts_entry(name, address="127.0.0.1", hosts="/etc/hosts"):
    with open(hosts, "a") as f:
        f.write("%s\t%s\n" % (address, name))


def remove_hosts_entry(name, hosts="/etc/hosts"):
    with open(hosts) as f:
        lines = f.read().splitlines()
    keep = [l for l in lines if name not in l.split()[1:]]
    with open(hosts, "w") as f:
        f.write("".join(l + "\n" for l in keep))


def _response(mode, location=REDIRECT_TARGET):
    if mode == "404":
        body = b"<html><body>not here</body></html>\n"
        head = "HTTP/1.1 404 Not Found\r\n"
    elif mode == "500":
        body = b"<html><body>broken</body></html>\n"
        head = "HTTP/1.1 500 Internal Server Error\r\n"
    elif mode == "302":
        body = b"found\n"
        head = "HTTP/1.1 302 Found\r\nLocation: %s\r\n" % location
    elif mode == "redirect":
        body = b"moved\n"
        head = "HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:1/elsewhere\r\n"
    else:
        body = b"<html><body>" + b"example " * 2000 + b"</body></html>\n"
        head = "HTTP/1.1 200 OK\r\n"
    head += "Content-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(body)
    return head.encode() + body


class HttpSite:
    """One site on host:port; start() / stop() may be repeated."""

    def __init__(self, host="127.0.0.1", port=80, mode="ok", control=None, log=None, connections=None,
                 location=REDIRECT_TARGET):
        self.host, self.port = host, port
        self.location = location
        self._mode = mode
        self.control = control
        self.log = log
        self.connections = connections
        self._open = set()
        self._open_lock = threading.Lock()
        self._sock = None
        self._thread = None
        self._stop = threading.Event()

    def mode(self):
        if self.control and os.path.exists(self.control):
            with open(self.control) as f:
                word = f.read().strip()
            if word in MODES:
                return word
        return self._mode

    def set_mode(self, mode):
        if mode not in MODES:
            raise ValueError("unknown mode %r" % mode)
        self._mode = mode
        if self.control:
            with open(self.control, "w") as f:
                f.write(mode + "\n")

    def start(self):
        if self._sock is not None:
            return
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.port))
        s.listen(64)
        s.settimeout(0.2)
        self._sock = s
        self._stop.clear()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def stop(self):
        if self._sock is None:
            return
        self._stop.set()
        self._thread.join(5)
        self._sock.close()
        self._sock = None
        # A site that is down answers nobody, kept connections included.
        with self._open_lock:
            for conn in self._open:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with self._open_lock:
            self._open.add(conn)
        if self.connections:
            with open(self.connections, "a") as f:
                f.write("ACCEPT\n")
        try:
            with conn:
                self._serve_connection(conn)
        finally:
            with self._open_lock:
                self._open.discard(conn)

    def _serve_connection(self, conn):
        conn.settimeout(KEEP_ALIVE_S)
        data = b""
        for _ in range(KEEP_ALIVE_REQUESTS):
            try:
                while b"\r\n\r\n" not in data and len(data) < 65536:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
            except OSError:
                return
            if self._stop.is_set():
                return
            head, _, data = data.partition(b"\r\n\r\n")
            mode = self.mode()
            lines = head.decode("latin-1").split("\r\n")
            line = lines[0].split()
            if self.log:
                with open(self.log, "a") as f:
                    f.write("%s %s %s\n" % (line[0] if line else "-", line[1] if len(line) > 1 else "-", mode))
            if mode == "stall":
                # Hold the connection open without a byte, until told to stop.
                self._stop.wait(STALL_LIMIT_S)
                return
            try:
                conn.sendall(_response(mode, self.location))
            except OSError:
                return
            closing = any(l.lower().replace(" ", "") == "connection:close" for l in lines[1:])
            if closing or (len(line) > 2 and line[2] == "HTTP/1.0"):
                return


def main(argv=None):
    p = argparse.ArgumentParser(description="reachability site")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=80)
    p.add_argument("--mode", default="ok", choices=MODES)
    p.add_argument("--control")
    p.add_argument("--log")
    p.add_argument("--connections")
    p.add_argument("--lifetime", type=float, default=3600.0, help="stop by itself after this long")
    args = p.parse_args(argv)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    site = HttpSite(args.host, args.port, args.mode, args.control, args.log, args.connections)
    if args.control and not os.path.exists(args.control):
        site.set_mode(args.mode)
    site.start()
    print("READY", flush=True)
    parent = os.getppid()
    deadline = time.monotonic() + args.lifetime
    while not stop.is_set() and os.getppid() == parent and time.monotonic() < deadline:
        stop.wait(0.2)
    site.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
