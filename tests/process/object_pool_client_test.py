#!/usr/bin/python3
"""The engine's object pool as an independent python3-dbus client sees it.

    object_pool_client_test.py NETVANE_PROGRAM COUNTER_PLUGIN [unittest arguments]

Registers NETVANE_PROGRAM and the plugin class "Test.Counter" (COUNTER_PLUGIN) for this
user, then acquires, calls and releases pooled objects over the bus only: the lent
object answers org.netvane.Dispatch1.Invoke for the engine's creator and nobody else.
"""
import os
import subprocess
import sys
import unittest
import urllib.request

import dbus

import engine_client_test as base
from netvane_testing import plain, take_arguments

DISPATCH = "org.netvane.Dispatch1"
CALL_FAILED = "org.netvane.Error.CallFailed"
COUNTER = "Test.Counter"
PLUGIN = None
HERE = os.path.dirname(os.path.abspath(__file__))
COMPARE = os.path.join(HERE, "..", "bus", "compare_introspection.py")
DISPATCH_XML = os.path.join(HERE, "..", "..", "interfaces", DISPATCH + ".xml")


def register_counter():
    folder = os.path.join(os.environ["XDG_DATA_HOME"], "netvane", "classes")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, COUNTER), "w") as f:
        f.write(f"kind=plugin\nlibrary={PLUGIN}\n")


