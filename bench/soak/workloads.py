"""The soak's well-behaved load: transfers checked byte for byte, wrk against Servlet.cHttp,
a multicast chat, mail to aiosmtpd and engines created and released in a loop.

Each workload is a coroutine `run_...(soak, ...)` that works until `soak.running()` turns
false, counts what it did in `soak.counts` and reports every wrong outcome with
`soak.fail(...)`.
"""

from __future__ import annotations

import asyncio
import email
import email.message
import email.policy
import hashlib
import os
import random
import re
import struct
from typing import TYPE_CHECKING, Any, Optional

from dbus_fast import Message

import netvane
from netvane._bus import BusObject
from netvane._values import byte_array, from_variant

from environment import MIB, sha256_file
from sampling import is_running, start_time

if TYPE_CHECKING:
    from soak import Soak


# ---- transfers ----

class StreamUploader(BusObject):
    """An engine object whose client sends request bodies through WriteData, a piece per
    ClientJIT write event, as a program without a file to hand over does. One request at a
    time; the response body is taken with ReadData."""

    _BUS_NAME = "org.netvane.Linkvane"
    _FACTORY_PATH = "/org/netvane/Linkvane"
    _INTERFACE = "org.netvane.Linkvane1"
    _KIND = "engine"
    PIECE = MIB

    def __init__(self) -> None:
        super().__init__()
        self._lock = asyncio.Lock()
        self._source: Any = None
        self._left = 0
        self._body = bytearray()
        self._done: Optional[asyncio.Future[tuple[int, str]]] = None
        self._inst = 0

    async def open(self) -> "StreamUploader":
        await self._open_object()
        return self

    async def close(self) -> None:
        await self._close_object()

    async def upload(self, port: int, method: str, target: str, path: str
                     ) -> tuple[int, str, bytes]:
        """Sends the file at `path` as the body of `method target`; (status, head, body)."""
        async with self._lock:
            size = os.path.getsize(path)
            head = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                    f"Content-Length: {size}\r\nConnection: close").encode()
            loop = asyncio.get_running_loop()
            with open(path, "rb") as source:
                self._source, self._left, self._body = source, size, bytearray()
                self._done = loop.create_future()
                give_up = loop.time() + 10
                while True:
                    answer = await self._call("ClientRequest", "sivvii", [
                        "127.0.0.1", port, byte_array(head), byte_array(b""), 0, 0])
                    if answer[0] == 3:
                        break
                    if loop.time() > give_up:
                        raise netvane.RequestError("no free client instance for 10 s")
                    await asyncio.sleep(0.25)  # ended instances are freed on the tick
                try:
                    status, response_head = await self._done
                except asyncio.CancelledError:
                    # The caller gave up: end the request, so that its write events do not
                    # feed the next one.
                    if self._inst and not self._done.done():
                        await self._call("Cancel", "i", [self._inst],
                                         interface="org.netvane.Stream1")
                    raise
                finally:
                    self._source, self._inst = None, 0
            return status, response_head, bytes(self._body)

    def _on_event(self, message: Message) -> Any:
        member, body = message.member, message.body
        done = self._done
        if member == "InstStatus" and int(body[1]) == 202:
            self._inst = int(body[0])
        elif member == "InstStatus" and int(body[1]) == 203 and done and not done.done():
            done.set_exception(netvane.RequestError(f"instance {body[0]} was never connected"))
        elif member == "ClientJIT" and int(body[1]) == 1:
            return self._reply_later(message, lambda: self._feed(int(body[0])))
        elif member == "ClientJIT":
            return self._reply_later(message, lambda: self._take(int(body[0])))
        elif member == "ClientResponse":
            inst, status = int(body[0]), int(body[3])
            head = from_variant(body[1])
            return self._reply_later(message, lambda: self._finish(inst, status, head))
        return Message.new_method_return(message)

    async def _feed(self, inst: int) -> None:
        if self._left <= 0 or self._source is None:
            return  # nothing written: the body is complete
        piece = self._source.read(min(self.PIECE, self._left))
        self._left -= len(piece)
        taken = (await self._call("WriteData", "iv", [inst, byte_array(piece)]))[0]
        if taken != len(piece) and self._done and not self._done.done():
            self._done.set_exception(netvane.RequestError(
                f"WriteData took {taken} of {len(piece)} bytes"))

    async def _take(self, inst: int) -> None:
        while True:
            data = from_variant((await self._call("ReadData", "ii", [inst, 1 << 20]))[0])
            if not data:
                return
            self._body += data

    async def _finish(self, inst: int, status: int, head: Any) -> None:
        await self._take(inst)
        text = head.decode("latin-1") if isinstance(head, bytes) else ""
        if self._done is not None and not self._done.done():
            if status != 200:
                why = (await self._call("LastError", "i", [inst],
                                        interface="org.netvane.Stream1"))[0]
                self._done.set_exception(netvane.RequestError(f"failed: {why}"))
            else:
                code = int(text.split(" ")[1]) if text.startswith("HTTP/") else 0
                self._done.set_result((code, text))


