#!/usr/bin/python3
"""Netvane's events from Python: creates a Linkvane engine, connects an event sink,
raises an event and prints the events the sink receives.

Needs netvane registered for this user once (netvane -RegServer) and python3-dbus
with PyGObject (Debian: python3-dbus, python3-gi).
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

EVENTS = "org.netvane.LinkvaneEvents1"


def show(value):
    """Byte arrays arrive as dbus.ByteArray; print them as bytes."""
    return repr(bytes(value)) if isinstance(value, dbus.ByteArray) else repr(value)


class Sink(dbus.service.Object):
    """The engine calls these methods, one event at a time, and waits for each answer."""

    @dbus.service.method(EVENTS, in_signature="ii")
    def InstStatus(self, inst_id, status):
        print(f"InstStatus({inst_id}, {status})")

    @dbus.service.method(EVENTS, in_signature="iiv", byte_arrays=True)
    def ServerCallBack(self, conn_id, code, data):
        print(f"ServerCallBack({conn_id}, {code}, {show(data)})")

    @dbus.service.method(EVENTS, in_signature="ivii", byte_arrays=True)
    def ClientResponse(self, inst_id, head, body_size, status):
        print(f"ClientResponse({inst_id}, {show(head)}, {body_size}, {status})")

    @dbus.service.method(EVENTS, in_signature="ii")
    def ClientJIT(self, inst_id, rw_mode):
        print(f"ClientJIT({inst_id}, {rw_mode})")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    # The bus starts a netvane process for this object; only this connection may use it.
    # Call the class's well-known name directly rather than through a proxy: a proxy
    # first looks the name's owner up, and a process gives the name up once it has
    # made an object, so that owner may already be on its way out.
    name, path = bus.call_blocking("org.netvane.Linkvane", "/org/netvane/Linkvane",
                                   "org.netvane.ClassFactory1", "CreateInstance", "", ())
    engine = bus.get_object(name, path)
    linkvane = dbus.Interface(engine, "org.netvane.Linkvane1")
    print(f"engine {path} in {name}, version {linkvane.Version()}")

    Sink(bus, "/example/sink")
    cookie = engine.Advise(dbus.ObjectPath("/example/sink"),
                           dbus_interface="org.netvane.ConnectionPoint1")
    print(f"sink connected, cookie {cookie}")

    loop = GLib.MainLoop()
    outcome = {"status": 1}

    def answered():
        print("RaiseServerCallBack returned")
        engine.Release(dbus_interface="org.netvane.Object1")
        outcome["status"] = 0
        loop.quit()

    def failed(error):
        print(f"RaiseServerCallBack failed: {error}", file=sys.stderr)
        loop.quit()

    # The engine delivers the event before it answers, so the call is made without
    # blocking: the loop must keep running to serve the sink meanwhile.
    linkvane.RaiseServerCallBack(1, 42, dbus.ByteArray(b"hello"),
                                 reply_handler=answered, error_handler=failed)
    loop.run()
    return outcome["status"]


if __name__ == "__main__":
    sys.exit(main())
