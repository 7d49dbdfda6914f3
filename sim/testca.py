"""Test certificate authority for the TLS test servers, made with openssl.

    /usr/bin/python3 sim/testca.py DIR [--host smtp.test] [--trust]

creates in DIR: ca.crt, ca.key (the test CA), server.crt, server.key (a
server certificate for HOST, with subjectAltName DNS:HOST, signed by the CA)
and prints their paths, one "name=path" per line.

--trust (only inside tests/sandbox) makes libcurl's default store trust the
CA and HOST resolve to loopback: it appends ca.crt to $LW_CA_BUNDLE (the
sandbox's private copy at the system bundle path) and "127.0.0.1 HOST" to
/etc/hosts (private in the sandbox). From Python: make_test_ca(), trust().
"""
import argparse
import os
import subprocess
import sys

OPENSSL = "openssl"
DAYS = "30"


def _run(args):
    subprocess.run([OPENSSL] + args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)


def make_test_ca(directory, host="smtp.test", name="loggerwatch test CA"):
    """Creates a CA and a server certificate for host in directory; returns a
    dict with the paths ca_cert, ca_key, cert, key."""
    os.makedirs(directory, exist_ok=True)
    p = {k: os.path.join(directory, f) for k, f in
         (("ca_cert", "ca.crt"), ("ca_key", "ca.key"), ("cert", "server.crt"), ("key", "server.key"))}
    csr = os.path.join(directory, "server.csr")
    ext = os.path.join(directory, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _run(["req", "-x509"] + ec + ["-keyout", p["ca_key"], "-out", p["ca_cert"], "-days", DAYS,
          "-subj", "/CN=" + name,
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    _run(["req", "-new"] + ec + ["-keyout", p["key"], "-out", csr, "-subj", "/CN=" + host])
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n" % host)
    _run(["x509", "-req", "-in", csr, "-CA", p["ca_cert"], "-CAkey", p["ca_key"], "-CAcreateserial",
          "-out", p["cert"], "-days", DAYS, "-extfile", ext])
    return p


def trust(ca_cert, host="smtp.test"):
    """Inside the sandbox: trusts ca_cert through the default CA bundle and
    resolves host to 127.0.0.1. Refuses outside the sandbox, whose bundle and
    hosts file are the machine's own."""
    bundle = os.environ.get("LW_CA_BUNDLE")
    if not os.environ.get("LW_SANDBOX") or not bundle:
        raise RuntimeError("trust() changes the CA bundle and /etc/hosts: run it inside tests/sandbox")
    with open(ca_cert) as f:
        pem = f.read()
    with open(bundle, "a") as f:
        f.write("\n" + pem)
    with open("/etc/hosts", "a") as f:
        f.write("127.0.0.1\t%s\n" % host)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Make a test CA and a server certificate with openssl.")
    ap.add_argument("dir")
    ap.add_argument("--host", default="smtp.test")
    ap.add_argument("--trust", action="store_true", help="trust the CA and resolve HOST (sandbox only)")
    a = ap.parse_args(argv)
    paths = make_test_ca(a.dir, a.host)
    if a.trust:
        trust(paths["ca_cert"], a.host)
    for k in ("ca_cert", "ca_key", "cert", "key"):
        print("%s=%s" % (k, paths[k]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