async def run_transfers(soak: "Soak", worker: int) -> None:
    """Downloads and uploads of the soak's files, into and from descriptors and through
    ReadData/WriteData, from and to nginx and Servlet.cHttp; every byte checked."""
    rng = random.Random(1000 + worker)
    names = sorted(soak.files)
    number = 0
    while soak.running():
        number += 1
        kind = rng.choice(["download-fd", "download-stream", "upload-fd", "upload-stream",
                           "download-cancelled"])
        site = rng.choice(["nginx", "chttp"])
        name = rng.choice(names)
        size, digest = soak.files[name]
        label = f"{kind} of {name} ({size} bytes) {'from' if 'down' in kind else 'to'} {site}"
        bound = soak.patience * (120 + size / MIB)
        try:
            await asyncio.wait_for(
                _transfer(soak, kind, site, name, f"w{worker}-{number}.bin"), bound)
            soak.counts[f"transfers {kind}"] += 1
            if kind != "download-cancelled":
                soak.counts["transfer bytes"] += size
        except asyncio.TimeoutError:
            soak.fail(f"{label}: no end within {bound:.0f} s")
        except TransferWrong as error:
            soak.fail(f"{label}: {error}")
        except netvane.NetvaneError as error:
            soak.fail(f"{label}: {type(error).__name__}: {error}")


class TransferWrong(Exception):
    pass


async def _transfer(soak: "Soak", kind: str, site: str, name: str, upload_name: str) -> None:
    size, digest = soak.files[name]
    port = soak.nginx.port if site == "nginx" else soak.chttp_port
    source = os.path.join(soak.bus.www, name)
    if kind == "download-fd":
        path = os.path.join(soak.work, "downloads", upload_name)
        response = await soak.fd_engine.download(f"http://127.0.0.1:{port}/{name}", path)
        try:
            got = await asyncio.to_thread(sha256_file, path)
        finally:
            os.unlink(path)
        _check(response.status == 200, f"status {response.status}")
        _same(got, size, digest)
    elif kind == "download-cancelled":
        await _download_cancelled(soak, port, name, upload_name)
    elif kind == "download-stream":
        hasher, got_size = hashlib.sha256(), 0
        async with soak.stream_engine.stream(f"http://127.0.0.1:{port}/{name}") as response:
            async for piece in response:
                hasher.update(piece)
                got_size += len(piece)
        _check(response.status == 200, f"status {response.status}")
        _same((got_size, hasher.hexdigest()), size, digest)
    else:
        if site == "nginx":
            method, target, stored = "PUT", f"/up/{upload_name}", soak.nginx.uploads
        else:
            method, target, stored = "POST", f"/{upload_name}", soak.bus.uploads
        if kind == "upload-fd":
            response = await soak.fd_engine.request(method, f"http://127.0.0.1:{port}{target}",
                                                    file=source)
            status, text = response.status, response.text
        else:
            status, _, body = await soak.uploader.upload(port, method, target, source)
            text = body.decode("latin-1")
        path = os.path.join(stored, upload_name)
        try:
            # nginx answers a PUT 201 (created) or 204 (replaced), Servlet.cHttp 200.
            _check(status in (200, 201, 204), f"answered {status} {text[:200]!r}")
            _check(site != "chttp" or text.strip() == str(size),
                   f"Servlet.cHttp counted {text[:100]!r}, not {size}")
            got = await asyncio.to_thread(sha256_file, path)
        except FileNotFoundError:
            raise TransferWrong(f"answered {status} but stored no file") from None
        finally:
            if os.path.exists(path):
                os.unlink(path)
        _same(got, size, digest)


