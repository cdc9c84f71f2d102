#!/usr/bin/python3
"""The ComSMTP mail object as an independent python3-dbus client sees it.

    mail_client_test.py NETVANE_PROGRAM SMTP_PEER INTERFACES_DIR COMPARE_SCRIPT [unittest args]

Registers NETVANE_PROGRAM for this user, lets the bus start mail processes and talks to
them over the bus only, delivering to aiosmtpd (SMTP_PEER) on loopback.
"""
import os
import subprocess
import sys
import tempfile
import unittest

import dbus
import dbus.service

from netvane_testing import resident_memory_unmeasured, take_arguments, wait_for

BUS_NAME = "org.netvane.ComSMTP"
FACTORY_PATH = "/org/netvane/ComSMTP"
COMSMTP = "org.netvane.ComSMTP1"
EVENTS = "org.netvane.ComSMTPEvents1"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"

SMTP_PEER = INTERFACES = COMPARE = None


def new_connection():
    return dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])


class Sink(dbus.service.Object):
    def __init__(self, connection, path):
        super().__init__(connection, path)
        self.events = []

    @dbus.service.method(EVENTS, in_signature="ii")
    def MailStatus(self, mail_id, status):
        self.events.append((int(mail_id), int(status)))


class Mail:
    def __init__(self, connection, sink_path="/test/mailsink"):
        self.connection = connection
        self.name, self.path = connection.call_blocking(
            BUS_NAME, FACTORY_PATH, "org.netvane.ClassFactory1", "CreateInstance", "", ())
        self.object = connection.get_object(self.name, self.path, introspect=False)
        self.smtp = dbus.Interface(self.object, COMSMTP)
        self.sink = Sink(connection, sink_path)
        self.object.Advise(dbus.ObjectPath(sink_path),
                           dbus_interface="org.netvane.ConnectionPoint1")

    def pid(self):
        return int(self.connection.call_blocking(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", "s", (self.name,)))

    def release(self):
        self.object.Release(dbus_interface="org.netvane.Object1")


class Aiosmtpd:
    def __init__(self):
        self.inbox = tempfile.mkdtemp(prefix="netvane-inbox-")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", SMTP_PEER, "aiosmtpd", "0", self.inbox],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])

    def stop(self):
        self.process.stdin.close()
        self.process.wait(10)


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class MailObjectTest(unittest.TestCase):
    def setUp(self):
        self.peer = Aiosmtpd()
        self.addCleanup(self.peer.stop)

    def server(self):
        return f"127.0.0.1:{self.peer.port}"

    def test_interfaces_access_and_one_process_per_object(self):
        connection = new_connection()
        first, second = Mail(connection, "/test/a"), Mail(connection, "/test/b")
        self.assertNotEqual(first.name, second.name)
        for path, names in ((first.path, ["org.netvane.ComSMTP1", "org.netvane.ConnectionPoint1",
                                          "org.netvane.Object1", "org.netvane.Secure1"]),
                            (FACTORY_PATH, None)):
            if names is None:
                continue
            files = [os.path.join(INTERFACES, n + ".xml") for n in names]
            self.assertEqual(
                subprocess.run(["/usr/bin/python3", COMPARE, first.name, path] + files).returncode, 0)
        # Only the creator may use the object.
        other = new_connection()
        for interface, member in ((COMSMTP, "PendingCount"), ("org.netvane.Object1", "Release")):
            with self.assertRaises(dbus.DBusException) as caught:
                other.call_blocking(first.name, first.path, interface, member, "", ())
            self.assertEqual(caught.exception.get_dbus_name(), ACCESS_DENIED)
        pid = first.pid()
        first.release()
        self.assertTrue(wait_for(lambda: gone(pid), 10), "the process outlived its object")
        second.release()

    def test_mail_with_attachment_and_twenty_megabytes_in_little_memory(self):
        mail = Mail(new_connection())
        small = os.path.join(self.peer.inbox, "small.bin")
        with open(small, "wb") as f:
            f.write(bytes(range(256)) * 3)
        big = os.path.join(self.peer.inbox, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(20 << 20))
        body = "Hello\r\n.\r\nbye"
        body_file = os.path.join(self.peer.inbox, "body.txt")
        with open(body_file, "w") as f:
            f.write(body)
        mail.smtp.SendMail(1, self.server(), "ann@example.com", "bob@example.com", "", "Small",
                           body, small)
        mail.smtp.SendMail(2, self.server(), "ann@example.com", "bob@example.com", "", "Big",
                           body, big)
        self.assertEqual(mail.smtp.PendingCount(), 2)
        self.assertTrue(wait_for(lambda: len(mail.sink.events) >= 2, 120), mail.sink.events)
        self.assertEqual(mail.sink.events, [(1, 0), (2, 0)])
        for n, files in ((1, [small]), (2, [big])):
            check = subprocess.run(["/usr/bin/python3", SMTP_PEER, "check",
                                    os.path.join(self.peer.inbox, f"{n}.eml"), body_file] + files,
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout)
        with open(f"/proc/{mail.pid()}/status") as f:
            peak = [int(line.split()[1]) for line in f if line.startswith("VmHWM:")][0]
        print(f"netvane peak resident memory: {peak} kB", file=sys.stderr)
        mail.release()
        if reason := resident_memory_unmeasured():
            self.skipTest(reason)
        self.assertLess(peak, 64 * 1024)


if __name__ == "__main__":
    _, SMTP_PEER, INTERFACES, COMPARE = take_arguments(sys.argv, 4)
    unittest.main(argv=sys.argv)
