#!/usr/bin/python3
"""A 500 MB download into a pipe, cancelled halfway over the bus from python3-dbus: one
final event (ClientResponse with status 201), LastError "cancelled", the pipe's end, and
the engine process's descriptors and resident memory back where they were.

    cancel_download_test.py NETVANE_PROGRAM HTTP_PEER_PY [unittest arguments]
"""
import fcntl
import os
import subprocess
import sys
import unittest

import dbus
import dbus.service
from gi.repository import GLib

from netvane_testing import Sink, resident_memory_unmeasured, take_arguments, wait_for

PROGRAM, PEER = take_arguments(sys.argv, 2)
SIZE = 500_000_000
HALF = SIZE // 2


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


class CancelDownload(unittest.TestCase):
    def setUp(self):
        self.peer = subprocess.Popen(["/usr/bin/python3", PEER], stdout=subprocess.PIPE)
        self.port = int(self.peer.stdout.readline())
        self.bus = dbus.SessionBus()
        name, path = self.bus.call_blocking("org.netvane.Linkvane", "/org/netvane/Linkvane",
                                            "org.netvane.ClassFactory1", "CreateInstance", "",
                                            ())
        self.pid = int(self.bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus",
                                              "GetConnectionUnixProcessID", "s", (name,)))
        self.object = self.bus.get_object(name, path, introspect=False)
        self.engine = dbus.Interface(self.object, "org.netvane.Linkvane1")
        self.stream = dbus.Interface(self.object, "org.netvane.Stream1")

    def tearDown(self):
        self.object.Release(dbus_interface="org.netvane.Object1")
        self.peer.terminate()
        self.peer.wait()

    def test_a_download_cancelled_halfway_leaves_the_engine_as_it_was(self):
        log = []
        reader, writer = os.pipe()
        fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 1 << 20)  # fewer, larger reads
        received = [0]

        def on_event(member, *args):
            if member == "InstStatus" and args[1] == 202:
                self.stream.ReceiveBodyTo(args[0], dbus.types.UnixFd(writer))

        Sink(self.bus, "/test/sink", log, on_event)
        self.object.Advise(dbus.ObjectPath("/test/sink"),
                           dbus_interface="org.netvane.ConnectionPoint1")
        self.engine.Version()
        before = (descriptors(self.pid), resident_kb(self.pid))

        def on_readable(fd, condition):
            data = os.read(fd, 1 << 20)
            received[0] += len(data)
            return bool(data)

        GLib.io_add_watch(reader, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_readable)
        head = "GET /bytes/%d HTTP/1.1\r\nHost: 127.0.0.1" % SIZE
        self.assertEqual(self.engine.ClientRequest("127.0.0.1", self.port,
                                                   dbus.ByteArray(head.encode()),
                                                   dbus.ByteArray(b""), 0, 0,
                                                   signature="sivvii"), 3)
        self.assertTrue(wait_for(lambda: log, 30))
        os.close(writer)  # the engine has a descriptor of its own
        self.assertTrue(wait_for(lambda: received[0] >= HALF, 120))
        self.stream.Cancel(1)
        self.assertTrue(wait_for(lambda: log[-1][1] == "ClientResponse", 10))
        wait_for(lambda: False, 0.3)  # a second final event would arrive meanwhile
        finals = [e for e in log if e[1] == "ClientResponse" or e[1:] == ("InstStatus", 1, 203)]
        self.assertEqual(len(finals), 1, log)
        self.assertEqual(finals[0][5], 201)
        self.assertLess(finals[0][4], SIZE)
        self.assertEqual(self.stream.LastError(1), "cancelled")
        with self.assertRaises(dbus.DBusException) as refused:
            self.stream.Cancel(1)
        self.assertEqual(refused.exception.get_dbus_name(),
                         "org.freedesktop.DBus.Error.InvalidArgs")
        # The engine's end of the pipe was closed with the request: the reader sees its end.
        os.set_blocking(reader, False)

        def ended():
            try:
                return os.read(reader, 1 << 20) == b""
            except BlockingIOError:
                return False

        self.assertTrue(wait_for(ended, 10))
        os.close(reader)
        # The instance is freed at the next 2-second tick; its connection and thread go.
        self.assertTrue(wait_for(lambda: descriptors(self.pid) == before[0], 10),
                        (descriptors(self.pid), before[0]))
        self.assertEqual(self.stream.LastError(1), "cancelled")
        if reason := resident_memory_unmeasured():
            self.skipTest(reason)
        self.assertLess(resident_kb(self.pid) - before[1], 8 << 10)


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
