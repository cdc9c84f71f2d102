#!/usr/bin/python3
"""A stand-in for NetworkManager on a private bus, for Netvane's dial-up tests.

It owns org.freedesktop.NetworkManager on the bus named by the address argument
and offers the parts of NetworkManager's D-Bus API that dial-up uses: the
ActiveConnections property, ActivateConnection and DeactivateConnection, the
saved connections with their settings, and active connections with Type, State,
Connection and the StateChanged signal. Saved connections: a wired one and a
Bluetooth PAN (both already active, neither a modem) and a GSM modem. With
"fail" the modem's activation ends deactivated instead of activated.

    fake_network_manager.py <bus address> <log file> [fail]

Every activation and deactivation is appended to the log; "ready" is written
once the name is owned.
"""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NM = "org.freedesktop.NetworkManager"
NM_PATH = "/org/freedesktop/NetworkManager"
SETTINGS = NM + ".Settings"
SETTINGS_CONN = SETTINGS + ".Connection"
ACTIVE = NM + ".Connection.Active"
PROPS = "org.freedesktop.DBus.Properties"

ACTIVATING, ACTIVATED, DEACTIVATED = 1, 2, 4

address, log_path = sys.argv[1], sys.argv[2]
fail = len(sys.argv) > 3 and sys.argv[3] == "fail"


def log(line):
    with open(log_path, "a") as f:
        f.write(line + "\n")


class Saved(dbus.service.Object):
    def __init__(self, bus, index, settings):
        self.path = "%s/Settings/%d" % (NM_PATH, index)
        super().__init__(bus, self.path)
        self.settings = settings

    @dbus.service.method(SETTINGS_CONN, out_signature="a{sa{sv}}")
    def GetSettings(self):
        return self.settings


class Active(dbus.service.Object):
    def __init__(self, bus, index, saved, state):
        self.path = "%s/ActiveConnection/%d" % (NM_PATH, index)
        super().__init__(bus, self.path)
        self.saved = saved
        self.state = state

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != ACTIVE:
            raise dbus.exceptions.DBusException("no such interface",
                                                name="org.freedesktop.DBus.Error.UnknownInterface")
        if name == "Type":
            return dbus.String(self.saved.settings["connection"]["type"])
        if name == "State":
            return dbus.UInt32(self.state)
        if name == "Connection":
            return dbus.ObjectPath(self.saved.path)
        raise dbus.exceptions.DBusException("no such property",
                                            name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.signal(ACTIVE, signature="uu")
    def StateChanged(self, state, reason):
        pass

    def change(self, state):
        self.state = state
        self.StateChanged(dbus.UInt32(state), dbus.UInt32(0))


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, NM_PATH)
        self.bus = bus
        self.count = 0
        self.active = []

    def activate(self, saved, state):
        self.count += 1
        connection = Active(self.bus, self.count, saved, state)
        self.active.append(connection)
        return connection

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == NM and name == "ActiveConnections":
            return dbus.Array([dbus.ObjectPath(a.path) for a in self.active], signature="o")
        raise dbus.exceptions.DBusException("no such property",
                                            name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(NM, in_signature="ooo", out_signature="o")
    def ActivateConnection(self, connection, device, specific):
        saved = next(s for s in settings.saved if s.path == connection)
        log("Activate %s %s %s" % (saved.settings["connection"]["id"], device, specific))
        active = self.activate(saved, ACTIVATING)

        def finish():
            active.change(DEACTIVATED if fail else ACTIVATED)
            if fail:
                self.active.remove(active)
            return False

        GLib.timeout_add(300, finish)
        return dbus.ObjectPath(active.path)

    @dbus.service.method(NM, in_signature="o")
    def DeactivateConnection(self, path):
        active = next(a for a in self.active if a.path == path)
        log("Deactivate %s" % active.saved.settings["connection"]["id"])
        self.active.remove(active)
        active.remove_from_connection()


class Settings(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, NM_PATH + "/Settings")
        self.saved = [
            Saved(bus, 1, {
                "connection": {"id": "wired", "type": "802-3-ethernet",
                               "autoconnect": dbus.Boolean(True)},
                "ipv4": {"method": "auto",
                         "dns": dbus.Array([dbus.UInt32(16843009)], signature="u")},
            }),
            Saved(bus, 2, {
                "connection": {"id": "phone-pan", "type": "bluetooth"},
                "bluetooth": {"type": "panu",
                              "bdaddr": dbus.ByteArray(b"\x00\x11\x22\x33\x44\x55")},
            }),
            Saved(bus, 3, {
                "ipv6": {"method": "ignore"},
                "gsm": {"apn": "internet", "type": dbus.UInt32(7)},
                "connection": {"id": "mobile", "type": "gsm",
                               "permissions": dbus.Array([], signature="s")},
            }),
        ]

    @dbus.service.method(SETTINGS, out_signature="ao")
    def ListConnections(self):
        return dbus.Array([dbus.ObjectPath(s.path) for s in self.saved], signature="o")


DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
settings = Settings(bus)
manager = Manager(bus)
manager.activate(settings.saved[0], ACTIVATED)
manager.activate(settings.saved[1], ACTIVATED)
name = dbus.service.BusName(NM, bus)
log("ready")
GLib.MainLoop().run()
