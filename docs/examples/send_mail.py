#!/usr/bin/python3
"""Sends one mail with an attachment through a Netvane ComSMTP object and prints the
MailStatus events it receives.

    send_mail.py SERVER FROM TO [ATTACHMENT]

SERVER is a host name or address (port 25) or "host:port". Needs netvane registered
for this user once (netvane -RegServer) and python3-dbus with PyGObject (Debian:
python3-dbus, python3-gi).
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

EVENTS = "org.netvane.ComSMTPEvents1"


class Sink(dbus.service.Object):
    """The mail object calls MailStatus once for every delivery attempt."""

    def __init__(self, bus, path, loop):
        super().__init__(bus, path)
        self.loop = loop

    @dbus.service.method(EVENTS, in_signature="ii")
    def MailStatus(self, mail_id, status):
        print(f"MailStatus({mail_id}, {status})", flush=True)
        if status == 0:  # accepted; status 1 is a failed attempt, retried once
            self.loop.quit()


def main():
    server, sender, to = sys.argv[1:4]
    attachment = sys.argv[4] if len(sys.argv) > 4 else ""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()

    # The bus starts a netvane process for this object; only this connection may use it.
    name, path = bus.call_blocking("org.netvane.ComSMTP", "/org/netvane/ComSMTP",
                                   "org.netvane.ClassFactory1", "CreateInstance", "", ())
    mail = bus.get_object(name, path)
    Sink(bus, "/example/mailsink", loop)
    mail.Advise(dbus.ObjectPath("/example/mailsink"),
                dbus_interface="org.netvane.ConnectionPoint1")

    smtp = dbus.Interface(mail, "org.netvane.ComSMTP1")
    # Several recipients, copies and attachments are separated by ";".
    smtp.SendMail(1, server, f"Netvane example <{sender}>", to, "", "A file for you",
                  "Hello,\r\nthe file is attached.\r\n", attachment)
    print("PendingCount", smtp.PendingCount(), flush=True)

    GLib.timeout_add_seconds(60, loop.quit)  # the queue dispatches every 2 s
    loop.run()
    mail.Release(dbus_interface="org.netvane.Object1")


if __name__ == "__main__":
    main()
