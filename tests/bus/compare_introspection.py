#!/usr/bin/python3
"""Compares a running object's introspection with interface XML files.

    compare_introspection.py BUS_NAME PATH INTERFACE.xml...

Asks the object at PATH on BUS_NAME (session bus) for its introspection through
python3-dbus, an independent client, and checks that every interface of the XML files
is there with the same methods in the same order, and each method with the same
in arguments and the same out arguments (names and types, in order). The running
object may have more interfaces (org.freedesktop.DBus.*), never different ones.
Exits 3 and prints the differences when they disagree (1 is a failure of the script).
"""
import sys
import xml.etree.ElementTree as ET

import dbus


def describe(interface):
    methods = []
    for method in interface.findall("method"):
        ins, outs = [], []
        for arg in method.findall("arg"):
            entry = (arg.get("name"), arg.get("type"))
            (outs if arg.get("direction") == "out" else ins).append(entry)
        methods.append((method.get("name"), ins, outs))
    signals = [s.get("name") for s in interface.findall("signal")]
    properties = [p.get("name") for p in interface.findall("property")]
    return methods, signals, properties


def main(argv):
    bus_name, path, files = argv[1], argv[2], argv[3:]
    bus = dbus.SessionBus()
    obj = bus.get_object(bus_name, path, introspect=False)
    live_xml = obj.Introspect(dbus_interface="org.freedesktop.DBus.Introspectable")
    live = {i.get("name"): describe(i) for i in ET.fromstring(str(live_xml)).findall("interface")}
    problems = []
    for f in files:
        for interface in ET.parse(f).getroot().findall("interface"):
            name = interface.get("name")
            if name not in live:
                problems.append(f"{path}: interface {name} is missing")
                continue
            want, got = describe(interface), live[name]
            if want == got:
                continue
            want_methods, got_methods = want[0], got[0]
            if [m[0] for m in want_methods] != [m[0] for m in got_methods]:
                problems.append(f"{name}: methods {[m[0] for m in got_methods]}, "
                                f"XML has {[m[0] for m in want_methods]}")
            for w, g in zip(want_methods, got_methods):
                if w != g:
                    problems.append(f"{name}.{w[0]}: running {g[1]} -> {g[2]}, "
                                    f"XML {w[1]} -> {w[2]}")
            if want[1:] != got[1:]:
                problems.append(f"{name}: signals or properties differ")
    for p in problems:
        print(p)
    return 3 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