class ObjectPool(unittest.TestCase):
    def setUp(self):
        self.connection = base.new_connection()
        self.engine = base.Engine(self.connection)
        self.m = self.engine.methods

    def tearDown(self):
        self.engine.release()
        self.connection.close()

    def acquire(self):
        key, (name, path) = self.m.AcquireObject(COUNTER)
        return str(key), str(name), str(path)

    def invoke(self, connection, name, path, member, args):
        result, out = connection.call_blocking(name, path, DISPATCH, "Invoke", "sav",
                                               (member, args))
        return plain(result), [plain(v) for v in out]

    def test_lent_objects_are_called_by_name_and_come_back_after_release(self):
        key1, name1, path1 = self.acquire()
        key2, name2, path2 = self.acquire()
        self.assertEqual(len(key1), 32)
        self.assertNotEqual(key1, key2)
        self.assertEqual(name1, self.engine.name)
        self.assertNotEqual(path1, path2)
        self.assertEqual((int(self.m.PoolCount(0)), int(self.m.PoolCount(1))), (2, 0))

        # A call by name; by-reference arguments come back in the reply.
        self.assertEqual(self.invoke(self.connection, name1, path1, "ServerJIT", [1, 0]),
                         (1, [1, 0]))
        result, args = self.invoke(self.connection, name1, path1, "ServerInit",
                                   ["peer", dbus.ByteArray(b"head"), 10, 0, 0])
        self.assertEqual(result, 11)
        self.assertEqual(args[1:], ["count 11", 10, 0, 11])
        # A member the object lacks, or arguments that do not fit: a D-Bus error.
        for member, args in (("NoSuchMethod", []), ("ServerJIT", ["x", 0])):
            with self.assertRaises(dbus.DBusException) as failed:
                self.invoke(self.connection, name1, path1, member, args)
            self.assertEqual(failed.exception.get_dbus_name(), CALL_FAILED)

        # Released and acquired again: the same object, key and path, with its state.
        self.assertEqual(int(self.m.ReleaseObject(key1)), 0)
        self.assertEqual(int(self.m.ReleaseObject(key1)), 0)
        self.assertEqual((int(self.m.PoolCount(0)), int(self.m.PoolCount(1))), (2, 1))
        self.assertEqual(self.acquire(), (key1, name1, path1))
        self.assertEqual(self.invoke(self.connection, name1, path1, "ServerJIT", [1, 0])[0], 12)
        self.assertEqual(int(self.m.PoolCount(1)), 0)

    def test_only_the_engines_creator_reaches_a_lent_object(self):
        _, name, path = self.acquire()
        other = base.new_connection()
        try:
            with self.assertRaises(dbus.DBusException) as refused:
                self.invoke(other, name, path, "ServerJIT", [1, 0])
            self.assertEqual(refused.exception.get_dbus_name(), base.ACCESS_DENIED)
        finally:
            other.close()
        self.assertEqual(self.invoke(self.connection, name, path, "ServerJIT", [1, 0])[0], 1)

    def test_a_lent_object_shows_the_installed_xml(self):
        _, name, path = self.acquire()
        compared = subprocess.run(["/usr/bin/python3", COMPARE, name, path, DISPATCH_XML],
                                  capture_output=True, text=True)
        self.assertEqual(compared.returncode, 0, compared.stdout + compared.stderr)

    def test_classes_that_make_nothing_give_an_empty_key_and_no_object(self):
        for prog_id in ("No.Such.Class", "x" * 258, "Netvane.NoServlet"):
            key, (name, path) = self.m.AcquireObject(prog_id)
            self.assertEqual((str(key), str(name), str(path)), ("", "", "/"), prog_id[:20])
        self.assertEqual(int(self.m.PoolCount(0)), 0)

    def test_a_dbus_class_is_made_through_its_class_factory_and_reached_through_the_engine(self):
        folder = os.path.join(os.environ["XDG_DATA_HOME"], "netvane", "classes")
        with open(os.path.join(folder, "Test.Engine"), "w") as f:
            f.write(f"kind=dbus\nbus_name={base.BUS_NAME}\npath={base.FACTORY_PATH}\n")
        key, (name, path) = self.m.AcquireObject("Test.Engine")
        self.assertEqual(len(str(key)), 32)
        self.assertEqual(int(self.m.PoolCount(0)), 1)
        # Another engine process made it for this one, which alone may call it: the engine
        # lends it to its own client through an object of its own.
        self.assertEqual(str(name), self.engine.name)
        self.assertTrue(str(path).startswith(self.engine.path + "/pool/"), path)
        # Any member it has, by name: Version of the other engine (no arguments), Base64Encode
        # (a variant and a long); the reply's values follow the arguments.
        self.assertEqual(self.invoke(self.connection, name, path, "Version", []),
                         ("1.0.0", ["1.0.0"]))
        result, args = self.invoke(self.connection, name, path, "Base64Encode",
                                   [dbus.ByteArray(b"hi"), 0])
        self.assertEqual(result, "aGk=")
        for member, args in (("NoSuchMethod", []), ("Version", [1])):
            with self.assertRaises(dbus.DBusException) as failed:
                self.invoke(self.connection, name, path, member, args)
            self.assertEqual(failed.exception.get_dbus_name(), CALL_FAILED)
        other = base.new_connection()
        try:
            with self.assertRaises(dbus.DBusException) as refused:
                self.invoke(other, name, path, "Version", [])
            self.assertEqual(refused.exception.get_dbus_name(), base.ACCESS_DENIED)
        finally:
            other.close()

    def test_a_member_beyond_the_servlet_methods_is_called_by_name(self):
        _, name, path = self.acquire()
        self.assertEqual(self.invoke(self.connection, name, path, "Add", [7]), (1, [7]))
        self.assertEqual(self.invoke(self.connection, name, path, "Add", [7]), (1, [14]))

    def test_servlets_share_a_pooled_object_through_their_engine(self):
        # Each request runs a servlet of its own, which borrows a Test.Counter from the pool,
        # adds 5 with a by-reference argument and gives the object back.
        port = 18641
        self.assertEqual(int(self.m.ServerStart(COUNTER, port)), 3)
        try:
            bodies = [urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10).read()
                      for _ in range(2)]
        finally:
            self.m.ServerStop()
        self.assertEqual(bodies, [b"count 5 added", b"count 10 added"])
        self.assertEqual((int(self.m.PoolCount(0)), int(self.m.PoolCount(1))), (1, 1))

    def test_the_lent_object_goes_with_its_engine(self):
        _, name, path = self.acquire()
        self.engine.release()
        with self.assertRaises(dbus.DBusException):
            self.invoke(self.connection, name, path, "ServerJIT", [1, 0])


def setUpModule():
    register_counter()


if __name__ == "__main__":
    _, PLUGIN = take_arguments(sys.argv, 2)
    unittest.main(argv=sys.argv, verbosity=2)
