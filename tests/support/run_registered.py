#!/usr/bin/python3
"""Registers netvane for this user, then runs a command, as a user would after installing.

    run_registered.py NETVANE_PROGRAM COMMAND [ARGUMENT ...]

For the tests that run a documented example: the command's exit status is this script's.
"""
import os
import sys

from netvane_testing import register

if __name__ == "__main__":
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    register(sys.argv[1])
    os.execv(sys.argv[2], sys.argv[2:])
