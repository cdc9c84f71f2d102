#!/usr/bin/python3
"""Two netvane engine processes share cookies, as two python3-dbus client programs see it.

    cookie_engines_test.py NETVANE_PROGRAM CHTTP_PLUGIN [unittest arguments]
"""
import fcntl
import hashlib
import os
import shutil
import struct
import sys
import tempfile
import time
import unittest
import urllib.request

import dbus

from netvane_testing import take_arguments

F_OFD_SETLK = 37  # Linux; not named by Python's fcntl module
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


    def test_a_cookie_another_program_keeps_locked_fails_with_an_error(self):
        self.a.m.SetSharedCookie("locked", dbus.ByteArray(b"value"), 0)
        folder = os.path.join(os.environ["XDG_RUNTIME_DIR"], "netvane", "shm")
        mutex = os.path.join(folder, hashlib.md5(b"locked").hexdigest() + "_Netvane_Mutex")
        fd = os.open(mutex, os.O_RDWR)
        try:
            # A write lock on byte 0 of the lock file, as Netvane takes it (F_OFD_SETLK).
            lock = struct.pack("hhxxxxqqixxxx", fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0)
            fcntl.fcntl(fd, F_OFD_SETLK, lock)
            for call in (lambda: self.b.get("locked"),
                         lambda: self.a.m.SetSharedCookie("locked", dbus.ByteArray(b"new"), 0)):
                with self.assertRaises(dbus.DBusException) as failed:
                    call()
                self.assertIn("locked by another program", failed.exception.get_dbus_message())
        finally:
            os.close(fd)  # the lock goes with its open file description
        self.assertEqual(self.b.get("locked"), b"value", "the refused write changed nothing")


    def test_an_engine_holds_at_most_256_cookies(self):
        for i in range(256):
            self.a.m.SetSharedCookie("many%d" % i, dbus.ByteArray(b"v"), 0)
        for call in (lambda: self.a.m.SetSharedCookie("one more", dbus.ByteArray(b"v"), 0),
                     lambda: self.a.get("one more")):
            with self.assertRaises(dbus.DBusException) as failed:
                call()
            self.assertIn("256 shared cookies", failed.exception.get_dbus_message())
        # The cookies it holds go on working, and other engines are not bound by it.
        self.a.m.SetSharedCookie("many7", dbus.ByteArray(b"again"), 0)
        self.assertEqual(self.a.get("many7"), b"again")
        self.assertEqual(self.b.get("many7"), b"again")
        self.assertEqual(self.b.get("one more"), b"\0")
        self.assertLess(len(os.listdir("/proc/%d/fd" % self.pid_of(self.a))), 1000)

    def pid_of(self, engine):
        return int(engine.connection.call_blocking(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", "s", (engine.proxy.bus_name,)))


class SharedFileCache(unittest.TestCase):
    """Two engine processes serve one file through Servlet.cHttp with SendFileMode=shared:
    they share the file's bytes in one region, and serve only bytes of the file as it is
    now: rewritten in place with its size kept, or cut short, it is served anew, and a
    cookie named after its path changes nothing."""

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

    def test_only_the_files_present_version_is_served(self):
        original = bytes(range(256)) * 4096  # 1 MB: several slices
        path = os.path.join(self.root, "page.bin")
        with open(path, "wb") as f:
            f.write(original)
        ports = [19471, 19472]
        for engine, port in zip(self.engines, ports):
            self.assertEqual(engine.m.ServerStart("Test.cHttpShared", port), 3)
        self.assertEqual(self.fetch(ports[0]), original)
        self.assertEqual(self.fetch(ports[1]), original)
        # A cookie of the file's path is a cookie, not the file's bytes.
        self.engines[1].m.SetSharedCookie(path, dbus.ByteArray(b"not the file"), 0)
        self.assertEqual(self.fetch(ports[0]), original)
        time.sleep(0.01)  # a modification time of its own
        with open(path, "r+b") as f:  # in place: the same file, the same size
            f.write(b"x" * len(original))
        for port in ports:
            self.assertEqual(self.fetch(port), b"x" * len(original), port)
        with open(path, "r+b") as f:
            f.truncate(0)
            f.write(b"SHORT")
        for port in ports:
            self.assertEqual(self.fetch(port), b"SHORT", port)


if __name__ == "__main__":
    _, CHTTP = take_arguments(sys.argv, 2)
    unittest.main(argv=sys.argv, verbosity=2)
