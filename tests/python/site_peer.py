"""Web peers for the Python package's tests, on loopback inside the test namespace.

`Site` is a raw-socket HTTP/1.1 server on a thread of its own that answers by path, the
way real and odd servers do:

  /echo             200; the body is the request head, a blank line, the request body
  /redirect/N       302 to /redirect/N-1; /redirect/0 answers "arrived"
  /loop             302 to itself, for ever
  /see-other        303 to /echo (after a POST, a browser goes on with GET)
  /elsewhere/PORT   302 to http://127.0.0.1:PORT/echo (another site)
  /short            Content-Length 100000, then 30000 bytes and an orderly close
  /chunked-short    a chunked body cut before its last chunk, then an orderly close
  /hold             reads the request and never answers
  /trickle          a head with Content-Length 10 MB, then 1000 bytes every 50 ms
  /reset            a head, 5000 body bytes, then a reset (RST)
  /upload           reads a Content-Length body, answers "<length> <md5 hex>"

`Nginx` serves a folder with nginx (one worker), as the C++ tests' NginxPeer does.
"""

from __future__ import annotations

import hashlib
import os
import socket
import struct
import subprocess
import threading
import time
from typing import Optional


def free_port() -> int:
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = int(probe.getsockname()[1])
    probe.close()
    return port


class Site:
    """The scripted server; `port` once started. Counts the requests per path."""

    def __init__(self) -> None:
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = int(self.listener.getsockname()[1])
        self.requests: list[str] = []
        self.connections = 0  # accepted so far
        self.closed = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self) -> None:
        self.closed.set()
        self.listener.close()

    def _accept(self) -> None:
        while not self.closed.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        buffer = b""
        try:
            while True:
                while b"\r\n\r\n" not in buffer:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buffer += data
                head, buffer = buffer.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, path = lines[0].split(" ")[:2]
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
                self.requests.append(f"{method} {path}")
                if path == "/upload":
                    digest = hashlib.md5()
                    got = 0
                    while got < length:
                        if not buffer:
                            buffer = conn.recv(1 << 20)
                            if not buffer:
                                return
                        piece, buffer = buffer[:length - got], buffer[length - got:]
                        digest.update(piece)
                        got += len(piece)
                    self._answer(conn, 200, f"{got} {digest.hexdigest()}".encode())
                    continue
                while len(buffer) < length:
                    data = conn.recv(1 << 20)
                    if not data:
                        return
                    buffer += data
                body, buffer = buffer[:length], buffer[length:]
                if not self._route(conn, method, path, head, body):
                    return
        except OSError:
            pass
        finally:
            conn.close()

    def _answer(self, conn: socket.socket, status: int, body: bytes = b"",
                extra: str = "") -> None:
        reason = {200: "OK", 302: "Found", 303: "See Other"}.get(status, "Status")
        conn.sendall(f"HTTP/1.1 {status} {reason}\r\nContent-Length: {len(body)}\r\n{extra}\r\n"
                     .encode() + body)

    def _route(self, conn: socket.socket, method: str, path: str, head: bytes,
               body: bytes) -> bool:
        """Answers one request; False when the connection is to end."""
        if path == "/echo":
            self._answer(conn, 200, head + b"\r\n\r\n" + body, "Content-Type: text/plain\r\n")
        elif path.startswith("/redirect/"):
            n = int(path.rsplit("/", 1)[1])
            if n == 0:
                self._answer(conn, 200, b"arrived")
            else:
                self._answer(conn, 302, b"", f"Location: /redirect/{n - 1}\r\n")
        elif path == "/loop":
            self._answer(conn, 302, b"", "Location: /loop\r\n")
        elif path == "/see-other":
            self._answer(conn, 303, b"", "Location: /echo\r\n")
        elif path.startswith("/elsewhere/"):
            port = path.rsplit("/", 1)[1]
            self._answer(conn, 302, b"", f"Location: http://127.0.0.1:{port}/echo\r\n")
        elif path == "/short":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 30000)
            conn.shutdown(socket.SHUT_WR)
            time.sleep(0.2)
            return False
        elif path == "/chunked-short":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"3e8\r\n" + b"y" * 1000 + b"\r\n")
            conn.shutdown(socket.SHUT_WR)
            time.sleep(0.2)
            return False
        elif path == "/hold":
            self.closed.wait(120)
            return False
        elif path == "/trickle":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n")
            for _ in range(2400):
                if self.closed.is_set():
                    return False
                conn.sendall(b"t" * 1000)
                time.sleep(0.05)
            return False
        elif path == "/reset":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"r" * 5000)
            time.sleep(0.2)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        else:
            self._answer(conn, 404, b"no such path")
        return True


class Nginx:
    """nginx serving `root` on a free loopback port until `stop()`; `locations` is more of
    its server block (the soak's PUT uploads)."""

    def __init__(self, root: str, folder: str, tls: Optional[tuple[str, str]] = None,
                 port: int = 0, locations: str = "") -> None:
        os.makedirs(folder, exist_ok=True)
        self.port = port or free_port()
        listen = f"listen 127.0.0.1:{self.port}"
        ssl = ""
        if tls is not None:
            listen += " ssl"
            ssl = f"ssl_certificate {tls[0]}; ssl_certificate_key {tls[1]};"
        with open(os.path.join(folder, "nginx.conf"), "w") as conf:
            conf.write(f"""daemon off; master_process off; worker_processes 1;
pid {folder}/nginx.pid; error_log {folder}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {folder}/body; proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi; uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  sendfile on; keepalive_timeout 60; keepalive_requests 10000;
  server {{ {listen}; {ssl} root {root}; {locations} }}
}}
""")
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-e", f"{folder}/error.log", "-p",
                                         folder, "-c", f"{folder}/nginx.conf"])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("nginx did not start")

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self) -> None:
        self.process.kill()
        self.process.wait()
