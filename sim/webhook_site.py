"""A webhook receiver: a small HTTP or HTTPS server standing in for a chat or
push service (Slack-style hooks, Mattermost, Gotify, ntfy).

The answer depends on the request path's first segment, so one receiver
serves several hooks at once:
  /ok/...        200 with {"ok":true}
  /nocontent/... 204
  /404/...       404 Not Found
  /500/...       500 Internal Server Error
  /302/...       302 Found to /moved/ on the same server (never to be followed)
anything else  200.
HEAD is answered like POST, with no body. Each request is appended to the
log as one JSON line: {"method", "path", "headers": {lower-case name: value},
"body": text, "time"}.

From Python: WebhookSite(port, log, cert=..., key=...).start() / stop().
Command line (runs until SIGTERM; prints READY once listening):

  /usr/bin/python3 sim/webhook_site.py --port 8443 --log FILE
      [--host 127.0.0.1] [--cert server.crt --key server.key] [--lifetime S]
"""
import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time

REQUEST_LIMIT = 1 << 20
CLIENT_TIMEOUT_S = 15

ANSWERS = {
    "ok": ("200 OK", b'{"ok":true}\n'),
    "nocontent": ("204 No Content", b""),
    "404": ("404 Not Found", b"no such hook\n"),
    "500": ("500 Internal Server Error", b"broken\n"),
    "302": ("302 Found", b"moved\n"),
}


class WebhookSite:
    def __init__(self, port, log, host="127.0.0.1", cert=None, key=None):
        self.host, self.port, self.log = host, port, log
        self.context = None
        if cert:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(cert, key)
        self._sock = None
        self._thread = None
        self._stop = threading.Event()
        self._lock = threading.Lock()

    def start(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.port))
        s.listen(16)
        s.settimeout(0.2)
        self._sock = s
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._sock is None:
            return
        self._stop.set()
        self._thread.join(5)
        self._sock.close()
        self._sock = None

    def requests(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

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
        conn.settimeout(CLIENT_TIMEOUT_S)
        try:
            if self.context is not None:
                conn = self.context.wrap_socket(conn, server_side=True)
            with conn:
                self._answer(conn)
        except (OSError, ssl.SSLError, ValueError):
            conn.close()

    def _answer(self, conn):
        data = b""
        while b"\r\n\r\n" not in data and len(data) < REQUEST_LIMIT:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, path = (lines[0].split() + ["-", "-"])[:2]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0") or 0)
        while len(body) < min(length, REQUEST_LIMIT):
            chunk = conn.recv(4096)
            if not chunk:
                break
            body += chunk
        with self._lock, open(self.log, "a") as f:
            f.write(json.dumps({"method": method, "path": path, "headers": headers,
                                "body": body.decode("utf-8", "replace"), "time": time.time()}) + "\n")
        status, page = ANSWERS.get(path.strip("/").split("/")[0], ANSWERS["ok"])
        extra = "Location: /moved/\r\n" if status.startswith("302") else ""
        if method == "HEAD":
            page_out = b""
        else:
            page_out = page
        conn.sendall(("HTTP/1.1 %s\r\n%sContent-Length: %d\r\nConnection: close\r\n\r\n"
                      % (status, extra, len(page))).encode() + page_out)


def main(argv=None):
    p = argparse.ArgumentParser(description="webhook receiver")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--lifetime", type=float, default=3600.0, help="stop by itself after this long")
    a = p.parse_args(argv)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *x: stop.set())
    signal.signal(signal.SIGINT, lambda *x: stop.set())
    site = WebhookSite(a.port, a.log, a.host, a.cert, a.key).start()
    print("READY", flush=True)
    parent = os.getppid()
    deadline = time.monotonic() + a.lifetime
    while not stop.is_set() and os.getppid() == parent and time.monotonic() < deadline:
        stop.wait(0.2)
    site.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
