#!/usr/bin/python3
"""SMTP peers for Netvane's mail tests, on loopback inside the test namespace.

  smtp_peer.py aiosmtpd PORT OUTDIR     aiosmtpd; each message saved as OUTDIR/<n>.eml with
                                        its envelope in OUTDIR/<n>.env; port 0 picks one
  smtp_peer.py aiosmtpd-tls PORT OUTDIR CERTS FLAVOUR
                                        aiosmtpd with TLS (certificates of
                                        tests/support/test_certificates.py in CERTS) and a
                                        login (user "ann", password "s3cret pass"), every
                                        login attempt logged to OUTDIR/auth.log as
                                        "<mechanism> <user> ok|refused"; FLAVOUR: starttls
                                        (STARTTLS and a login required, PLAIN and LOGIN
                                        offered), loginonly (LOGIN only), expired (STARTTLS
                                        with an expired certificate), notls (no STARTTLS, a
                                        login offered in the clear), implicit (TLS from the
                                        first byte, a login required)
  smtp_peer.py script PORT LOG SCRIPT   a raw server that follows SCRIPT (below) and logs
                                        every line it receives as "<connection> <line>"
  smtp_peer.py check EML BODY [FILE...] parses a saved message with Python's email package
                                        and checks the text part and every attachment

Each server prints "ready <port>" once it listens and runs until stdin closes.
Scripts: normal, multiline (multi-line greeting and EHLO/HELO reply, each in one packet),
split (every reply cut into pieces sent apart), noehlo (an old server: EHLO is an unknown
command, HELO is not), rcpt550, silent (greeting only), closemail (closes after its "250"
to MAIL FROM).
"""
import email
import email.policy
import os
import socket
import sys
import threading
import time


def wait_for_stdin_close():
    sys.stdin.read()
    os._exit(0)


USER, PASSWORD = b"ann", b"s3cret pass"


def run_aiosmtpd(port, outdir, certs=None, flavour=None):
    import ssl

    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult

    class Saver:
        def __init__(self):
            self.count = 0
            self.lock = threading.Lock()

        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            # The benchmarks time from the first MAIL FROM on the wire.
            first = os.path.join(outdir, "first_mail")
            if not os.path.exists(first):
                with open(first, "w") as f:
                    f.write(repr(time.monotonic()))
            envelope.mail_from = address
            envelope.mail_options.extend(mail_options)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            with self.lock:
                self.count += 1
                n = self.count
            with open(os.path.join(outdir, "%d.eml" % n), "wb") as f:
                f.write(envelope.original_content)
            with open(os.path.join(outdir, "%d.env" % n), "w") as f:
                f.write("\n".join([envelope.mail_from] + list(envelope.rcpt_tos)) + "\n")
            return "250 Message accepted for delivery"

    if port == 0:
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == USER and auth_data.password == PASSWORD
        with open(os.path.join(outdir, "auth.log"), "a") as f:
            f.write("%s %s %s\n" % (mechanism, auth_data.login.decode("latin-1"),
                                    "ok" if ok else "refused"))
        # handled=False: aiosmtpd answers a refusal with its 535 (it says nothing otherwise).
        return AuthResult(success=ok, handled=False)

    kwargs = {"decode_data": False}
    implicit = None
    if flavour is not None:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        chain = "expired.pem" if flavour == "expired" else "server.pem"
        context.load_cert_chain(os.path.join(certs, chain), os.path.join(certs, "server.key"))
        kwargs.update(authenticator=authenticator, auth_required=True)
        if flavour == "implicit":
            # aiosmtpd cannot tell a connection that was TLS from its first byte: it would
            # offer no AUTH on it unless told that plain connections may log in.
            implicit = context
            kwargs.update(auth_require_tls=False)
        elif flavour == "notls":
            kwargs.update(auth_require_tls=False)
        else:
            kwargs.update(tls_context=context, require_starttls=True)
        if flavour == "loginonly":
            kwargs.update(auth_exclude_mechanism=["PLAIN"])
    controller = Controller(Saver(), hostname="127.0.0.1", port=port, ssl_context=implicit,
                            data_size_limit=None, server_kwargs=kwargs)
    controller.start()
    print("ready %d" % port, flush=True)
    wait_for_stdin_close()


