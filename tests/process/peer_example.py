#!/usr/bin/python3
"""Runs docs/examples/peer.py against a file served by python3 -m http.server on loopback
and prints its output; fails unless the example worked over its peer connection and
reports the events and the file's size and MD5.

    peer_example.py PEER_PY
"""
import hashlib
import os
import random
import subprocess
import sys
import tempfile

from served_folder import served_folder

example = sys.argv[1]
root = tempfile.mkdtemp(prefix="netvane-peer-example-")
data = random.Random(7).randbytes(3 << 20)
with open(os.path.join(root, "file.bin"), "wb") as f:
    f.write(data)
with served_folder(root) as port:
    result = subprocess.run(["/usr/bin/python3", example, f"http://127.0.0.1:{port}/file.bin"],
                            capture_output=True, text=True, timeout=60)
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
lines = result.stdout.splitlines()
expected = ["InstStatus(1, 202)",
            f"ClientResponse(1, b'HTTP/1.0 200 OK', {len(data)}, 200)",
            f"body {len(data)} bytes, md5 {hashlib.md5(data).hexdigest()}"]
if result.returncode != 0 or not lines or not lines[0].endswith("over its peer connection") or \
        lines[1:] != expected:
    print("expected, after the first line:\n" + "\n".join(expected))
    sys.exit(1)
