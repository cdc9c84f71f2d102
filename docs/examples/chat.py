#!/usr/bin/python3
"""A chat between processes, each with an engine of its own, in one multicast group.

    chat.py [GROUP [PORT]]      (default 234.5.6.7 10987)

Every line typed is sent to the group; every line that arrives is printed with its
sender's address. Run it in two terminals. At the end of input it waits until its own
lines have come back to it (a member hears itself), then leaves the group.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

EVENTS = "org.netvane.LinkvaneEvents1"
group = sys.argv[1] if len(sys.argv) > 1 else "234.5.6.7"
port = int(sys.argv[2]) if len(sys.argv) > 2 else 10987

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name, path = bus.call_blocking("org.netvane.Linkvane", "/org/netvane/Linkvane",
                               "org.netvane.ClassFactory1", "CreateInstance", "", ())
obj = bus.get_object(name, path)
engine = dbus.Interface(obj, "org.netvane.Linkvane1")
loop = GLib.MainLoop()
state = {"sent": 0, "echoed": 0, "input_done": False, "pending": b""}


def maybe_quit():
    if state["input_done"] and state["echoed"] >= state["sent"]:
        loop.quit()


class Sink(dbus.service.Object):
    @dbus.service.method(EVENTS, in_signature="ii")
    def InstStatus(self, inst, status):
        pass

    @dbus.service.method(EVENTS, in_signature="iiv")
    def ServerCallBack(self, conn, code, data):
        pass

    @dbus.service.method(EVENTS, in_signature="ii")
    def ClientJIT(self, inst, mode):
        pass

    @dbus.service.method(EVENTS, in_signature="ivii", byte_arrays=True)
    def ClientResponse(self, inst, header, waiting, status):
        if inst != 0:  # only the group's messages
            return
        # "FromURL: <address>\r\nFromPORT: <port>" names the last datagram's sender.
        sender = bytes(header).decode().split("\r\n")[0][len("FromURL: "):]
        data, count = engine.ReadData(0, waiting, byte_arrays=True)
        state["pending"] += bytes(data)
        # Datagrams carry no boundaries: print whole lines only.
        while b"\n" in state["pending"]:
            line, state["pending"] = state["pending"].split(b"\n", 1)
            text = line.decode(errors="replace")
            print(f"{sender}: {text}", flush=True)
            if text in state["mine"]:
                state["mine"].remove(text)
                state["echoed"] += 1
        maybe_quit()


def on_input(stream, condition):
    line = stream.readline()
    if not line:
        state["input_done"] = True
        GLib.timeout_add_seconds(5, loop.quit)  # lines that never come back
        maybe_quit()
        return False
    state["mine"].append(line.rstrip("\n"))
    state["sent"] += 1
    engine.MultiCastSend(dbus.ByteArray(line.encode()))
    return True


state["mine"] = []
sink = Sink(bus, "/chat/sink")
obj.Advise(dbus.ObjectPath("/chat/sink"), dbus_interface="org.netvane.ConnectionPoint1")
if engine.MultiCastStart(group, port) != 3:
    sys.exit(f"cannot join {group}:{port}")
print(f"joined {group}:{port}", file=sys.stderr, flush=True)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
loop.run()
engine.MultiCastStop()
obj.Release(dbus_interface="org.netvane.Object1")
