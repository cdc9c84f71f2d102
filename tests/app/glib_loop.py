"""The GLib loop as the python3-dbus tests of this folder run it."""
import time

from gi.repository import GLib


def wait_for(condition, timeout=10.0):
    """Runs the GLib loop (which serves the sinks) until condition() holds; False when
    `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    context = GLib.MainContext.default()
    while not condition():
        if time.monotonic() > deadline:
            return False
        if not context.iteration(False):
            time.sleep(0.002)
    return True


def run_registered(argv):
    """The main of a test module run as `test.py NETVANE_PROGRAM [unittest arguments]`:
    registers that netvane, lets python3-dbus use the GLib loop and runs the module's
    cases."""
    import subprocess
    import unittest

    import dbus.mainloop.glib

    program = argv.pop(1)
    subprocess.run([program, "-RegServer"], check=True)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    unittest.main(module="__main__", argv=argv)
