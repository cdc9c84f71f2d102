#!/usr/bin/python3
"""netvane started by a user, as other programs on the bus see it.

    user_started_test.py NETVANE_PROGRAM [unittest arguments]

Started without a switch, netvane shows its main dialog (off-screen here) and serves both
classes meanwhile: clients create engine and mail objects in it through the class names.
A second one started while the names are held serves nothing and keeps running. SIGTERM
closes the dialog as its OK does: the process ends in order, and its objects with it.
"""
import os
import signal
import subprocess
import sys
import tempfile
import unittest

from gi.repository import Gio, GLib

from netvane_testing import wait_for

PROGRAM = None
CLASSES = {
    "org.netvane.Linkvane": "/org/netvane/Linkvane",
    "org.netvane.ComSMTP": "/org/netvane/ComSMTP",
}


class UserStarted(unittest.TestCase):
    def setUp(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.processes = []

    def tearDown(self):
        for process, log in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(10)
            log.close()

    def start(self):
        """netvane as a user starts it; its process and its stderr so far (a function)."""
        log = tempfile.TemporaryFile()
        process = subprocess.Popen([PROGRAM], stdout=subprocess.DEVNULL, stderr=log)
        self.processes.append((process, log))

        def stderr():
            log.seek(0)
            return log.read().decode()
        return process, stderr

    def call(self, name, path, interface, member, args=None, reply="()"):
        return self.bus.call_sync(name, path, interface, member, args, GLib.VariantType(reply),
                                  Gio.DBusCallFlags.NONE, 10000, None).unpack()

    def owner_pid(self, name):
        try:
            owner = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetNameOwner", GLib.Variant("(s)", (name,)),
                              "(s)")[0]
            return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                             GLib.Variant("(s)", (owner,)), "(u)")[0]
        except GLib.Error:
            return None

    def test_serves_both_classes_until_its_dialog_is_closed(self):
        first, _ = self.start()
        self.assertTrue(wait_for(lambda: all(self.owner_pid(n) == first.pid for n in CLASSES), 15))

        # A second one finds both names held: it serves nothing, says so, and stays up
        # until its own dialog is closed.
        second, second_stderr = self.start()
        self.assertTrue(
            wait_for(lambda: second_stderr().count("belongs to another process") == 2, 15),
            second_stderr())
        self.assertIsNone(second.poll())
        second.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait(15), 0, second_stderr())

        objects = {}
        for name, factory in CLASSES.items():
            objects[name] = self.call(name, factory, "org.netvane.ClassFactory1",
                                      "CreateInstance", None, "((so))")[0]
            self.assertEqual(self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                       GLib.Variant("(s)", (objects[name][0],)), "(u)")[0],
                             first.pid)
        engine = objects["org.netvane.Linkvane"]
        mail = objects["org.netvane.ComSMTP"]
        self.assertNotEqual(self.call(*engine, "org.netvane.Linkvane1", "HostName",
                                      reply="(s)")[0], "")
        self.assertEqual(self.call(*mail, "org.netvane.ComSMTP1", "PendingCount",
                                   reply="(i)")[0], 0)

        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(15), 0)
        with self.assertRaises(GLib.Error):
            self.call(*engine, "org.netvane.Linkvane1", "HostName", reply="(s)")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    unittest.main()
