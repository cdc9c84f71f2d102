#!/usr/bin/python3
"""A netvane process started with a soft descriptor limit of 1024 and a hard one of 4096
holds 1000 web-server connections and serves them.

    held_connections_test.py NETVANE_PROGRAM [unittest arguments]

The engine process is started by hand (with those limits) rather than by the bus, which
would hand it its own; it takes the class's bus name, so the creation below reaches it.
"""
import os
import resource
import select
import socket
import subprocess
import sys
import time
import unittest

import dbus

from netvane_testing import take_arguments, wait_for

BUS_NAME = "org.netvane.Linkvane"
FACTORY_PATH = "/org/netvane/Linkvane"
LINKVANE = "org.netvane.Linkvane1"
PORT = 18932
HELD = 1000
PROGRAM = None


def limits_of(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    return None


def peer_closed(sock):
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        return True


class HeldConnectionsTest(unittest.TestCase):
    def setUp(self):
        self.bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        self.process = subprocess.Popen(
            [PROGRAM, "--embedding"],
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 4096)))
        self.assertTrue(wait_for(lambda: self.bus.name_has_owner(BUS_NAME), 20))
        factory = self.bus.get_object(BUS_NAME, FACTORY_PATH, introspect=False)
        name, path = factory.CreateInstance(dbus_interface="org.netvane.ClassFactory1")
        self.object = self.bus.get_object(name, path, introspect=False)
        self.engine = dbus.Interface(self.object, LINKVANE)
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        try:
            self.object.Release(dbus_interface="org.netvane.Object1")
        except dbus.DBusException:
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def ended(self):
        """Connections the server has closed (running ones idle for 30 s are)."""
        return sum(1 for s in self.sockets if peer_closed(s))

    def test_thousand_connections_with_a_hard_limit_of_4096(self):
        self.assertEqual(limits_of(self.process.pid), (4096, 4096))
        self.assertEqual(int(self.engine.ServerStart("Servlet.cHttp", PORT)), 3)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        def taken():
            busy = int(self.engine.BusyCount())
            return busy >= len(self.sockets) or busy + self.ended() >= len(self.sockets)
        for _ in range(HELD):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            s.settimeout(None)  # blocking: a MSG_DONTWAIT peek then never waits
            self.sockets.append(s)
            # One at a time: the listener's backlog is 5, and a full backlog drops connects
            # for a second.
            self.assertTrue(wait_for(taken, 10), "%d connections taken of %d" % (
                int(self.engine.BusyCount()) + self.ended(), len(self.sockets)))
        # Every connection is held (or was served its idle time and closed).
        self.assertGreaterEqual(int(self.engine.BusyCount()), HELD - self.ended())
        # Twenty run at a time; the others wait for a thread. Asked on the first 60, the
        # running ones answer; as each answered one is closed, a waiting one runs and answers.
        asked = [s for s in self.sockets[:60] if not peer_closed(s)]
        for s in asked:
            s.sendall(b"GET /missing HTTP/1.0\r\n\r\n")
        answered = 0
        deadline = time.monotonic() + 60
        while answered < 25 and asked and time.monotonic() < deadline:
            ready, _, _ = select.select(asked, [], [], 1)
            for s in ready:
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 404 Not Found\r\n"))
                answered += 1
                asked.remove(s)
                s.close()
                self.sockets.remove(s)
        self.assertGreaterEqual(answered, 25)

if __name__ == "__main__":
    PROGRAM, = take_arguments(sys.argv)
    unittest.main(argv=sys.argv)
