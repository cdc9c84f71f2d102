#!/usr/bin/python3
"""RaiseServerCallBack from a python3-dbus client whose sinks live on the connection it
calls from, against netvane processes the bus starts.

    blocking_raise_test.py NETVANE_PROGRAM [unittest arguments]

A plain blocking call (what most bindings do by default) cannot serve its sinks while it
waits: it is answered once the event is on its way, and the event is served afterwards.
A call made without blocking still sees every sink's event before the answer.
"""
import os
import sys
import time
import unittest

import dbus

from netvane_testing import Sink, run_registered, wait_for


class RaiseServerCallBack(unittest.TestCase):
    def setUp(self):
        self.connection = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        name, path = self.connection.call_blocking(
            "org.netvane.Linkvane", "/org/netvane/Linkvane", "org.netvane.ClassFactory1",
            "CreateInstance", "", ())
        self.engine = self.connection.get_object(str(name), str(path), introspect=False)
        self.linkvane = dbus.Interface(self.engine, "org.netvane.Linkvane1")
        self.seen = []
        self.sinks = []
        for sink_path in ("/test/sink1", "/test/sink2"):
            self.sinks.append(Sink(self.connection, sink_path, self.seen))
            self.engine.Advise(dbus.ObjectPath(sink_path),
                               dbus_interface="org.netvane.ConnectionPoint1")

    def tearDown(self):
        try:
            self.engine.Release(dbus_interface="org.netvane.Object1")
        except dbus.DBusException:
            pass
        for sink in self.sinks:
            sink.remove_from_connection()
        self.connection.close()

    def test_a_blocking_call_is_answered_and_its_event_served_afterwards(self):
        for n in (1, 2):
            start = time.monotonic()
            # Below the engine's 25 s wait for a sink: a call still waiting for its sinks
            # fails here rather than being answered late.
            self.linkvane.RaiseServerCallBack(n, 42, dbus.ByteArray(b"hi"), signature="iiv",
                                              timeout=15)
            self.assertLess(time.monotonic() - start, 10)
            self.assertEqual([e for e in self.seen if e[2] == n], [])  # the loop has not run
            self.assertTrue(wait_for(lambda: len(self.seen) == 2 * n))
        self.assertEqual(self.seen, [("/test/sink1", "ServerCallBack", 1, 42, b"hi"),
                                     ("/test/sink2", "ServerCallBack", 1, 42, b"hi"),
                                     ("/test/sink1", "ServerCallBack", 2, 42, b"hi"),
                                     ("/test/sink2", "ServerCallBack", 2, 42, b"hi")])
        # The engine goes on answering.
        self.assertEqual(self.linkvane.Version(), "1.0.0")

    def test_a_call_without_blocking_sees_every_event_before_its_answer(self):
        answers = []
        self.linkvane.RaiseServerCallBack(
            7, 8, dbus.ByteArray(b"x"), signature="iiv",
            reply_handler=lambda: answers.append(len(self.seen)),
            error_handler=lambda error: answers.append(error))
        self.assertTrue(wait_for(lambda: answers))
        self.assertEqual(answers, [2])
        self.assertEqual([e[0] for e in self.seen], ["/test/sink1", "/test/sink2"])

    def test_calls_sent_without_waiting_are_served_in_turn(self):
        # Each call is answered as soon as its event is on its way, so a client that does
        # not wait sends the next while the engine still waits for the sinks: the engine
        # takes them one after the other rather than one inside another.
        answers = []
        for n in range(1000):
            self.linkvane.RaiseServerCallBack(
                n, 5, dbus.ByteArray(b"q"), signature="iiv",
                reply_handler=lambda: answers.append(True),
                error_handler=lambda error: answers.append(error))
        self.assertTrue(wait_for(lambda: len(answers) == 1000 and len(self.seen) == 2000, 60))
        self.assertEqual(answers, [True] * 1000)
        self.assertEqual([e[2] for e in self.seen[::2]], list(range(1000)))
        self.assertEqual(self.linkvane.Version(), "1.0.0")


if __name__ == "__main__":
    run_registered(sys.argv)
