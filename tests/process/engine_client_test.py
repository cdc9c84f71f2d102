#!/usr/bin/python3
"""The netvane engine as an independent python3-dbus client sees it.

    engine_client_test.py NETVANE_PROGRAM [unittest arguments]

Registers NETVANE_PROGRAM for this user (the session bus of the test environment reads
$XDG_DATA_HOME/dbus-1/services), lets the bus start engine processes and talks to them
over the bus only: methods, events to sinks and to the direct callback object, access.
"""
import hashlib
import math
import os
import struct
import sys
import unittest

import dbus
import dbus.service

from netvane_testing import Sink, plain, take_arguments, wait_for

BUS_NAME = "org.netvane.Linkvane"
FACTORY_PATH = "/org/netvane/Linkvane"
LINKVANE = "org.netvane.Linkvane1"
CONNECTION_POINT = "org.netvane.ConnectionPoint1"
OBJECT = "org.netvane.Object1"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"


def new_connection():
    """A connection of its own, as a separate client program would have."""
    return dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])


class Engine:
    """One Linkvane object made through the class factory on `connection`."""

    def __init__(self, connection):
        self.connection = connection
        # Straight to the well-known name, as a client should: a proxy would first look
        # up an owner that may be giving the name up (docs/examples/events.py).
        name, path = connection.call_blocking(BUS_NAME, FACTORY_PATH,
                                              "org.netvane.ClassFactory1", "CreateInstance",
                                              "", ())
        self.name, self.path = str(name), str(path)
        self.proxy = connection.get_object(self.name, self.path)
        self.methods = dbus.Interface(self.proxy, LINKVANE)
        self.points = dbus.Interface(self.proxy, CONNECTION_POINT)

    def release(self):
        try:
            self.proxy.Release(dbus_interface=OBJECT)
        except dbus.DBusException:
            pass

    def call_async(self, member, *args):
        """Calls without blocking, so this process keeps serving its sinks meanwhile."""
        outcome = {}
        getattr(self.methods, member)(
            *args,
            reply_handler=lambda *values: outcome.setdefault("reply", values),
            error_handler=lambda error: outcome.setdefault("error", error))
        assert wait_for(lambda: outcome), member + " got no answer"
        if "error" in outcome:
            raise outcome["error"]
        return outcome["reply"]


def on_server_callback(action):
    """A sink's on_event that runs `action` before each ServerCallBack."""
    return lambda member, *args: action() if member == "ServerCallBack" else None


class DirectInstStatusOnly(dbus.service.Object):
    """A direct callback object that knows one member only."""

    def __init__(self, connection, path, log):
        super().__init__(connection, path)
        self.path, self.log = path, log

    @dbus.service.method("org.example.Direct", in_signature="ii")
    def Direct_InstStatus(self, inst, status):
        self.log.append((self.path, "Direct_InstStatus", int(inst), int(status)))


class DirectServerCallBackOnly(dbus.service.Object):
    def __init__(self, connection, path, log):
        super().__init__(connection, path)
        self.path, self.log = path, log

    @dbus.service.method("org.example.Direct", in_signature="iiv", byte_arrays=True)
    def Direct_ServerCallBack(self, conn, code, data):
        self.log.append((self.path, "Direct_ServerCallBack", int(conn), int(code), plain(data)))


# RFC 1321's compression function, to compute a digest from a state other than the
# initial one (MD5Final clears the context, so a second MD5Final starts from zeros).
_S = [7, 12, 17, 22] * 4 + [5, 9, 14, 20] * 4 + [4, 11, 16, 23] * 4 + [6, 10, 15, 21] * 4
_K = [int(abs(math.sin(i + 1)) * 2**32) & 0xFFFFFFFF for i in range(64)]


def md5_from_state(state, data):
    message = data + b"\x80" + b"\0" * ((55 - len(data)) % 64) + struct.pack("<Q", len(data) * 8)
    for at in range(0, len(message), 64):
        words = struct.unpack("<16I", message[at:at + 64])
        a, b, c, d = state
        for i in range(64):
            if i < 16:
                f, g = (b & c) | (~b & d), i
            elif i < 32:
                f, g = (d & b) | (~d & c), (5 * i + 1) % 16
            elif i < 48:
                f, g = b ^ c ^ d, (3 * i + 5) % 16
            else:
                f, g = c ^ (b | ~d), (7 * i) % 16
            f = (f + a + _K[i] + words[g]) & 0xFFFFFFFF
            a, d, c = d, c, b
            b = (b + (((f << _S[i]) | (f >> (32 - _S[i]))) & 0xFFFFFFFF)) & 0xFFFFFFFF
        state = [(x + y) & 0xFFFFFFFF for x, y in zip(state, (a, b, c, d))]
    return struct.pack("<4I", *state)


