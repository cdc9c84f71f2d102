#!/usr/bin/python3
"""A download straight into a file: the engine writes the body, only events cross the bus.

    download_to_file.py URL FILE

Creates a Linkvane engine, asks it for URL and, when the instance reports itself
connected, hands it FILE (opened here) with org.netvane.Stream1.ReceiveBodyTo. The engine
writes every body byte into the file on its connection's thread; no ClientJIT read event
comes, and ClientResponse reports the end once the file has every byte. Prints the
events and the file's size.

Needs netvane registered for this user once (netvane -RegServer) and python3-dbus with
PyGObject (Debian: python3-dbus, python3-gi).
"""
import os
import sys
import urllib.parse

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

EVENTS = "org.netvane.LinkvaneEvents1"
CONNECTED = 202


class Sink(dbus.service.Object):
    def __init__(self, bus, path, engine, file, loop):
        super().__init__(bus, path)
        self.stream = dbus.Interface(engine, "org.netvane.Stream1")
        self.file, self.loop, self.outcome = file, loop, None

    @dbus.service.method(EVENTS, in_signature="ii")
    def InstStatus(self, inst_id, status):
        print(f"InstStatus({inst_id}, {status})")
        if status == CONNECTED:
            # The engine waits for this handler: no body byte has moved yet. It keeps a
            # descriptor of its own; ours stays open for us.
            self.stream.ReceiveBodyTo(inst_id, dbus.types.UnixFd(self.file))

    @dbus.service.method(EVENTS, in_signature="iiv")
    def ServerCallBack(self, conn_id, code, data):
        pass

    @dbus.service.method(EVENTS, in_signature="ivii", byte_arrays=True)
    def ClientResponse(self, inst_id, head, body_size, status):
        print(f"ClientResponse({inst_id}, {bytes(head).splitlines()[0]!r}, {body_size}, {status})")
        self.outcome = status
        self.loop.quit()

    @dbus.service.method(EVENTS, in_signature="ii")
    def ClientJIT(self, inst_id, rw_mode):
        # Only 1 comes (the request may take more bytes; a GET has none): the body's
        # bytes go to the file, not through ReadData.
        if rw_mode != 1:
            print(f"ClientJIT({inst_id}, {rw_mode})")


def main():
    url = urllib.parse.urlsplit(sys.argv[1])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name, path = bus.call_blocking("org.netvane.Linkvane", "/org/netvane/Linkvane",
                                   "org.netvane.ClassFactory1", "CreateInstance", "", ())
    engine = bus.get_object(name, path)
    linkvane = dbus.Interface(engine, "org.netvane.Linkvane1")

    loop = GLib.MainLoop()
    with open(sys.argv[2], "wb") as file:
        sink = Sink(bus, "/example/sink", engine, file, loop)
        engine.Advise(dbus.ObjectPath("/example/sink"),
                      dbus_interface="org.netvane.ConnectionPoint1")
        head = f"GET {url.path or '/'} HTTP/1.1\r\nHost: {url.netloc}"
        linkvane.ClientRequest(url.hostname, url.port or 80, dbus.ByteArray(head.encode()),
                               dbus.ByteArray(b""), 0, 0)
        loop.run()
    engine.Release(dbus_interface="org.netvane.Object1")
    print(f"{sys.argv[2]}: {os.path.getsize(sys.argv[2])} bytes")
    return 0 if sink.outcome == 200 else 1


if __name__ == "__main__":
    sys.exit(main())
