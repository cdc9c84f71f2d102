#!/usr/bin/python3
"""Two copies of docs/examples/chat.py talk through their engines, as two users would.

    chat_example_test.py NETVANE_PROGRAM CHAT_SCRIPT
"""
import os
import select
import subprocess
import sys


def read_line(stream, timeout):
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline() if ready else ""


def main(program, chat):
    subprocess.run([program, "-RegServer"], check=True)
    python = "/usr/bin/python3"
    listener = subprocess.Popen([python, chat], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    try:
        joined = read_line(listener.stderr, 20)
        assert joined.startswith("joined 234.5.6.7:10987"), joined
        talker = subprocess.run([python, chat], input="hello from the other chat\n",
                                capture_output=True, text=True, timeout=30)
        assert talker.returncode == 0, talker.stderr
        # The talker heard itself before it left.
        assert "127.0.0.1: hello from the other chat" in talker.stdout, talker.stdout
        heard = read_line(listener.stdout, 10)
        assert heard == "127.0.0.1: hello from the other chat\n", repr(heard)
        listener.stdin.close()
        assert listener.wait(timeout=20) == 0
    finally:
        if listener.poll() is None:
            listener.kill()
    print("chat example: a line went from one chat to the other")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
