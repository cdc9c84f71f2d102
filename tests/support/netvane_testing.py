"""What the Python tests share: the GLib loop that serves a client's exported objects, an
event sink, and netvane's registration for the test environment's session bus.

The test commands put this folder on PYTHONPATH (tests/CMakeLists.txt, netvane_python_test):

    from netvane_testing import Sink, register, wait_for
"""
import os
import subprocess
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

EVENTS = "org.netvane.LinkvaneEvents1"

# The sanitizer of the build under test ("address", "thread"), which CTest gives every test
# of a sanitizer build; empty in the other builds.
SANITIZER = os.environ.get("NETVANE_SANITIZER", "")


def resident_memory_unmeasured():
    """Why a netvane process's resident memory is not measured in this build, or "" when it
    is: a sanitizer's shadow memory and quarantine of freed blocks inflate it.

        if reason := resident_memory_unmeasured():
            self.skipTest(reason)
    """
    if not SANITIZER:
        return ""
    return (f"resident memory not measured under the {SANITIZER} sanitizer "
            "(its shadow memory and quarantine inflate it)")


def wait_for(condition, timeout=10.0):
    """Runs the GLib loop (which serves exported sinks and asynchronous replies) until
    condition() holds; False when `timeout` seconds pass first.

        assert wait_for(lambda: len(log) == 2)
    """
    deadline = time.monotonic() + timeout
    context = GLib.MainContext.default()
    while not condition():
        if time.monotonic() > deadline:
            return False
        if not context.iteration(False):
            time.sleep(0.002)
    return True


def register(program):
    """Registers the netvane program at `program` for this user (netvane -RegServer): the
    session bus of the test environment then activates it for Linkvane and ComSMTP objects.
    Raises subprocess.CalledProcessError when the registration fails."""
    subprocess.run([program, "-RegServer"], check=True)


def take_arguments(argv, count=1):
    """For the main of a test module run as `test.py NETVANE_PROGRAM [more ...] [unittest
    arguments]`: takes NETVANE_PROGRAM and the `count - 1` arguments after it out of argv,
    registers that netvane and lets python3-dbus use the GLib loop. Returns what it took.

        PROGRAM, PLUGIN = take_arguments(sys.argv, 2)
        unittest.main(argv=sys.argv)
    """
    taken = argv[1:1 + count]
    if len(taken) != count:
        raise SystemExit("usage: %s NETVANE_PROGRAM%s [unittest arguments]"
                         % (argv[0], " ARGUMENT" * (count - 1)))
    del argv[1:1 + count]
    register(taken[0])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    return taken


def run_registered(argv):
    """The main of a test module run as `test.py NETVANE_PROGRAM [unittest arguments]`:
    take_arguments, then the module's cases."""
    import unittest

    take_arguments(argv)
    unittest.main(module="__main__", argv=argv)


def plain(value):
    """A Python value for comparing what arrived in a D-Bus value (bytes for a byte array,
    str, int)."""
    if isinstance(value, (dbus.ByteArray, bytes)):
        return bytes(value)
    if isinstance(value, dbus.Array) and value.signature == "y":
        return bytes(int(b) for b in value)
    if isinstance(value, dbus.String):
        return str(value)
    if isinstance(value, (dbus.Int32, dbus.Int16, dbus.Int64, dbus.UInt32)):
        return int(value)
    return value


class Sink(dbus.service.Object):
    """A client's sink of org.netvane.LinkvaneEvents1 at `path` on `connection`: writes
    every event into the list `log` as (path, member, arguments...), in plain values.
    `on_event(member, *arguments)` runs first for each event (a handler that calls its
    engine, or sleeps as a client busy elsewhere); with `fail` the sink answers every event
    with an error.

        log = []
        Sink(connection, "/sink/a", log)
        engine.Advise(dbus.ObjectPath("/sink/a"), dbus_interface="org.netvane.ConnectionPoint1")
    """

    def __init__(self, connection, path, log, on_event=None, fail=False):
        super().__init__(connection, path)
        self.path, self.log, self.on_event, self.fail = path, log, on_event, fail

    def _record(self, member, *args):
        if self.on_event:
            self.on_event(member, *args)
        self.log.append((self.path, member) + tuple(plain(a) for a in args))
        if self.fail:
            raise dbus.DBusException("this sink fails", name="org.example.Error.Broken")

    @dbus.service.method(EVENTS, in_signature="ii")
    def InstStatus(self, inst, status):
        self._record("InstStatus", inst, status)

    @dbus.service.method(EVENTS, in_signature="iiv", byte_arrays=True)
    def ServerCallBack(self, conn, code, data):
        self._record("ServerCallBack", conn, code, data)

    @dbus.service.method(EVENTS, in_signature="ivii", byte_arrays=True)
    def ClientResponse(self, inst, head, size, status):
        self._record("ClientResponse", inst, head, size, status)

    @dbus.service.method(EVENTS, in_signature="ii")
    def ClientJIT(self, inst, mode):
        self._record("ClientJIT", inst, mode)