async def _download_cancelled(soak: "Soak", port: int, name: str, upload_name: str) -> None:
    """A download into a file, cancelled once half of it has arrived (a user's Stop):
    the partial file goes, and the engine carries on (the curves show what it kept)."""
    size = soak.files[name][0]
    path = os.path.join(soak.work, "downloads", upload_name)
    halfway = asyncio.get_running_loop().create_future()

    def progress(done: int, total: Optional[int]) -> None:
        if done >= size // 2 and not halfway.done():
            halfway.set_result(None)

    task = asyncio.ensure_future(soak.fd_engine.download(
        f"http://127.0.0.1:{port}/{name}", path, progress=progress))
    await asyncio.wait([task, halfway], return_when=asyncio.FIRST_COMPLETED)
    if task.done():  # a small file can be whole before its first progress report
        await task
        os.unlink(path)
        return
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    leftovers = [entry for entry in os.listdir(os.path.dirname(path))
                 if entry.startswith("." + upload_name) or entry == upload_name]
    _check(not leftovers, f"the cancelled download left {leftovers}")


def _check(holds: bool, problem: str) -> None:
    if not holds:
        raise TransferWrong(problem)


def _same(got: tuple[int, str], size: int, digest: str) -> None:
    if got != (size, digest):
        raise TransferWrong(f"{got[0]} bytes with sha256 {got[1][:16]}..., not {size} bytes "
                            f"with {digest[:16]}...")


# ---- wrk against Servlet.cHttp ----

_WRK_REQUESTS = re.compile(r"(\d+) requests in")
_WRK_SOCKET = re.compile(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)")
_WRK_NON2XX = re.compile(r"Non-2xx or 3xx responses: (\d+)")


