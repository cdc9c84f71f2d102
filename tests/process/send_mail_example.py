#!/usr/bin/python3
"""Runs docs/examples/send_mail.py against aiosmtpd on loopback and prints its output.

    send_mail_example.py SMTP_PEER SEND_MAIL_PY
"""
import os
import subprocess
import sys
import tempfile

peer_script, example = sys.argv[1:3]
inbox = tempfile.mkdtemp(prefix="netvane-example-")
peer = subprocess.Popen(["/usr/bin/python3", peer_script, "aiosmtpd", "0", inbox],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
port = int(peer.stdout.readline().split()[1])
attachment = os.path.join(inbox, "report.txt")
with open(attachment, "w") as f:
    f.write("figures\n")
result = subprocess.run(["/usr/bin/python3", example, f"127.0.0.1:{port}", "me@example.com",
                         "you@example.com", attachment], capture_output=True, text=True, timeout=70)
sys.stdout.write(result.stdout)
sys.stderr.write(result.stderr)
peer.stdin.close()
peer.wait(10)
sys.exit(result.returncode)
