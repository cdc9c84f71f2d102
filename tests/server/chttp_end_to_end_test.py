#!/usr/bin/python3
"""Servlet.cHttp served by a netvane engine process, fetched and fed by curl.

    chttp_end_to_end_test.py NETVANE_PROGRAM [unittest arguments]

Registers NETVANE_PROGRAM for this user (which registers Servlet.cHttp too), creates an
engine over the session bus, starts its web server on a loopback port and talks to it
with curl and raw sockets only.
"""
import hashlib
import os
import socket
import subprocess
import sys
import time
import unittest

import dbus

BUS_NAME = "org.netvane.Linkvane"
FACTORY_PATH = "/org/netvane/Linkvane"
LINKVANE = "org.netvane.Linkvane1"
PORT = 18931
PROGRAM = None
BIG = 100 * 1024 * 1024


def data_home():
    return os.environ["XDG_DATA_HOME"]


def curl(*args, data=None):
    return subprocess.run(["curl", "-sS", "--max-time", "120", *args], input=data,
                          capture_output=True, check=False)


def read_until_close(sock):
    """Everything the server sends on sock until it closes the connection."""
    reply = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return reply
        reply += chunk


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return digest.hexdigest()
            digest.update(block)


class ChttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run([PROGRAM, "-RegServer"], check=True)
        cls.root = os.path.join(data_home(), "netvane", "www")
        cls.uploads = os.path.join(data_home(), "netvane", "uploads")
        os.makedirs(os.path.join(cls.root, "sub"), exist_ok=True)
        with open(os.path.join(cls.root, "hello.txt"), "wb") as f:
            f.write(b"hello, world\n")
        with open(os.path.join(cls.root, "sub", "index.html"), "wb") as f:
            f.write(b"<p>index</p>")
        with open(os.path.join(data_home(), "secret.txt"), "wb") as f:
            f.write(b"outside the root")
        link = os.path.join(cls.root, "escape.txt")
        if not os.path.lexists(link):
            os.symlink(os.path.join(data_home(), "secret.txt"), link)
        cls.big = os.path.join(cls.root, "big.bin")
        block = hashlib.sha256(b"netvane").digest() * 32768  # 1 MiB, not all one byte
        with open(cls.big, "wb") as f:
            for i in range(BIG // len(block)):
                f.write(bytes([i & 0xFF]) + block[1:])
        cls.bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        factory = cls.bus.get_object(BUS_NAME, FACTORY_PATH, introspect=False)
        name, path = factory.CreateInstance(dbus_interface="org.netvane.ClassFactory1")
        cls.engine = dbus.Interface(cls.bus.get_object(name, path, introspect=False), LINKVANE)
        status = cls.engine.ServerStart("Servlet.cHttp", PORT, timeout=30)
        assert int(status) == 3, status
        cls.url = "http://127.0.0.1:%d" % PORT

    @classmethod
    def tearDownClass(cls):
        cls.release()

    @classmethod
    def release(cls):
        try:
            cls.engine.proxy_object.Release(dbus_interface="org.netvane.Object1")
        except dbus.DBusException:
            pass

    def test_get_head_type_and_missing(self):
        r = curl("-i", self.url + "/hello.txt")
        self.assertIn(b"HTTP/1.1 200 OK\r\n", r.stdout)
        self.assertIn(b"Content-Type: text/plain\r\n", r.stdout)
        self.assertIn(b"Content-Length: 13\r\n", r.stdout)
        self.assertTrue(r.stdout.endswith(b"\r\n\r\nhello, world\n"))
        r = curl("-I", self.url + "/hello.txt")
        self.assertIn(b"Content-Length: 13\r\n", r.stdout)
        self.assertNotIn(b"hello, world", r.stdout)
        r = curl("-s", "-o", "/dev/null", "-w", "%{http_code} %{content_type}", self.url + "/sub/")
        self.assertEqual(r.stdout, b"200 text/html")
        for path in ["/nothing.txt", "/../secret.txt", "/%2e%2e/secret.txt", "/escape.txt", "/sub"]:
            r = curl("--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", self.url + path)
            self.assertEqual(r.stdout, b"404", path)

    def test_two_requests_on_one_connection(self):
        r = curl("-v", self.url + "/hello.txt", self.url + "/sub/index.html")
        self.assertEqual(r.stdout, b"hello, world\n<p>index</p>")
        self.assertIn(b"Re-using existing connection", r.stderr)

    def test_big_download_is_byte_identical(self):
        out = os.path.join(os.environ.get("NETVANE_TEST_TMP", "/tmp"), "download.bin")
        r = curl("-o", out, self.url + "/big.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256_file(out), sha256_file(self.big))
        os.remove(out)

    def test_big_upload_is_byte_identical(self):
        r = curl("--data-binary", "@" + self.big, "-H", "Content-Type: application/octet-stream",
                 self.url + "/some/folder/upload.bin")
        self.assertEqual(r.stdout, b"%d\n" % BIG, r.stderr)
        stored = os.path.join(self.uploads, "upload.bin")
        self.assertEqual(sha256_file(stored), sha256_file(self.big))
        os.remove(stored)

    def test_upload_in_pieces_and_bad_names(self):
        with socket.create_connection(("127.0.0.1", PORT)) as s:
            s.sendall(b"POST /up/pieces.txt HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc")
            time.sleep(0.05)
            s.sendall(b"defg")
            time.sleep(0.05)
            s.sendall(b"hij")
            reply = read_until_close(s)
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
        self.assertTrue(reply.endswith(b"\r\n\r\n10\n"), reply)
        with open(os.path.join(self.uploads, "pieces.txt"), "rb") as f:
            self.assertEqual(f.read(), b"abcdefghij")
        for path in ["/", "/a/..", "/a/%2e%2e", "/a/b/"]:
            r = curl("--path-as-is", "--data-binary", "x", "-o", "/dev/null", "-w", "%{http_code}",
                     self.url + path)
            self.assertEqual(r.stdout, b"400", path)

    def test_split_head_is_served(self):
        with socket.create_connection(("127.0.0.1", PORT)) as s:
            s.sendall(b"GET /hello.txt HT")
            time.sleep(0.05)
            s.sendall(b"TP/1.0\r\n\r")
            time.sleep(0.05)
            s.sendall(b"\n")
            reply = read_until_close(s)
        self.assertTrue(reply.endswith(b"Connection: close\r\n\r\nhello, world\n"), reply)

    def test_zz_stop_refuses_then_start_serves_again(self):
        # A connection accepted before the stop is still served to its end. Earlier
        # connections are reaped first, so that the count shows this one's acceptance.
        deadline = time.monotonic() + 20
        while int(self.engine.BusyCount()) > 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        running = socket.create_connection(("127.0.0.1", PORT))
        running.sendall(b"GET /hello.txt HTTP/1.0\r\n")
        deadline = time.monotonic() + 10
        while int(self.engine.BusyCount()) < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.engine.ServerStop()
        r = curl("-o", "/dev/null", "-w", "%{http_code}", self.url + "/hello.txt")
        self.assertEqual(r.stdout, b"000")  # accepted and closed at once
        running.sendall(b"\r\n")
        reply = read_until_close(running)
        running.close()
        self.assertTrue(reply.endswith(b"hello, world\n"), reply)
        # Housekeeping closes the listener once nothing is busy; then it can start again.
        deadline = time.monotonic() + 20
        status = 0
        while status != 3 and time.monotonic() < deadline:
            time.sleep(0.5)
            status = int(self.engine.ServerStart("Servlet.cHttp", PORT))
        self.assertEqual(status, 3)
        self.assertEqual(curl(self.url + "/hello.txt").stdout, b"hello, world\n")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
