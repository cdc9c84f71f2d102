#!/usr/bin/python3
"""A download through Netvane over the engine's private peer-to-peer connection.

    peer.py URL

Creates a Linkvane engine over the session bus, asks it for its peer connection
(org.netvane.Peer1.Connect answers a socket), and from then on talks to the engine over
that socket with PyGObject's Gio.DBusConnection: the sink is exported there and advised
there, so the events come over it, and ReadData takes the body over it, without the bus
daemon in between. Prints the events and the body's size and MD5.

Needs netvane registered for this user once (netvane -RegServer) and PyGObject
(Debian: python3-gi).
"""
import hashlib
import sys
import urllib.parse

from gi.repository import Gio, GLib

LINKVANE = "org.netvane.Linkvane1"

# The events interface, as the sink implements it (interfaces/org.netvane.LinkvaneEvents1.xml).
SINK_XML = """
<node>
  <interface name="org.netvane.LinkvaneEvents1">
    <method name="InstStatus"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="ServerCallBack">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="v" direction="in"/>
    </method>
    <method name="ClientResponse">
      <arg type="i" direction="in"/><arg type="v" direction="in"/>
      <arg type="i" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="ClientJIT"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  </interface>
</node>
"""


def byte_array(data):
    """A byte array as the engine takes it: a variant holding ay."""
    return GLib.Variant("v", GLib.Variant("ay", data))


def main():
    url = urllib.parse.urlsplit(sys.argv[1])
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    # The engine is created over the bus, and belongs to this bus connection.
    created = bus.call_sync("org.netvane.Linkvane", "/org/netvane/Linkvane",
                            "org.netvane.ClassFactory1", "CreateInstance", None,
                            GLib.VariantType("((so))"), Gio.DBusCallFlags.NONE, -1, None)
    name, path = created.unpack()[0]

    # Its peer connection: one end of a socket pair, as a descriptor. Only this process
    # may use it; the engine serves the same object on it.
    answer, fds = bus.call_with_unix_fd_list_sync(
        name, path, "org.netvane.Peer1", "Connect", None, GLib.VariantType("(h)"),
        Gio.DBusCallFlags.NONE, -1, None, None)
    fd = fds.get(answer.unpack()[0])  # a descriptor of our own
    stream = Gio.Socket.new_from_fd(fd).connection_factory_create_connection()
    peer = Gio.DBusConnection.new_sync(stream, None,
                                       Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT, None, None)

    def call(member, signature=None, *args):
        """A method of the engine, over the peer connection (no bus name there)."""
        parameters = GLib.Variant(signature, args) if signature else None
        return peer.call_sync(None, path, LINKVANE, member, parameters, None,
                              Gio.DBusCallFlags.NONE, -1, None)

    print(f"engine {path} in {name}, version {call('Version').unpack()[0]}, over its peer connection")

    loop = GLib.MainLoop()
    body = {"size": 0, "md5": hashlib.md5()}

    def on_event(connection, sender, object_path, interface, member, parameters, invocation):
        # Called on the peer connection, so the engine's answers come over it too.
        if member == "ClientJIT":
            inst, mode = parameters.unpack()
            if mode == 0:
                data = call("ReadData", "(ii)", inst, 1 << 20).get_child_value(0).get_variant()
                chunk = data.get_data_as_bytes().get_data() if data.get_type_string() == "ay" else b""
                body["size"] += len(chunk)
                body["md5"].update(chunk)
        elif member == "ClientResponse":
            inst, head, size, status = parameters.unpack()
            print(f"ClientResponse({inst}, {bytes(head).splitlines()[0]!r}, {size}, {status})")
            loop.quit()
        else:
            print(f"{member}{parameters.unpack()}")
        invocation.return_value(None)

    sink_info = Gio.DBusNodeInfo.new_for_xml(SINK_XML).interfaces[0]
    peer.register_object("/example/sink", sink_info, on_event, None, None)
    peer.call_sync(None, path, "org.netvane.ConnectionPoint1", "Advise",
                   GLib.Variant("(o)", ("/example/sink",)), None, Gio.DBusCallFlags.NONE, -1, None)

    head = f"GET {url.path or '/'} HTTP/1.1\r\nHost: {url.hostname}".encode()
    queued = call("ClientRequest", "(sivvii)", url.hostname, url.port or 80, byte_array(head),
                  byte_array(b""), 0, 0).unpack()[0]
    if queued != 3:
        print("the request was refused", file=sys.stderr)
        return 1
    loop.run()
    print(f"body {body['size']} bytes, md5 {body['md5'].hexdigest()}")

    # Released over the bus; the engine then closes the peer connection.
    bus.call_sync(name, path, "org.netvane.Object1", "Release", None, None,
                  Gio.DBusCallFlags.NONE, -1, None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
