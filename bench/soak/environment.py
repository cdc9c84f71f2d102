"""The soak's world: a session bus of its own, netvane registered on it, and the real peers.

The soak runs inside scripts/testenv (the private network namespace), and there starts a
dbus-daemon of its own, with its own XDG folders, so that it shares no class file, cookie or
engine with tests running beside it, and so that every engine process the bus activates
writes its stderr into one file the soak reads at the end (a sanitizer build reports there).
"""

from __future__ import annotations

import hashlib
import os
import random
import socket
import subprocess
import sys
import threading
import time
from typing import Optional

MIB = 1 << 20


# The tests' peers: nginx, and how they find a free loopback port.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "python"))
import site_peer  # noqa: E402
from site_peer import free_port  # noqa: E402,F401


def wait_for_port(port: int, what: str, timeout: float = 15) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on 127.0.0.1:{port}")


class PrivateBus:
    """netvane registered in fresh XDG folders under `work`, and a session dbus-daemon that
    activates it; the daemon's stdout and stderr (inherited by every engine it starts) go
    to `engine_log`."""

    def __init__(self, work: str, program: str) -> None:
        self.work = work
        self.data = os.path.join(work, "data")
        for name in ("data", "config", "cache", "run"):
            os.makedirs(os.path.join(work, name), exist_ok=True)
        os.chmod(os.path.join(work, "run"), 0o700)
        os.environ.update({
            "XDG_DATA_HOME": self.data,
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "XDG_CACHE_HOME": os.path.join(work, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(work, "run"),
            "QT_QPA_PLATFORM": "offscreen",
        })
        subprocess.run([program, "-RegServer"], check=True)
        self.class_file = os.path.join(self.data, "netvane", "classes", "Servlet.cHttp")
        with open(self.class_file, "a") as f:
            # Slow bodies announce 100 MB each and hold their share of the quota.
            f.write("UploadQuota=10737418240\n")
        self.www = os.path.join(self.data, "netvane", "www")
        self.uploads = os.path.join(self.data, "netvane", "uploads")
        os.makedirs(self.www, exist_ok=True)
        os.makedirs(self.uploads, exist_ok=True)
        self.engine_log = os.path.join(work, "engines.log")
        read_end, write_end = os.pipe()
        with open(self.engine_log, "wb") as log:
            self.daemon = subprocess.Popen(
                ["dbus-daemon", "--session", "--nofork", "--print-address=%d" % write_end],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as answer:
            address = answer.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon gave no address")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address

    def stop(self) -> None:
        self.daemon.terminate()
        try:
            self.daemon.wait(10)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()


class Nginx(site_peer.Nginx):
    """The tests' nginx (one worker) serving `root`, and taking PUT uploads under /up/ (into
    `folder`/up)."""

    def __init__(self, root: str, folder: str) -> None:
        os.makedirs(os.path.join(folder, "up"), exist_ok=True)
        self.folder = folder
        self.uploads = os.path.join(folder, "up")
        super().__init__(root, folder, locations=(
            f"location /up/ {{ root {folder}; dav_methods PUT; client_max_body_size 0; }}"))


class MailSink:
    """aiosmtpd on a loopback port (its own thread); every mail it accepted, by subject."""

    def __init__(self) -> None:
        from aiosmtpd.controller import Controller

        self.port = free_port()
        self.mails: dict[str, bytes] = {}
        self.lock = threading.Lock()
        sink = self

        class Handler:
            async def handle_DATA(self, server: object, session: object, envelope: object
                                  ) -> str:
                import email
                import email.policy

                content = envelope.original_content  # type: ignore[attr-defined]
                message = email.message_from_bytes(content, policy=email.policy.default)
                with sink.lock:
                    sink.mails[str(message["Subject"])] = content
                return "250 Message accepted for delivery"

        self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port,
                                     data_size_limit=64 * MIB)
        self.controller.start()

    def take(self, subject: str) -> Optional[bytes]:
        with self.lock:
            return self.mails.pop(subject, None)

    def stop(self) -> None:
        self.controller.stop()


def make_files(folder: str, sizes: dict[str, int], seed: int) -> dict[str, tuple[int, str]]:
    """Files of the given sizes under `folder`, each MiB distinct; their (size, sha256)."""
    made = {}
    block = random.Random(seed).randbytes(MIB)
    for name, size in sizes.items():
        digest = hashlib.sha256()
        with open(os.path.join(folder, name), "wb") as f:
            left, i = size, 0
            while left > 0:
                piece = (i.to_bytes(8, "little") + name.encode() + block)[:min(left, MIB)]
                f.write(piece)
                digest.update(piece)
                left -= len(piece)
                i += 1
        made[name] = (size, digest.hexdigest())
    return made


def sha256_file(path: str) -> tuple[int, str]:
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(4 * MIB)
            if not block:
                return size, digest.hexdigest()
            size += len(block)
            digest.update(block)
