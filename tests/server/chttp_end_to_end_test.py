#!/usr/bin/python3
"""Servlet.cHttp served by a netvane engine process, fetched and fed by curl.

    chttp_end_to_end_test.py NETVANE_PROGRAM [unittest arguments]

Registers NETVANE_PROGRAM for this user (which registers Servlet.cHttp too), creates an
engine over the session bus, starts its web server on a loopback port and talks to it
with curl and raw sockets only.
"""
import contextlib
import hashlib
import os
import socket
import subprocess
import sys
import time
import unittest

import dbus

from netvane_testing import take_arguments

BUS_NAME = "org.netvane.Linkvane"
FACTORY_PATH = "/org/netvane/Linkvane"
LINKVANE = "org.netvane.Linkvane1"
PORT = 18931
BIG = 100 * 1024 * 1024


def data_home():
    return os.environ["XDG_DATA_HOME"]


def curl(*args, data=None):
    return subprocess.run(["curl", "-sS", "--max-time", "120", *args], input=data,
                          capture_output=True, check=False)


def read_until_close(sock):
    """Everything the server sends on sock until it closes the connection."""
    reply = bytearray()
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return bytes(reply)
        reply += chunk


@contextlib.contextmanager
def servlet_settings(lines):
    """Servlet.cHttp's class file with `lines` added, for the block (every new connection's
    servlet reads it afresh); the registered file again after it."""
    class_file = os.path.join(data_home(), "netvane", "classes", "Servlet.cHttp")
    with open(class_file) as f:
        registered = f.read()
    try:
        with open(class_file, "w") as f:
            f.write(registered + lines)
        yield
    finally:
        with open(class_file, "w") as f:
            f.write(registered)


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
        # A link at the last component is not followed, even to a file inside the root;
        # a FIFO would block whoever opened it for reading.
        inside = os.path.join(cls.root, "inside-link.txt")
        if not os.path.lexists(inside):
            os.symlink("hello.txt", inside)
        if not os.path.lexists(os.path.join(cls.root, "pipe")):
            os.mkfifo(os.path.join(cls.root, "pipe"))
        # Two names that differ only in how "e acute" is spelt: Latin-1 and UTF-8 bytes.
        with open(os.path.join(cls.root.encode(), b"caf\xe9.txt"), "wb") as f:
            f.write(b"latin-1 name\n")
        with open(os.path.join(cls.root.encode(), b"caf\xc3\xa9.txt"), "wb") as f:
            f.write(b"utf-8 name\n")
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
        for path in ["/nothing.txt", "/../secret.txt", "/%2e%2e/secret.txt", "/escape.txt", "/sub",
                     "/inside-link.txt", "/pipe", "//etc/hostname"]:
            r = curl("--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", self.url + path)
            self.assertEqual(r.stdout, b"404", path)

    def test_the_file_checked_is_the_file_served(self):
        # The path's bytes are opened as they are, whatever their encoding.
        self.assertEqual(curl(self.url + "/caf%E9.txt").stdout, b"latin-1 name\n")
        self.assertEqual(curl(self.url + "/caf%C3%A9.txt").stdout, b"utf-8 name\n")

    def test_file_beyond_two_gibibytes_is_served_exactly(self):
        path = os.path.join(self.root, "sparse.bin")
        size = (1 << 31) + 65536 + 7
        marks = {0: b"start", (1 << 31) - 3: b"across", (1 << 31) + 4099: b"beyond", size - 4: b"end!"}
        with open(path, "wb") as f:
            f.truncate(size)  # sparse: no disk space for the zeros
            for offset, data in marks.items():
                f.seek(offset)
                f.write(data)
        try:
            with socket.create_connection(("127.0.0.1", PORT)) as s:
                s.sendall(b"GET /sparse.bin HTTP/1.1\r\nConnection: close\r\n\r\n")
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = s.recv(4096)
                    self.assertTrue(chunk, head)
                    head += chunk
                head, body = head.split(b"\r\n\r\n", 1)
                self.assertIn(b"\r\nContent-Length: %d\r\n" % size, head + b"\r\n")
                seen = {offset: bytearray(len(data)) for offset, data in marks.items()}
                buffer = bytearray(4 << 20)
                at = 0
                while True:
                    for offset, data in marks.items():
                        lo, hi = max(offset, at), min(offset + len(data), at + len(body))
                        if lo < hi:
                            seen[offset][lo - offset:hi - offset] = body[lo - at:hi - at]
                    at += len(body)
                    n = s.recv_into(buffer)
                    if n == 0:
                        break
                    body = memoryview(buffer)[:n]
            self.assertEqual(at, size)
            self.assertEqual({o: bytes(b) for o, b in seen.items()}, marks)
        finally:
            os.remove(path)

    def test_a_file_swapped_in_the_middle_of_a_download_is_not_mixed_in(self):
        # A file renamed into place, and a folder swapped for a link to a folder outside the
        # root, in the middle of a download: the rest of the response still comes from the
        # file that was opened for it.
        size = 32 << 20
        old = bytes([1]) * size
        outside = os.path.join(data_home(), "outside")
        os.makedirs(outside, exist_ok=True)
        with open(os.path.join(outside, "f.bin"), "wb") as f:
            f.write(bytes([3]) * size)
        for swap in ("rename", "link"):
            folder = os.path.join(self.root, "swap")
            if os.path.islink(folder):
                os.remove(folder)
            elif os.path.isdir(folder):
                for name in os.listdir(folder):
                    os.remove(os.path.join(folder, name))
                os.rmdir(folder)
            os.makedirs(folder)
            with open(os.path.join(folder, "f.bin"), "wb") as f:
                f.write(old)
            with socket.create_connection(("127.0.0.1", PORT)) as s:
                s.sendall(b"GET /swap/f.bin HTTP/1.1\r\nConnection: close\r\n\r\n")
                first = s.recv(65536)
                self.assertTrue(first.startswith(b"HTTP/1.1 200 OK"), first[:100])
                time.sleep(0.3)  # the server has filled what the socket takes, and waits
                if swap == "rename":
                    with open(os.path.join(folder, "new.bin"), "wb") as f:
                        f.write(bytes([2]) * size)
                    os.rename(os.path.join(folder, "new.bin"), os.path.join(folder, "f.bin"))
                else:
                    os.rename(folder, folder + ".away")
                    os.symlink(outside, folder)
                reply = first + read_until_close(s)
            body = reply.split(b"\r\n\r\n", 1)[1]
            self.assertEqual(len(body), size, swap)
            self.assertEqual(body.count(bytes([1])), size, "%s: bytes of another file" % swap)
            if swap == "link":
                os.remove(folder)
                os.rename(folder + ".away", folder)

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

    def temporary_files(self):
        return [n for n in os.listdir(self.uploads) if n.startswith(".upload-")]

    def wait_for_no_temporary_files(self):
        deadline = time.monotonic() + 10
        while self.temporary_files() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.temporary_files(), [])

    def test_upload_cut_short_keeps_the_earlier_file(self):
        r = curl("--data-binary", "first version", self.url + "/kept.txt")
        self.assertEqual(r.stdout, b"13\n", r.stderr)
        with socket.create_connection(("127.0.0.1", PORT)) as s:
            s.sendall(b"POST /kept.txt HTTP/1.1\r\nContent-Length: 1000\r\n\r\nsecond")
            time.sleep(0.2)
        self.wait_for_no_temporary_files()  # the connection has ended and dropped its file
        with open(os.path.join(self.uploads, "kept.txt"), "rb") as f:
            self.assertEqual(f.read(), b"first version")

    def test_upload_above_the_limit_is_refused_and_nothing_kept(self):
        with servlet_settings("UploadLimit=100\n"):
            r = curl("-w", " %{http_code}", "--data-binary", "x" * 101, self.url + "/over.txt")
            self.assertTrue(r.stdout.endswith(b" 413"), r.stdout)
            r = curl("-w", " %{http_code}", "--data-binary", "y" * 100, self.url + "/limit.txt")
            self.assertEqual(r.stdout, b"100\n 200")
        self.assertFalse(os.path.exists(os.path.join(self.uploads, "over.txt")))
        self.wait_for_no_temporary_files()
        os.remove(os.path.join(self.uploads, "limit.txt"))

    def test_refused_uploads_are_answered_on_their_head(self):
        # Past the limit per upload or the folder's quota, the answer comes as soon as the
        # head is in, without a byte of the body, and the connection closes after it.
        with servlet_settings("UploadLimit=1000\nUploadQuota=250\n"):
            for name, length, status in ((b"huge.txt", 10**12, b"413"),
                                         (b"", 10, b"400"),
                                         (b"full.txt", 251, b"507")):
                with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
                    s.sendall(b"POST /%s HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (name, length))
                    reply = read_until_close(s)
                self.assertTrue(reply.startswith(b"HTTP/1.1 " + status), reply)
                self.assertIn(b"Connection: close", reply)
            r = curl("-w", " %{http_code}", "--data-binary", "a" * 200, self.url + "/q1.txt")
            self.assertEqual(r.stdout, b"200\n 200")
            r = curl("-w", " %{http_code}", "--data-binary", "b" * 100, self.url + "/q2.txt")
            self.assertTrue(r.stdout.endswith(b" 507"), r.stdout)
            # A file replaced by its new upload counts once.
            r = curl("-w", " %{http_code}", "--data-binary", "c" * 240, self.url + "/q1.txt")
            self.assertEqual(r.stdout, b"240\n 200")
        for name in ("huge.txt", "full.txt", "q2.txt"):
            self.assertFalse(os.path.exists(os.path.join(self.uploads, name)))
        os.remove(os.path.join(self.uploads, "q1.txt"))
        self.wait_for_no_temporary_files()

    def test_bytes_after_the_body_stay_out_of_the_file(self):
        with socket.create_connection(("127.0.0.1", PORT)) as s:
            s.sendall(b"POST /exact.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde"
                      b"GET /hello.txt HTTP/1.1\r\nConnection: close\r\n\r\n")
            reply = read_until_close(s)
        self.assertEqual(reply.count(b"HTTP/1.1 200 OK\r\n"), 2, reply)
        self.assertTrue(reply.endswith(b"\r\n\r\nhello, world\n"), reply)
        with open(os.path.join(self.uploads, "exact.txt"), "rb") as f:
            self.assertEqual(f.read(), b"abcde")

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
    take_arguments(sys.argv)
    unittest.main(argv=sys.argv)
