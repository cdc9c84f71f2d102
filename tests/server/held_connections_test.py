#!/usr/bin/python3
"""A netvane process started with a soft descriptor limit of 1024 and a hard one of 4096
holds 1000 web-server connections and serves them.

    held_connections_test.py NETVANE_PROGRAM [unittest arguments]

The engine process is started by hand (with those limits) rather than by the bus, which
would hand it its own; it takes the class's bus name, so the creation below reaches it.
"""
import os
import resource
import socket
import subprocess
import sys
import time
import unittest

import dbus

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


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class HeldConnectionsTest(unittest.TestCase):
    def setUp(self):
        subprocess.run([PROGRAM, "-RegServer"], check=True)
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

    def test_thousand_connections_with_a_hard_limit_of_4096(self):
        self.assertEqual(limits_of(self.process.pid), (4096, 4096))
        self.assertEqual(int(self.engine.ServerStart("Servlet.cHttp", PORT)), 3)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        for _ in range(HELD):
            self.sockets.append(socket.create_connection(("127.0.0.1", PORT), timeout=10))
            # One at a time: the listener's backlog is 5, and a full backlog drops connects
            # for a second.
            self.assertTrue(wait_for(lambda: int(self.engine.BusyCount()) >= len(self.sockets), 10),
                            "%d connections taken of %d" % (int(self.engine.BusyCount()),
                                                            len(self.sockets)))
        self.assertEqual(int(self.engine.BusyCount()), HELD)
        # The first twenty run; the rest wait for a thread. A running one is served, and
        # once the others end, the next waiting one.
        first, waiting = self.sockets[0], self.sockets[20]
        first.sendall(b"GET /missing HTTP/1.0\r\n\r\n")
        first.settimeout(30)
        self.assertTrue(first.recv(4096).startswith(b"HTTP/1.1 404 Not Found\r\n"))
        waiting.sendall(b"GET /missing HTTP/1.0\r\n\r\n")
        for s in self.sockets[1:20]:
            s.close()
        waiting.settimeout(30)
        self.assertTrue(waiting.recv(4096).startswith(b"HTTP/1.1 404 Not Found\r\n"))

if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