async def run_wrk(soak: "Soak") -> None:
    """wrk bursts of a few seconds, kept-alive and with "Connection: close" in turn.

    Errors: any non-2xx answer, any connect, write or timeout error. A read error is a
    connection the server closed (or reset) under a request; wrk also counts those for the
    connections still open when its run ends, at most one per connection, so up to that
    many are allowed for a closing run."""
    url = f"http://127.0.0.1:{soak.chttp_port}/index.html"
    connections = 4  # bursts of 2 s every 8 s: wrk alone would take a whole core
    while soak.running():
        modes: list[tuple[str, list[str]]] = [("keep-alive", []),
                                              ("close", ["-H", "Connection: close"])]
        for mode, extra in modes:
            if not soak.running():
                return
            process = await asyncio.create_subprocess_exec(
                "wrk", "-t1", f"-c{connections}", "-d2s", *extra, url,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
            out = (await process.communicate())[0].decode(errors="replace")
            requests = _WRK_REQUESTS.search(out)
            if process.returncode != 0 or requests is None:
                soak.fail(f"wrk ({mode}) failed: {out[-500:]}")
                continue
            soak.counts[f"wrk requests {mode}"] += int(requests.group(1))
            non2xx = _WRK_NON2XX.search(out)
            errors = _WRK_SOCKET.search(out)
            connect, read, write, timeout = map(int, errors.groups()) if errors else (0, 0, 0, 0)
            if non2xx or connect or write or timeout or read > connections:
                soak.fail(f"wrk ({mode}): {non2xx.group(0) if non2xx else 'no non-2xx'}; "
                          f"socket errors connect {connect}, read {read}, write {write}, "
                          f"timeout {timeout}")
            soak.counts["wrk end-of-run read errors"] += read
            await soak.pause(6)


# ---- multicast chat ----

CHAT_GROUP = "234.5.6.77"
_FRAME = struct.Struct(">2sIH8s")  # b"M" + sender letter, number, length, digest


def chat_frame(sender: bytes, number: int, payload: bytes) -> bytes:
    return _FRAME.pack(b"M" + sender, number, len(payload),
                       hashlib.sha256(payload).digest()[:8]) + payload


async def run_chat(soak: "Soak", engines: dict[bytes, netvane.Engine], port: int) -> None:
    """Two engines in one group on loopback, each sending a numbered message about twice a
    second; each must receive every message of the other, whole."""
    groups = {letter: engine.group(CHAT_GROUP, port) for letter, engine in engines.items()}
    for group in groups.values():
        await group.join()
    sent: dict[bytes, int] = {letter: 0 for letter in groups}
    seen: dict[tuple[bytes, bytes], set[int]] = {(r, s): set() for r in groups for s in groups}
    receivers = [asyncio.ensure_future(_chat_receive(soak, letter, group, seen))
                 for letter, group in groups.items()]
    rng = random.Random(77)
    try:
        while soak.running():
            for letter, group in groups.items():
                sent[letter] += 1
                await group.send(chat_frame(letter, sent[letter], rng.randbytes(
                    rng.randint(1, 5000))))
            soak.counts["chat messages sent"] += len(groups)
            await soak.pause(0.5)
        # Each datagram leaves 200 ms after the one before: let the queues drain.
        loop = asyncio.get_running_loop()
        give_up = loop.time() + 30 * soak.patience

        def complete() -> bool:
            return all(len(seen[(r, s)]) == sent[s] for r in groups for s in groups if r != s)

        while not complete() and loop.time() < give_up:
            await asyncio.sleep(0.2)
        for receiver in groups:
            for sender in groups:
                if receiver == sender:
                    continue
                missing = sorted(set(range(1, sent[sender] + 1)) - seen[(receiver, sender)])
                soak.counts["chat messages received"] += len(seen[(receiver, sender)])
                if missing:
                    soak.fail(f"chat: {receiver.decode()} lacks {len(missing)} of the "
                              f"{sent[sender]} messages of {sender.decode()} "
                              f"(first {missing[:5]})")
    finally:
        for task in receivers:
            task.cancel()
        for group in groups.values():
            try:
                await group.leave()
            except netvane.NetvaneError:
                pass


async def _chat_receive(soak: "Soak", letter: bytes, group: netvane.Group,
                        seen: dict[tuple[bytes, bytes], set[int]]) -> None:
    buffer = b""
    async for message in group:
        buffer += message.data
        while len(buffer) >= _FRAME.size:
            magic, number, length, digest = _FRAME.unpack_from(buffer)
            if magic[:1] != b"M" or magic[1:] not in (b"A", b"B"):
                soak.fail(f"chat: {letter.decode()} received bytes that are no message: "
                          f"{buffer[:16]!r}")
                buffer = b""
                break
            if len(buffer) < _FRAME.size + length:
                break
            payload = buffer[_FRAME.size:_FRAME.size + length]
            buffer = buffer[_FRAME.size + length:]
            if hashlib.sha256(payload).digest()[:8] != digest:
                soak.fail(f"chat: message {number} of {magic[1:].decode()} arrived at "
                          f"{letter.decode()} corrupted")
            elif number in seen[(letter, magic[1:])]:
                soak.fail(f"chat: message {number} of {magic[1:].decode()} arrived twice")
            seen[(letter, magic[1:])].add(number)


# ---- mail ----

async def run_mail(soak: "Soak") -> None:
    """A mail every two seconds, with an attachment, to aiosmtpd; each must have arrived
    whole (text and attachment) when the engine reports it accepted."""
    rng = random.Random(25)
    number = 0
    while soak.running():
        number += 1
        subject = f"soak mail {number}"
        text = f"Mail {number} of the soak.\r\n" + "".join(
            f"line {i}: {rng.randbytes(20).hex()}\r\n" for i in range(rng.randint(1, 40)))
        name = rng.choice(sorted(soak.attachments))
        path = os.path.join(soak.work, "attachments", name)
        try:
            await asyncio.wait_for(soak.mail.send(
                f"127.0.0.1:{soak.smtp.port}", "Soak <soak@example.com>", ["sink@example.com"],
                subject, text, attachments=[path]), 120 * soak.patience)
        except (asyncio.TimeoutError, netvane.NetvaneError) as error:
            soak.fail(f"{subject}: not delivered: {type(error).__name__}: {error}")
            continue
        arrived = soak.smtp.take(subject)
        if arrived is None:
            soak.fail(f"{subject}: reported accepted, but aiosmtpd has no such mail")
            continue
        problem = _mail_problem(arrived, text, name, soak.attachments[name])
        if problem:
            soak.fail(f"{subject}: {problem}")
        soak.counts["mails"] += 1
        await soak.pause(2)


def _mail_problem(raw: bytes, text: str, name: str, attachment: bytes) -> Optional[str]:
    message = email.message_from_bytes(raw, policy=email.policy.default)
    assert isinstance(message, email.message.EmailMessage)
    body = message.get_body(preferencelist=("plain",))
    got = str(body.get_content()) if isinstance(body, email.message.EmailMessage) else ""
    if got.replace("\r\n", "\n").rstrip("\n") != text.replace("\r\n", "\n").rstrip("\n"):
        return f"the text arrived changed ({len(got)} characters)"
    parts = [part for part in message.iter_attachments()
             if isinstance(part, email.message.EmailMessage)]
    if len(parts) != 1:
        return f"{len(parts)} attachments arrived, not 1"
    if parts[0].get_filename() != name or parts[0].get_content() != attachment:
        return f"the attachment {name} arrived changed"
    return None


# ---- engines created and released ----

async def run_churn(soak: "Soak", lanes: int) -> None:
    """One of `lanes` loops of engines created, used once and released, together paced to
    reach `soak.churn_target` in the run; each one's process must be gone within 30 s of its
    release. Activations take turns (`soak.creation`): a process serves every creation
    that reaches it while it still holds the class's name, so two at once could share one."""
    loop = asyncio.get_running_loop()
    interval = lanes * soak.seconds / max(1, soak.churn_target)
    while soak.running():
        began = loop.time()
        async with soak.creation:
            engine = netvane.Engine()
            try:
                await engine.open()
            except netvane.NetvaneError as error:
                soak.fail(f"creating engine {soak.counts['engines created'] + 1}: {error}")
                await soak.pause(1)
                continue
        try:
            pid = await engine._engine_pid()
            started = start_time(pid)
            if pid in soak.long_lived_pids:
                soak.fail(f"a new engine was made in the process of a long-lived one ({pid})")
            if await engine.md5(b"abc") != bytes.fromhex("900150983cd24fb0d6963f7d28e17f72"):
                soak.fail(f"engine in process {pid} answered a wrong MD5")
        finally:
            await engine.close()
        soak.counts["engines created"] += 1
        soak.exits.append((pid, started, loop.time()))
        await soak.pause(max(0.0, interval - (loop.time() - began)))


async def watch_exits(soak: "Soak") -> None:
    """Every released engine's process ends: checked twice a second, 30 s allowed."""
    loop = asyncio.get_running_loop()
    limit = 30 * soak.patience
    while soak.running() or soak.exits:
        for entry in list(soak.exits):
            pid, started, released = entry
            if not is_running(pid, started):
                soak.exits.remove(entry)
                soak.counts["engine processes gone"] += 1
            elif loop.time() - released > limit:
                soak.exits.remove(entry)
                soak.fail(f"engine process {pid} still runs {limit:.0f} s after its release")
        await asyncio.sleep(0.5)
