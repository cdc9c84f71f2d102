#!/usr/bin/python3
"""The mail object's peer connection, as a PyGObject client in another process uses it.

    peer_mail_test.py NETVANE_PROGRAM [unittest arguments]

A ComSMTP object offers org.netvane.Peer1 like the engine object: its methods answer on
the peer connection and MailStatus reaches a sink advised there.
"""
import sys
import unittest

from gi.repository import Gio, GLib

from netvane_testing import run_registered, wait_for

SINK_XML = """
<node>
  <interface name="org.netvane.ComSMTPEvents1">
    <method name="MailStatus"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  </interface>
</node>
"""


class MailOverPeer(unittest.TestCase):
    def test_a_mail_objects_calls_and_events_go_over_its_peer_connection(self):
        bus = Gio.DBusConnection.new_for_address_sync(
            Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        created = bus.call_sync("org.netvane.ComSMTP", "/org/netvane/ComSMTP",
                                "org.netvane.ClassFactory1", "CreateInstance", None,
                                GLib.VariantType("((so))"), Gio.DBusCallFlags.NONE, -1, None)
        name, path = created.unpack()[0]
        answer, fds = bus.call_with_unix_fd_list_sync(
            name, path, "org.netvane.Peer1", "Connect", None, GLib.VariantType("(h)"),
            Gio.DBusCallFlags.NONE, -1, None, None)
        stream = Gio.Socket.new_from_fd(fds.get(answer.unpack()[0])) \
            .connection_factory_create_connection()
        peer = Gio.DBusConnection.new_sync(
            stream, None, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT, None, None)

        statuses = []

        def on_event(connection, sender, object_path, interface, member, parameters, invocation):
            statuses.append((connection is peer,) + parameters.unpack())
            invocation.return_value(None)

        peer.register_object("/test/mailsink",
                             Gio.DBusNodeInfo.new_for_xml(SINK_XML).interfaces[0],
                             on_event, None, None)

        def call(interface, member, signature=None, *args):
            parameters = GLib.Variant(signature, args) if signature else None
            return peer.call_sync(None, path, interface, member, parameters, None,
                                  Gio.DBusCallFlags.NONE, 10000, None).unpack()

        call("org.netvane.ConnectionPoint1", "Advise", "(o)", "/test/mailsink")
        # A job without a server cannot be sent: reported once, with status 1.
        call("org.netvane.ComSMTP1", "SendMail", "(isssssss)", 7, "", "me@example.com",
             "you@example.com", "", "subject", "body", "")
        self.assertEqual(call("org.netvane.ComSMTP1", "PendingCount"), (1,))
        self.assertTrue(wait_for(lambda: statuses, 15))
        self.assertEqual(statuses, [(True, 7, 1)])
        bus.call_sync(name, path, "org.netvane.Object1", "Release", None, None,
                      Gio.DBusCallFlags.NONE, -1, None)


if __name__ == "__main__":
    run_registered(sys.argv)
