#!/usr/bin/python3
"""Two netvane engine processes share cookies, as two python3-dbus client programs see it.

    cookie_engines_test.py NETVANE_PROGRAM CHTTP_PLUGIN [unittest arguments]
"""
import os
import shutil
import sys
import tempfile
import unittest
import urllib.request

import dbus

from netvane_testing import take_arguments

BUS_NAME = "org.netvane.Linkvane"
FACTORY_PATH = "/org/netvane/Linkvane"
CHTTP = None


class Engine:
    def __init__(self):
        self.connection = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        name, path = self.connection.call_blocking(BUS_NAME, FACTORY_PATH,
                                                   "org.netvane.ClassFactory1", "CreateInstance",
                                                   "", ())
        self.proxy = self.connection.get_object(str(name), str(path))
        self.m = dbus.Interface(self.proxy, "org.netvane.Linkvane1")

    def get(self, name):
        return bytes(self.m.GetSharedCookie(name, 0, byte_arrays=True))

    def release(self):
        self.proxy.Release(dbus_interface="org.netvane.Object1")
        self.connection.close()


class SharedCookies(unittest.TestCase):
    def setUp(self):
        self.a, self.b = Engine(), Engine()

    def tearDown(self):
        self.a.release()
        self.b.release()

    def test_one_engine_sets_and_the_other_reads(self):
        self.assertEqual(self.b.get("CALLING_ALL_APPS"), b"\0", "never written: one byte 0")
        self.a.m.SetSharedCookie("CALLING_ALL_APPS", dbus.ByteArray(b"\x00\xffhello"), 0)
        self.assertEqual(self.b.get("CALLING_ALL_APPS"), b"\x00\xffhello")
        self.a.m.SetSharedCookie("CALLING_ALL_APPS", dbus.ByteArray(b"0123456789"), 0)
        self.b.m.SetSharedCookie("CALLING_ALL_APPS", dbus.ByteArray(b"xyz"), 0)
        self.assertEqual(self.a.get("CALLING_ALL_APPS"), b"xyz")
        self.assertEqual(self.a.get("calling_all_apps"), b"\0", "names differ in case")

    def test_a_value_lives_while_an_engine_holds_it(self):
        self.a.m.SetSharedCookie("kept", dbus.ByteArray(b"value"), 0)
        self.a.release()
        self.a = Engine()
        # b never held "kept": the region went with the only engine that held it.
        self.assertEqual(self.a.get("kept"), b"\0")


class SharedFileCache(unittest.TestCase):
    """Two engine processes serve one file through Servlet.cHttp with SendFileMode=shared:
    the second serves the bytes the first put into the shared region, without reading the
    file (which changes on disk in between, keeping its size)."""

    def setUp(self):
        self.root = tempfile.mkdtemp()
        classes = os.path.join(os.environ["XDG_DATA_HOME"], "netvane", "classes")
        os.makedirs(classes, exist_ok=True)
        with open(os.path.join(classes, "Test.cHttpShared"), "w") as f:
            f.write(f"kind=plugin\nlibrary={CHTTP}\nDocumentRoot={self.root}\n"
                    "SendFileMode=shared\n")
        self.engines = [Engine(), Engine()]

    def tearDown(self):
        for engine in self.engines:
            engine.m.ServerStop()
            engine.release()
        shutil.rmtree(self.root)

    def fetch(self, port):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/page.bin", timeout=20) as reply:
            return reply.read()

    def test_the_second_engine_serves_the_cached_bytes(self):
        original = bytes(range(256)) * 4096  # 1 MB: several slices
        path = os.path.join(self.root, "page.bin")
        with open(path, "wb") as f:
            f.write(original)
        ports = [19471, 19472]
        for engine, port in zip(self.engines, ports):
            self.assertEqual(engine.m.ServerStart("Test.cHttpShared", port), 3)
        self.assertEqual(self.fetch(ports[0]), original)
        with open(path, "wb") as f:
            f.write(b"x" * len(original))
        self.assertEqual(self.fetch(ports[1]), original, "the second engine read the disk")


if __name__ == "__main__":
    _, CHTTP = take_arguments(sys.argv, 2)
    unittest.main(argv=sys.argv, verbosity=2)
