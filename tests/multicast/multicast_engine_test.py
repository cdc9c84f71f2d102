#!/usr/bin/python3
"""Two netvane engine processes in one multicast group, as python3-dbus clients see them.

    multicast_engine_test.py NETVANE_PROGRAM [unittest arguments]

Registers NETVANE_PROGRAM for this user, lets the bus start two engine processes and
joins both to 234.5.6.7, on a port of each test's own from 10987 up (a channel that was
left still finishes its sends, so one test's datagrams must not reach the next), the test
environment routing 224.0.0.0/4 on loopback, so nothing leaves the machine).
"""
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

import dbus
import dbus.mainloop.glib
import dbus.service

from netvane_testing import wait_for

BUS_NAME = "org.netvane.Linkvane"
FACTORY_PATH = "/org/netvane/Linkvane"
LINKVANE = "org.netvane.Linkvane1"
EVENTS = "org.netvane.LinkvaneEvents1"
GROUP, FIRST_PORT = "234.5.6.7", 10987

PROGRAM = None


class Sink(dbus.service.Object):
    """Records each ClientResponse of instance 0 with the time it arrived."""

    def __init__(self, connection, path):
        super().__init__(connection, path)
        self.path = path
        self.responses = []

    @dbus.service.method(EVENTS, in_signature="ii")
    def InstStatus(self, inst, status):
        pass

    @dbus.service.method(EVENTS, in_signature="iiv")
    def ServerCallBack(self, conn, code, data):
        pass

    @dbus.service.method(EVENTS, in_signature="ivii", byte_arrays=True)
    def ClientResponse(self, inst, head, size, status):
        if int(inst) == 0:
            self.responses.append((time.monotonic(), bytes(head).decode(), int(size), int(status)))

    @dbus.service.method(EVENTS, in_signature="ii")
    def ClientJIT(self, inst, mode):
        pass


class Member:
    """One engine object with a sink of its own, on a connection of its own."""

    count = 0

    def __init__(self):
        self.connection = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        name, path = self.connection.call_blocking(BUS_NAME, FACTORY_PATH,
                                                   "org.netvane.ClassFactory1", "CreateInstance",
                                                   "", ())
        self.proxy = self.connection.get_object(str(name), str(path))
        self.m = dbus.Interface(self.proxy, LINKVANE)
        Member.count += 1
        self.sink = Sink(self.connection, f"/test/sink{Member.count}")
        self.proxy.Advise(dbus.ObjectPath(self.sink.path),
                          dbus_interface="org.netvane.ConnectionPoint1")

    def call(self, member, *args):
        """Calls without blocking this process, which serves the sinks meanwhile."""
        outcome = {}
        getattr(self.m, member)(*args,
                                reply_handler=lambda *v: outcome.setdefault("reply", v),
                                error_handler=lambda e: outcome.setdefault("error", e))
        assert wait_for(lambda: outcome), member + " got no answer"
        if "error" in outcome:
            raise outcome["error"]
        return outcome["reply"]

    def read_all(self):
        data, count = self.call("ReadData", 0, 1 << 20)
        assert len(data) == int(count), (len(data), count)
        return bytes(data)

    def release(self):
        try:
            self.proxy.Release(dbus_interface="org.netvane.Object1")
        except dbus.DBusException:
            pass
        self.connection.close()


class WireMember:
    """A plain member of the group whose own thread waits in recv and notes each datagram's
    arrival the moment it is read, the same way for every datagram, so the pacing is
    measured on the wire, not after delivery. (Kernel time stamps are not used: the first
    datagram after timestamping is switched on may carry none and be stamped when read.)"""

    def __init__(self, port):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("", port))
        membership = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0"))
        self.socket.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self.socket.settimeout(0.1)
        self.arrivals = []
        self.arrived = threading.Condition()
        self.stopping = False
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        while not self.stopping:
            try:
                data = self.socket.recv(65536)
            except socket.timeout:
                continue
            with self.arrived:
                self.arrivals.append((time.monotonic(), data))
                self.arrived.notify_all()

    def receive(self, i):
        """The i-th datagram (from 0): its arrival time and bytes."""
        with self.arrived:
            if not self.arrived.wait_for(lambda: len(self.arrivals) > i, 10):
                raise AssertionError("datagram %d did not arrive" % i)
            return self.arrivals[i]

    def close(self):
        self.stopping = True
        self.reader.join()
        self.socket.close()


