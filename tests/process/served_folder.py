"""A folder served over HTTP on loopback by python3 -m http.server, for the examples' runs."""
import contextlib
import subprocess


@contextlib.contextmanager
def served_folder(root):
    """Serves `root` until the block ends; yields the port."""
    server = subprocess.Popen(["/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind",
                               "127.0.0.1", "--directory", root],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        yield int(server.stdout.readline().split(" port ")[1].split()[0])
    finally:
        server.kill()
        server.wait()
