#!/usr/bin/python3
"""Runs docs/examples/download_to_file.py against a file served by python3 -m http.server
on loopback; fails unless the file it wrote is the one served and no ClientJIT read event
came.

    download_to_file_example.py EXAMPLE_PY
"""
import os
import random
import subprocess
import sys
import tempfile

from served_folder import served_folder

example = sys.argv[1]
root = tempfile.mkdtemp(prefix="netvane-download-example-")
data = random.Random(8).randbytes(5 << 20)
with open(os.path.join(root, "file.bin"), "wb") as f:
    f.write(data)
target = os.path.join(root, "copy.bin")
with served_folder(root) as port:
    result = subprocess.run(["/usr/bin/python3", example, f"http://127.0.0.1:{port}/file.bin",
                             target], capture_output=True, text=True, timeout=60)
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
expected = ["InstStatus(1, 202)",
            f"ClientResponse(1, b'HTTP/1.0 200 OK', {len(data)}, 200)",
            f"{target}: {len(data)} bytes"]
with open(target, "rb") as f:
    copied = f.read()
if result.returncode != 0 or result.stdout.splitlines() != expected or copied != data:
    print("expected:\n" + "\n".join(expected))
    sys.exit(1)
