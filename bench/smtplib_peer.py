#!/usr/bin/python3
"""The peer of bench/mail_bench.cpp: Python's smtplib sending messages over one connection.

    smtplib_peer.py PORT COUNT BODY_BYTES [ATTACHMENT]

Composes the message first (email package), then prints the seconds from the first MAIL
FROM to the last accepted message.
"""
import email.policy
import smtplib
import sys
import time
from email.message import EmailMessage

port, count, body_bytes = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
message = EmailMessage()
message["From"] = "ann@example.com"
message["To"] = "bob@example.com"
message["Subject"] = "bench"
message.set_content(("x" * 70 + "\n") * (body_bytes // 71))
if len(sys.argv) > 4:
    with open(sys.argv[4], "rb") as f:
        message.add_attachment(f.read(), maintype="application", subtype="octet-stream",
                               filename="big.bin")
data = message.as_bytes(policy=email.policy.SMTP)  # CR LF line ends, as on the wire
with smtplib.SMTP("127.0.0.1", port) as smtp:
    smtp.helo()
    start = time.monotonic()
    for _ in range(count):
        smtp.sendmail("ann@example.com", ["bob@example.com"], data)
    print(time.monotonic() - start)