class TwoEngines(unittest.TestCase):
    tests_begun = 0

    def setUp(self):
        self.port = PORT = FIRST_PORT + TwoEngines.tests_begun
        TwoEngines.tests_begun += 1
        self.a, self.b = Member(), Member()
        self.assertEqual(self.a.call("MultiCastStart", GROUP, PORT), (3,))
        self.assertEqual(self.b.call("MultiCastStart", GROUP, PORT), (3,))

    def tearDown(self):
        for member in (self.a, self.b):
            member.call("MultiCastStop")
            member.release()

    def test_start_twice_then_stop_and_start_again(self):
        self.assertEqual(self.a.call("MultiCastStart", GROUP, self.port), (0,))
        self.a.call("MultiCastStop")
        self.assertEqual(self.a.call("MultiCastStart", GROUP, self.port), (3,))

    def test_a_message_arrives_in_three_paced_slices_at_both_members(self):
        PORT = self.port
        wire = WireMember(PORT)
        message = bytes((i * 7 + i // 253) & 0xFF for i in range(12000))
        self.a.call("MultiCastSend", dbus.ByteArray(message))
        self.assertTrue(wait_for(lambda: len(self.b.sink.responses) >= 3
                                 and len(self.a.sink.responses) >= 3))
        for member in (self.b, self.a):
            responses = member.sink.responses
            self.assertEqual([r[2] for r in responses], [5840, 11680, 12000])
            self.assertTrue(all(r[3] == 200 for r in responses))
            self.assertEqual(responses[0][1], "FromURL: 127.0.0.1\r\nFromPORT: %d" % PORT)
            self.assertEqual(member.read_all(), message)
        # On the wire, as the wire member read them: three datagrams, 200 ms apart.
        datagrams = [wire.receive(i) for i in range(3)]
        self.assertEqual([len(d[1]) for d in datagrams], [5840, 5840, 320])
        self.assertEqual(b"".join(d[1] for d in datagrams), message)
        gaps = [later[0] - earlier[0] for earlier, later in zip(datagrams, datagrams[1:])]
        # A busy machine may wake the reader late for one datagram: the bound only has to
        # tell paced datagrams from unpaced ones.
        self.assertTrue(all(0.15 < gap < 1.0 for gap in gaps), gaps)
        wire.close()
        self.assertEqual(self.b.call("ReadHeader", 0),
                         ("FromURL: 127.0.0.1\r\nFromPORT: %d" % PORT,))

    def test_each_message_has_datagrams_of_its_own(self):
        wire = WireMember(self.port)
        for sent in range(1, 4):
            self.a.call("MultiCastSend", dbus.ByteArray(b"m" * 100))
            # The event says how many bytes wait when it fires: each message's own event
            # comes before the next message is sent, so that count is this message's.
            self.assertTrue(wait_for(lambda: len(self.b.sink.responses) >= sent))
        self.assertEqual([len(wire.receive(i)[1]) for i in range(3)], [100, 100, 100])
        wire.close()
        self.assertEqual([r[2] for r in self.b.sink.responses], [100, 200, 300])

    def test_a_stop_right_after_a_send_still_delivers_the_message(self):
        message = bytes(i % 251 for i in range(12000))
        self.a.call("MultiCastSend", dbus.ByteArray(message))
        self.a.call("MultiCastStop")
        # The channel was left at once: a new one on the same group and port works.
        self.assertEqual(self.a.call("MultiCastStart", GROUP, self.port), (3,))
        self.assertTrue(wait_for(lambda: self.b.call("ReadHeader", -1)[0] != ""
                                 and len(self.b.sink.responses) >= 3))
        data, count = self.b.call("ReadData", -1, 1 << 20)
        self.assertEqual(bytes(data), message)

    def test_the_sender_answers_at_once_while_it_paces_a_large_message(self):
        self.a.call("MultiCastSend", dbus.ByteArray(b"x" * 200_000))
        slowest = 0.0
        for _ in range(20):
            start = time.monotonic()
            self.assertEqual(self.a.call("Version"), ("1.0.0",))
            slowest = max(slowest, time.monotonic() - start)
            time.sleep(0.05)
        # Sending on the main thread held it 200 ms per datagram, 7 s for this message; the
        # bound only has to catch that, on a machine that may be busy with other tests.
        print("slowest Version while sending: %.1f ms" % (slowest * 1000), file=sys.stderr)
        self.assertLess(slowest, 1.0, "slowest Version: %.3f s" % slowest)

    def test_text_sends_nothing_and_a_plain_udp_sender_is_heard(self):
        self.a.call("MultiCastSend", "not a byte array")
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.bind(("127.0.0.1", 0))
        sender.sendto(b"hello group", (GROUP, self.port))
        self.assertTrue(wait_for(lambda: self.b.sink.responses))
        wait_for(lambda: False, 0.5)
        self.assertEqual(len(self.b.sink.responses), 1, "the text went nowhere")
        self.assertEqual(self.b.sink.responses[0][1],
                         "FromURL: 127.0.0.1\r\nFromPORT: %d" % sender.getsockname()[1])
        self.assertEqual(self.b.read_all(), b"hello group")
        sender.close()


class WithoutAChannel(unittest.TestCase):
    def test_read_data_and_header_of_instance_zero_are_empty(self):
        member = Member()
        try:
            data, count = member.call("ReadData", 0, 100)
            self.assertEqual((bytes(data), int(count)), (b"", 0))
            self.assertEqual(member.call("ReadHeader", 0), ("",))
            member.call("MultiCastSend", dbus.ByteArray(b"nowhere"))
        finally:
            member.release()


def setUpModule():
    subprocess.run([PROGRAM, "-RegServer"], check=True)


if __name__ == "__main__":
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    PROGRAM = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
