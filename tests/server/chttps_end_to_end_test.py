#!/usr/bin/python3
"""Servlet.cHttp over HTTPS in a netvane engine process, reached over the session bus,
fetched and fed by curl, and the engine's own HTTPS client against it.

    chttps_end_to_end_test.py NETVANE_PROGRAM CERTIFICATES_SCRIPT [unittest arguments]

The certificates are made at run time (tests/support/test_certificates.py).
"""
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import unittest

import dbus

from netvane_testing import Sink, take_arguments, wait_for

BUS_NAME = "org.netvane.Linkvane"
FACTORY_PATH = "/org/netvane/Linkvane"
LINKVANE = "org.netvane.Linkvane1"
SECURE = "org.netvane.Secure1"
PORT = 18943
BIG = 100 * 1024 * 1024


def data_home():
    return os.environ["XDG_DATA_HOME"]


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class ChttpsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tmp = os.environ.get("NETVANE_TEST_TMP", "/tmp")
        cls.certs = os.path.join(tmp, "chttps-certs")
        subprocess.run(["/usr/bin/python3", CERTIFICATES, cls.certs], check=True)
        cls.root = os.path.join(data_home(), "netvane", "www")
        cls.uploads = os.path.join(data_home(), "netvane", "uploads")
        os.makedirs(cls.root, exist_ok=True)
        cls.big = os.path.join(cls.root, "big-tls.bin")
        block = hashlib.sha256(b"over tls").digest() * 32768  # 1 MiB, not all one byte
        with open(cls.big, "wb") as f:
            for i in range(BIG // len(block)):
                f.write(bytes([i & 0xFF]) + block[1:])
        with open(os.path.join(cls.root, "hello.txt"), "wb") as f:
            f.write(b"hello, world\n")
        cls.bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        factory = cls.bus.get_object(BUS_NAME, FACTORY_PATH, introspect=False)
        name, path = factory.CreateInstance(dbus_interface="org.netvane.ClassFactory1")
        cls.object = cls.bus.get_object(name, path, introspect=False)
        cls.engine = dbus.Interface(cls.object, LINKVANE)
        cls.secure = dbus.Interface(cls.object, SECURE)
        cls.log = []
        Sink(cls.bus, "/chttps/sink", cls.log)
        cls.object.Advise(dbus.ObjectPath("/chttps/sink"),
                          dbus_interface="org.netvane.ConnectionPoint1")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.object.Release(dbus_interface="org.netvane.Object1")
        except dbus.DBusException:
            pass

    def cert(self, name):
        return os.path.join(self.certs, name)

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--max-time", "120", "--cacert", self.cert("ca.pem"),
                               *args], capture_output=True, check=False)

    def test_1_bad_keys_give_0_and_a_reason(self):
        loose = os.path.join(self.certs, "loose.key")
        shutil.copy(self.cert("server.key"), loose)
        os.chmod(loose, 0o644)
        for chain, key, reason in [
                (self.cert("server.pem"), loose, "can be read by others than its owner"),
                (self.cert("server.pem"), self.cert("stranger.key"), "does not match"),
                (self.cert("index.txt"), self.cert("server.key"), "certificate chain")]:
            self.assertEqual(int(self.secure.ServerStartTls("Servlet.cHttp", PORT, chain, key)), 0)
            self.assertIn(reason, str(self.secure.LastServerError()))
        # Answered by the mail object only.
        with self.assertRaises(dbus.DBusException) as caught:
            self.secure.SetMailLogin("ann", "x")
        self.assertEqual(caught.exception.get_dbus_name(),
                         "org.freedesktop.DBus.Error.NotSupported")

    def test_2_curl_downloads_and_uploads_over_https(self):
        status = self.secure.ServerStartTls("Servlet.cHttp", PORT, self.cert("server.pem"),
                                            self.cert("server.key"))
        self.assertEqual(int(status), 3, self.secure.LastServerError())
        self.assertEqual(str(self.secure.LastServerError()), "")
        url = "https://localhost:%d" % PORT
        out = os.path.join(os.environ.get("NETVANE_TEST_TMP", "/tmp"), "download-tls.bin")
        r = self.curl("-o", out, url + "/big-tls.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256_file(out), sha256_file(self.big))
        os.remove(out)
        r = self.curl("--data-binary", "@" + self.big, "-H", "Content-Type: application/octet-stream",
                      url + "/up/upload-tls.bin")
        self.assertEqual(r.stdout, b"%d\n" % BIG, r.stderr)
        stored = os.path.join(self.uploads, "upload-tls.bin")
        self.assertEqual(sha256_file(stored), sha256_file(self.big))
        os.remove(stored)
        # Plain HTTP on the TLS port: the connection is closed, nothing is answered.
        with socket.create_connection(("127.0.0.1", PORT)) as s:
            s.settimeout(40)
            s.sendall(b"GET /hello.txt HTTP/1.0\r\n\r\n")
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        self.assertNotIn(b"hello", reply)
        self.assertFalse(reply.startswith(b"HTTP/"), reply)

    def test_3_the_engines_client_trusts_the_test_authority_through_set_trust(self):
        # The engine fetches from its own HTTPS server: refused without the test authority,
        # fetched once SetTrust has added it.
        head = dbus.ByteArray(b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close")
        del self.log[:]
        self.assertEqual(int(self.engine.ClientRequest("localhost", PORT, head,
                                                       dbus.ByteArray(b""), 1, 0, signature="sivvii")), 3)
        self.assertTrue(wait_for(lambda: ("/chttps/sink", "InstStatus", 1, 203) in self.log, 20),
                        self.log)
        self.assertNotEqual(str(self.secure.SetTrust(self.cert("missing.pem"))), "")
        self.assertEqual(str(self.secure.SetTrust(self.cert("ca.pem"))), "")
        wait_for(lambda: False, 2.5)  # the failed instance is reaped
        del self.log[:]
        self.assertEqual(int(self.engine.ClientRequest("localhost", PORT, head,
                                                       dbus.ByteArray(b""), 1, 0, signature="sivvii")), 3)
        self.assertTrue(wait_for(lambda: any(e[1] == "ClientResponse" for e in self.log), 20),
                        self.log)
        self.assertIn(("/chttps/sink", "InstStatus", 1, 202), self.log)
        response = [e for e in self.log if e[1] == "ClientResponse"][0]
        self.assertIn(b"200 OK", bytes(response[3]))


if __name__ == "__main__":
    NETVANE, CERTIFICATES = take_arguments(sys.argv, 2)
    unittest.main(argv=sys.argv)