RFC1321_INPUTS = [
    b"", b"a", b"abc", b"message digest", b"abcdefghijklmnopqrstuvwxyz",
    b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
    b"1234567890" * 8,
]


class EngineTest(unittest.TestCase):
    def setUp(self):
        self.connection = new_connection()
        self.engine = Engine(self.connection)
        self.m = self.engine.methods

    def tearDown(self):
        self.engine.release()
        self.connection.close()


class Methods(EngineTest):
    def test_version(self):
        self.assertEqual(self.m.Version(), "1.0.0")

    def test_base64_alphabets_and_refusal(self):
        data = dbus.ByteArray(b"\xfb\xff\xbf\xfb\xef\xbe" + b"any carnal pleas")
        standard = "+/+/++++YW55IGNhcm5hbCBwbGVhcw=="
        self.assertEqual(self.m.Base64Encode(data, 0), standard)
        self.assertEqual(self.m.Base64Encode(data, 1), standard.replace("+", "!").replace("/", "*"))
        self.assertEqual(self.m.Base64Encode(data, 7), standard)
        self.assertEqual(self.m.Base64Encode(dbus.Int32(5), 0), "NULL")
        self.assertEqual(plain(self.m.Base64Decode(standard, byte_arrays=True)), bytes(data))

    def test_new_unique_id(self):
        ids = {str(self.m.NewUniqueID()) for _ in range(20)}
        self.assertEqual(len(ids), 20)
        allowed = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!*")
        for text in ids:
            self.assertEqual(len(text), 24)
            self.assertTrue(text.endswith("=="))
            self.assertLessEqual(set(text[:22]), allowed, text)

    def test_md5_gives_the_rfc1321_digests(self):
        for data in RFC1321_INPUTS:
            self.m.MD5Init()
            half = len(data) // 2
            self.m.MD5Update(dbus.ByteArray(data[:half]))
            self.m.MD5Update(dbus.ByteArray(data[half:]))
            digest = self.m.MD5Final(byte_arrays=True)
            self.assertEqual(plain(digest), hashlib.md5(data).digest(), data)
            self.assertEqual(self.m.HexEncode(digest), hashlib.md5(data).hexdigest(), data)

    def test_md5_final_twice_works_on_a_cleared_context(self):
        initial = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
        self.assertEqual(md5_from_state(initial, b"abc"), hashlib.md5(b"abc").digest())  # self-check
        self.m.MD5Init()
        self.m.MD5Update(dbus.ByteArray(b"abc"))
        self.m.MD5Final()
        second = plain(self.m.MD5Final(byte_arrays=True))
        self.assertEqual(second, md5_from_state([0, 0, 0, 0], b""))
        self.assertNotEqual(second, hashlib.md5(b"").digest())
        # A value that is no byte array feeds nothing and encodes to nothing.
        self.assertEqual(self.m.HexEncode("text"), "")

    def test_url_encode_and_decode(self):
        self.assertEqual(self.m.UrlEncode("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9%7E")
        self.assertEqual(self.m.UrlDecode("a+b%26c%3Dd%2F%C3%A9%7e"), "a b&c=d/é~")

    def test_crack_url(self):
        cases = [
            ("http://example.com", ["http", "example.com", "", "", "", "", 80, -1]),
            ("http://user:pw@example.com:8080/a/b.html?x=1&y=2#top",
             ["http", "example.com", "/a/b.html", "?x=1&y=2#top", "user", "pw", 8080, -1]),
            ("example.com/index.html", ["", "", "", "", "", "", 0, 0]),
        ]
        for url, want in cases:
            got = [plain(v) for v in self.m.CrackUrl(url)]
            self.assertEqual(got, want, url)


class Access(EngineTest):
    def test_another_client_is_refused(self):
        other = new_connection()
        try:
            proxy = other.get_object(self.engine.name, self.engine.path, introspect=False)
            for interface, member, args in [(LINKVANE, "Version", ()),
                                            (LINKVANE, "MD5Init", ()),
                                            (CONNECTION_POINT, "Advise", (dbus.ObjectPath("/s"),)),
                                            (OBJECT, "Release", ())]:
                with self.assertRaises(dbus.DBusException) as refused:
                    proxy.get_dbus_method(member, interface)(*args)
                self.assertEqual(refused.exception.get_dbus_name(), ACCESS_DENIED, member)
        finally:
            other.close()
        self.assertEqual(self.m.Version(), "1.0.0")  # the creator's object lives on

    def test_no_other_object_is_made_in_a_clients_process(self):
        # The process was activated for this client: its class factory, still reachable
        # under the process's unique name, makes nothing more, for anybody.
        for connection in (new_connection(), self.connection):
            with self.assertRaises(dbus.DBusException) as refused:
                connection.call_blocking(self.engine.name, FACTORY_PATH,
                                         "org.netvane.ClassFactory1", "CreateInstance", "", ())
            self.assertIn(refused.exception.get_dbus_name(),
                          (ACCESS_DENIED, "org.freedesktop.DBus.Error.UnknownObject",
                           "org.freedesktop.DBus.Error.UnknownMethod"))
            if connection is not self.connection:
                connection.close()
        self.assertEqual(self.m.Version(), "1.0.0")


class Events(EngineTest):
    def setUp(self):
        super().setUp()
        self.log = []
        self.objects = []

    def tearDown(self):
        for o in self.objects:
            o.remove_from_connection()
        super().tearDown()

    def sink(self, path, **kwargs):
        sink = Sink(self.connection, path, self.log, **kwargs)
        self.objects.append(sink)
        return int(self.engine.points.Advise(dbus.ObjectPath(path)))

    def direct(self, cls, path):
        self.objects.append(cls(self.connection, path, self.log))
        self.m.SetDirectCallBack(dbus.Struct(("", dbus.ObjectPath(path)), signature="so"))

    def test_server_callback_reaches_sinks_in_order_then_the_direct_object(self):
        self.sink("/sink/a")
        self.sink("/sink/broken", fail=True)
        self.sink("/sink/gone")
        self.sink("/sink/b")
        self.objects[2].remove_from_connection()  # advised, then no longer there
        self.objects.pop(2)
        self.direct(DirectServerCallBackOnly, "/direct")
        values = [dbus.ByteArray(b"\0\x01abc\xff"), dbus.String("text"), dbus.Int32(-7)]
        for value in values:
            del self.log[:]
            self.engine.call_async("RaiseServerCallBack", 7, 8, value)
            want = plain(value)
            self.assertEqual(self.log, [
                ("/sink/a", "ServerCallBack", 7, 8, want),
                ("/sink/broken", "ServerCallBack", 7, 8, want),
                ("/sink/b", "ServerCallBack", 7, 8, want),
                ("/direct", "Direct_ServerCallBack", 7, 8, want),
            ])

    def test_unadvised_sink_hears_nothing_more(self):
        first = self.sink("/sink/a")
        self.sink("/sink/b")
        self.engine.points.Unadvise(dbus.UInt32(first))
        self.engine.call_async("RaiseServerCallBack", 1, 2, dbus.Int32(3))
        self.assertEqual(self.log, [("/sink/b", "ServerCallBack", 1, 2, 3)])
        with self.assertRaises(dbus.DBusException):
            self.engine.points.Unadvise(dbus.UInt32(first))

    def test_sink_may_call_the_engine_inside_its_handler(self):
        answers = []
        self.sink("/sink/a", on_event=on_server_callback(lambda: answers.append(
            (str(self.m.Version()), int(self.m.BusyCount())))))
        self.engine.call_async("RaiseServerCallBack", 1, 2, dbus.Int32(3))
        self.assertEqual(answers, [("1.0.0", 0)])

    def test_release_inside_a_handler_lets_the_event_finish(self):
        self.sink("/sink/a", on_event=on_server_callback(
            lambda: self.engine.proxy.Release(dbus_interface=OBJECT)))
        self.sink("/sink/b")
        self.engine.call_async("RaiseServerCallBack", 1, 2, dbus.Int32(3))
        self.assertEqual([entry[0] for entry in self.log], ["/sink/a", "/sink/b"])
        with self.assertRaises(dbus.DBusException):
            self.m.Version()

    def test_direct_object_without_the_member_misses_the_event(self):
        self.sink("/sink/a")
        self.direct(DirectInstStatusOnly, "/direct")
        self.engine.call_async("RaiseServerCallBack", 4, 5, dbus.Int32(6))
        self.assertEqual(self.log, [("/sink/a", "ServerCallBack", 4, 5, 6)])

    def test_direct_object_hears_the_stop_and_nothing_else(self):
        self.sink("/sink/a")
        self.direct(DirectInstStatusOnly, "/direct")
        self.assertEqual(int(self.m.ServerStart("Netvane.NoServlet", 18765)), 3)
        self.m.ServerStop()
        self.assertTrue(wait_for(lambda: ("/direct", "Direct_InstStatus", 0, 6) in self.log, 6))
        self.assertTrue(all(entry[1] in ("InstStatus",) or entry[0] == "/direct"
                            for entry in self.log))
        self.assertEqual({e for e in self.log if e[0] == "/direct"},
                         {("/direct", "Direct_InstStatus", 0, 6)})
        self.assertIn(("/sink/a", "InstStatus", 0, 6), self.log)


if __name__ == "__main__":
    take_arguments(sys.argv)
    unittest.main(argv=sys.argv, verbosity=2)
