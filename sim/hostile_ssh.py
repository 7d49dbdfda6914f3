#!/usr/bin/python3
"""An SSH server that says goodbye with words of its own choosing: it sends
its version line, reads the client's, and ends every connection with an
SSH_MSG_DISCONNECT whose description is --text, before any key exchange.
Stands in for a hostile or broken host on a logger's address.

    /usr/bin/python3 sim/hostile_ssh.py --address 127.0.0.3 --text TEXT
        [--port 22] [--broken-kexinit] [--lifetime SECONDS]

TEXT takes Python escapes (\\n, \\x1b, ...). With --broken-kexinit it sends,
instead of the goodbye, a key-exchange packet cut short and keeps the
connection open: a host whose SSH handshake never completes. Prints READY
once it listens; ends on SIGTERM or after --lifetime seconds (default 600)."""
import argparse
import os
import signal
import socket
import struct
import sys
import time

SSH_MSG_DISCONNECT = 1
BY_APPLICATION = 11


def disconnect_packet(text):
    """The unencrypted binary packet of the transport before keys exist."""
    description = text.encode("latin-1")
    payload = struct.pack(">BI", SSH_MSG_DISCONNECT, BY_APPLICATION)
    payload += struct.pack(">I", len(description)) + description + struct.pack(">I", 0)
    padding = 8 - (5 + len(payload)) % 8
    if padding < 4:
        padding += 8
    return struct.pack(">IB", 1 + len(payload) + padding, padding) + payload + b"\0" * padding


def broken_kexinit_packet():
    """SSH_MSG_KEXINIT without the cookie and lists that must follow it."""
    payload = b"\x14" + b"cut short"
    padding = 8 - (5 + len(payload)) % 8
    if padding < 4:
        padding += 8
    return struct.pack(">IB", 1 + len(payload) + padding, padding) + payload + b"\0" * padding


def serve(conn, packet):
    conn.settimeout(5)
    try:
        conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")
        seen = b""
        while b"\n" not in seen and len(seen) < 512:
            chunk = conn.recv(256)
            if not chunk:
                return
            seen += chunk
        conn.sendall(packet)
        # The client closes once it has read the message. Closing first
        # would let it see the end of the connection (or a reset, with its
        # key exchange unread here) in the same read as the message, and its
        # socket error would replace the message's text.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and conn.recv(4096):
            pass
    except OSError:
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--address", default="127.0.0.3")
    ap.add_argument("--port", type=int, default=22)
    ap.add_argument("--text", default="")
    ap.add_argument("--broken-kexinit", action="store_true")
    ap.add_argument("--lifetime", type=float, default=600.0)
    args = ap.parse_args()
    text = args.text.encode("latin-1").decode("unicode_escape")
    packet = broken_kexinit_packet() if args.broken_kexinit else disconnect_packet(text)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.address, args.port))
    srv.listen(16)
    srv.settimeout(0.5)
    print("READY", flush=True)
    end = time.monotonic() + args.lifetime
    parent = os.getppid()
    while not stop and time.monotonic() < end and os.getppid() == parent:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        serve(conn, packet)
    srv.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