def run_script(port, log_path, script):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    log_lock = threading.Lock()
    log = open(log_path, "a", buffering=1)

    def record(conn_no, line):
        with log_lock:
            log.write("%d %s\n" % (conn_no, line))

    def send(conn, text):
        if script == "split":
            for i in range(0, len(text), 3):
                conn.sendall(text[i:i + 3].encode())
                time.sleep(0.01)
        else:
            conn.sendall(text.encode())

    def serve(conn, conn_no):
        greeting = "220-first line\r\n220 ready\r\n" if script == "multiline" else "220 ready\r\n"
        send(conn, greeting)
        if script == "silent":
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    record(conn_no, "<closed>")
                    return
                for raw in chunk.split(b"\r\n"):
                    if raw:
                        record(conn_no, raw.decode("latin-1"))
        buffer = b""
        in_data = False
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                record(conn_no, "<closed>")
                return
            buffer += chunk
            while b"\r\n" in buffer:
                raw, buffer = buffer.split(b"\r\n", 1)
                line = raw.decode("latin-1")
                if in_data:
                    if line == ".":
                        in_data = False
                        record(conn_no, "<end of data>")
                        send(conn, "250 queued\r\n")
                    continue
                record(conn_no, line)
                verb = line.split(" ")[0].upper()
                if verb == "HELO" or (verb == "EHLO" and script != "noehlo"):
                    send(conn, "250-hello\r\n250-SIZE 1000\r\n250 ok\r\n"
                         if script == "multiline" else "250 hello\r\n")
                elif verb == "MAIL":
                    send(conn, "250 sender ok\r\n")
                    if script == "closemail":
                        conn.close()
                        record(conn_no, "<closed by server>")
                        return
                elif verb == "RCPT":
                    send(conn, "550 no such user\r\n" if script == "rcpt550" else "250 ok\r\n")
                elif verb == "DATA":
                    in_data = True
                    send(conn, "354 go ahead\r\n")
                elif verb == "RSET":
                    send(conn, "250 reset\r\n")
                elif verb == "QUIT":
                    send(conn, "221 bye\r\n")
                    conn.close()
                    return
                else:
                    send(conn, "500 what\r\n")

    def accept_loop():
        conn_no = 0
        while True:
            conn, _ = listener.accept()
            conn_no += 1
            record(conn_no, "<connected>")
            threading.Thread(target=serve, args=(conn, conn_no), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    print("ready %d" % listener.getsockname()[1], flush=True)
    wait_for_stdin_close()


def check(eml_path, body_path, files):
    with open(eml_path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.compat32)
    with open(body_path, "rb") as f:
        body = f.read()
    problems = []
    parts = message.get_payload()
    if not message.is_multipart() or message.get_content_type() != "multipart/mixed":
        problems.append("not multipart/mixed")
        parts = []
    if len(parts) != 1 + len(files):
        problems.append("%d parts for %d files" % (len(parts), len(files)))
    if parts:
        text = parts[0].get_payload(decode=True).replace(b"\r\n", b"\n")
        if text != body.replace(b"\r\n", b"\n"):
            problems.append("text part differs: %r" % text[:200])
    for part, path in zip(parts[1:], files):
        with open(path, "rb") as f:
            want = f.read()
        got = part.get_payload(decode=True) or b""
        if got != want:
            problems.append("attachment %s differs (%d bytes, want %d)" % (path, len(got), len(want)))
        if part.get_filename() != os.path.basename(path):
            problems.append("file name %r" % part.get_filename())
    for name in ("From", "To", "Cc", "Subject", "Date"):
        print("%s: %s" % (name, message.get(name)))
    print("PROBLEMS" if problems else "OK")
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "aiosmtpd":
        run_aiosmtpd(int(sys.argv[2]), sys.argv[3])
    elif mode == "aiosmtpd-tls":
        run_aiosmtpd(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
    elif mode == "script":
        run_script(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif mode == "check":
        check(sys.argv[2], sys.argv[3], sys.argv[4:])
