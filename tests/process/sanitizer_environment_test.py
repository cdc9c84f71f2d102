#!/usr/bin/python3
"""An engine process the test bus activates runs as this build made it: with the
sanitizer runtime that NETVANE_SANITIZER names (none in the other builds) and with the
options scripts/testenv gives, its reports going into the run's report folder.

    sanitizer_environment_test.py NETVANE_PROGRAM [unittest arguments]
"""
import os
import sys
import unittest

import dbus

from netvane_testing import SANITIZER, take_arguments

RUNTIMES = {"address": "libasan.so", "thread": "libtsan.so"}
OPTIONS = {"address": "ASAN_OPTIONS", "thread": "TSAN_OPTIONS"}


class SanitizerEnvironment(unittest.TestCase):
    def test_an_activated_engine_has_the_builds_sanitizer_and_the_runs_options(self):
        bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        name, path = bus.call_blocking("org.netvane.Linkvane", "/org/netvane/Linkvane",
                                       "org.netvane.ClassFactory1", "CreateInstance", "", ())
        pid = int(bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                    "s", (name,)))
        try:
            with open(f"/proc/{pid}/maps") as f:
                maps = f.read()
            with open(f"/proc/{pid}/environ", "rb") as f:
                environment = dict(item.decode().split("=", 1)
                                   for item in f.read().split(b"\0") if b"=" in item)
        finally:
            bus.call_blocking(str(name), str(path), "org.netvane.Object1", "Release", "", ())
        for sanitizer, runtime in RUNTIMES.items():
            self.assertEqual(runtime in maps, sanitizer == SANITIZER, runtime)
        if not SANITIZER:
            return
        options = environment.get(OPTIONS[SANITIZER], "")
        self.assertIn("halt_on_error=1", options)
        reports = os.path.join(os.environ["NETVANE_TEST_TMP"], "sanitizer-reports")
        self.assertIn("log_path=" + reports + "/", options)
        self.assertTrue(os.path.isdir(reports))
        if SANITIZER == "thread":
            self.assertIn("tsan.supp", options)


if __name__ == "__main__":
    take_arguments(sys.argv)
    unittest.main(argv=sys.argv)
