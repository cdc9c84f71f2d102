#!/usr/bin/python3
"""Certificates for the TLS tests, made at run time with the openssl command.

    test_certificates.py DIR

writes into DIR (0700; every key 0600):

    ca.pem, ca.key          a test authority
    server.pem, server.key  a server certificate by the authority for localhost and 127.0.0.1
    expired.pem             the same names and key, by the authority, valid only in 2020
    other.pem               by the authority for other.example only (server.key)
    self.pem                self-signed for localhost and 127.0.0.1 (server.key)
    stranger.key            a key that belongs to none of them

Python tests import make(dir) instead.
"""
import os
import pathlib
import subprocess
import sys

OPENSSL = "/usr/bin/openssl"
NAMES = "DNS:localhost,IP:127.0.0.1"


def _run(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def _key(path, cwd):
    _run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path,
         cwd=cwd)
    os.chmod(cwd / path, 0o600)


def _signed(name, subject, names, cwd, start=None, end=None):
    """A certificate for server.key by the test authority, through `openssl ca` (the one
    way openssl 3.0 sets dates in the past)."""
    _run("req", "-new", "-key", "server.key", "-subj", subject, "-out", name + ".csr", cwd=cwd)
    (cwd / (name + ".ext")).write_text(
        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
        "extendedKeyUsage=serverAuth\nsubjectAltName=" + names + "\n")
    dates = ["-startdate", start, "-enddate", end] if start else ["-days", "30"]
    _run("ca", "-batch", "-config", "ca.cnf", "-notext", "-in", name + ".csr", "-out",
         name + ".pem", "-extfile", name + ".ext", *dates, cwd=cwd)


def make(directory):
    """Makes the files listed above in `directory` (created); returns its path."""
    cwd = pathlib.Path(directory)
    cwd.mkdir(parents=True, exist_ok=True)
    os.chmod(cwd, 0o700)
    _key("ca.key", cwd)
    _run("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=Netvane Test Authority",
         "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", "ca.pem", cwd=cwd)
    (cwd / "index.txt").write_text("")
    (cwd / "serial").write_text("1000\n")
    (cwd / "ca.cnf").write_text(
        "[ca]\ndefault_ca=test\n[test]\ndir=.\ndatabase=index.txt\nserial=serial\n"
        "new_certs_dir=.\ncertificate=ca.pem\nprivate_key=ca.key\ndefault_md=sha256\n"
        "policy=anything\nunique_subject=no\ncopy_extensions=none\n"
        "[anything]\ncommonName=supplied\n")
    _key("server.key", cwd)
    _key("stranger.key", cwd)
    _signed("server", "/CN=localhost", NAMES, cwd)
    _signed("expired", "/CN=localhost", NAMES, cwd, "20200101000000Z", "20200201000000Z")
    _signed("other", "/CN=other.example", "DNS:other.example", cwd)
    _run("req", "-x509", "-new", "-key", "server.key", "-subj", "/CN=localhost", "-days", "30",
         "-addext", "subjectAltName=" + NAMES, "-out", "self.pem", cwd=cwd)
    return cwd


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    make(sys.argv[1])
