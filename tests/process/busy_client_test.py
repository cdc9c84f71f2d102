#!/usr/bin/python3
"""A web server whose client is slow to answer its events, against a netvane process the
bus starts.

    busy_client_test.py NETVANE_PROGRAM [unittest arguments]

The client's event handler sleeps for 5 s on the first event (its loop is busy, as a
program's can be). Meanwhile "Servlet.cHttp" goes on serving: kept-alive requests and
requests that each close their connection all complete before the handler returns. The
events of those connections still reach the client afterwards, in order.
"""
import http.client
import os
import socket
import sys
import threading
import time
import unittest

import dbus

from netvane_testing import Sink, run_registered, wait_for

STATUS_CONN_ACCEPTED = 5


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class SleepySink(Sink):
    """Sleeps 5 s in its first event, as a client whose loop is busy elsewhere."""

    def __init__(self, connection, path):
        super().__init__(connection, path, [], on_event=self.sleep_the_first_time)
        self.sleeping = threading.Event()
        self.awake = threading.Event()

    def sleep_the_first_time(self, member, *args):
        if not self.sleeping.is_set():
            self.sleeping.set()
            time.sleep(5)
            self.awake.set()

    def statuses(self):
        """The (instance, status) of every InstStatus so far."""
        return [entry[2:] for entry in self.log if entry[1] == "InstStatus"]


class BusyClient(unittest.TestCase):
    def setUp(self):
        self.connection = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        name, path = self.connection.call_blocking(
            "org.netvane.Linkvane", "/org/netvane/Linkvane", "org.netvane.ClassFactory1",
            "CreateInstance", "", ())
        self.engine = self.connection.get_object(str(name), str(path), introspect=False)
        self.linkvane = dbus.Interface(self.engine, "org.netvane.Linkvane1")
        self.sink = SleepySink(self.connection, "/test/sleepy")
        self.engine.Advise(dbus.ObjectPath("/test/sleepy"),
                           dbus_interface="org.netvane.ConnectionPoint1")
        root = os.path.join(os.environ["XDG_DATA_HOME"], "netvane", "www")
        os.makedirs(root, exist_ok=True)
        self.page = b"small page\n" * 100
        with open(os.path.join(root, "busy.txt"), "wb") as f:
            f.write(self.page)

    def tearDown(self):
        try:
            self.engine.Release(dbus_interface="org.netvane.Object1")
        except dbus.DBusException:
            pass
        self.sink.remove_from_connection()
        self.connection.close()

    def test_servlets_serve_while_the_client_sleeps_in_an_event(self):
        port = free_port()
        self.assertEqual(self.linkvane.ServerStart("Servlet.cHttp", port), 3)
        outcome = {}

        def requests():
            try:
                first = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                first.request("GET", "/busy.txt")
                first.getresponse().read()
                # The handler now sleeps; from here on nothing the client does answers.
                if not self.sink.sleeping.wait(20):
                    outcome["error"] = "no event reached the sink"
                    return
                kept = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                bodies = []
                for _ in range(200):
                    kept.request("GET", "/busy.txt")
                    bodies.append(kept.getresponse().read())
                for _ in range(50):
                    once = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                    once.request("GET", "/busy.txt", headers={"Connection": "close"})
                    bodies.append(once.getresponse().read())
                    once.close()
                outcome["bodies"] = bodies
                outcome["while_asleep"] = not self.sink.awake.is_set()
            except Exception as error:  # reported by the test thread
                outcome["error"] = repr(error)

        worker = threading.Thread(target=requests)
        worker.start()
        self.assertTrue(wait_for(lambda: self.sink.awake.is_set() or "error" in outcome, 20))
        worker.join(30)
        self.assertNotIn("error", outcome)
        self.assertEqual(outcome["bodies"], [self.page] * 250)
        self.assertTrue(outcome["while_asleep"], "requests waited for the client's event handler")
        # Every connection's acceptance still reaches the client, once it answers again.
        self.assertTrue(wait_for(lambda: sum(
            1 for _, status in self.sink.statuses() if status == STATUS_CONN_ACCEPTED) == 52, 20))


if __name__ == "__main__":
    run_registered(sys.argv)
