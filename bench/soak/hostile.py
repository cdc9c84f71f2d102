"""The soak's hostile load: peers that hold the web server's connections (slow heads, slow
bodies, readers that take nothing, held and kept-alive connections), the request fuzz
corpus sent to the web server, and servers that answer the HTTP client badly (the test
suite's http_peer.py and the response fuzz corpus). Meanwhile a probe checks that a
well-behaved client keeps being served.
"""

from __future__ import annotations

import asyncio
import itertools
import random
import socket
from typing import TYPE_CHECKING, Awaitable, Callable, Optional

import netvane

import corpus

if TYPE_CHECKING:
    from soak import Soak

#: How long the server may take to close a peer past one of its limits (30 s for a head or
#: body, 60 s for a reader that takes nothing, 5 s for a kept-alive pause) before the soak
#: calls it held for good: three times the limit, a slow machine included.
HEAD_LIMIT, READER_LIMIT, KEEP_ALIVE_LIMIT = 30, 60, 5


async def _connect(port: int, receive_buffer: int = 0) -> socket.socket:
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.setblocking(False)
    try:
        await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
    except OSError:
        sock.close()
        raise
    return sock


async def _closed_by_peer(sock: socket.socket, within: float, drain: int = 0) -> bool:
    """Reads until the peer closes (True) or `within` seconds pass (False). Reads at most
    `drain` bytes in all when it is not 0 (a peer still sending past that is open)."""
    loop = asyncio.get_running_loop()
    end = loop.time() + within
    taken = 0
    while True:
        left = end - loop.time()
        if left <= 0:
            return False
        try:
            data = await asyncio.wait_for(loop.sock_recv(sock, 65536), left)
        except asyncio.TimeoutError:
            return False
        except OSError:
            return True  # reset
        if not data:
            return True
        taken += len(data)
        if drain and taken > drain:
            return False


class ServerAttack:
    """Keeps populations of hostile peers on the web server at `port`; each kind is a
    coroutine that plays one peer from connect to close."""

    def __init__(self, soak: "Soak", port: int, big_file: str) -> None:
        self.soak, self.port, self.big = soak, port, big_file
        self.rng = random.Random(666)

    async def run(self) -> None:
        kinds: list[tuple[Callable[[], Awaitable[None]], int]] = [
            (self.slow_head, 6), (self.slow_body, 6), (self.slow_reader, 3),
            (self.held_silent, 10), (self.held_then_closed, 3), (self.kept_alive, 4)]
        await asyncio.gather(*(self._keep(kind) for kind, count in kinds
                               for _ in range(count)))

    async def _keep(self, kind: Callable[[], Awaitable[None]]) -> None:
        await self.soak.pause(self.rng.uniform(0, 5))  # spread the peers out
        while self.soak.running():
            try:
                await kind()
            except OSError as error:
                self.soak.fail(f"hostile peer {kind.__name__}: could not reach the web "
                               f"server: {error}")
                await self.soak.pause(1)

    async def _trickle(self, first: bytes, rest: bytes, what: str) -> None:
        """Sends `first`, then a byte of `rest` every 5 s: the server must close the
        connection by its 30 s limit."""
        sock = await _connect(self.port)
        loop = asyncio.get_running_loop()
        began = loop.time()
        try:
            await loop.sock_sendall(sock, first)
            for byte in itertools.cycle(rest):
                if not self.soak.running():
                    return
                if await _closed_by_peer(sock, 5):
                    self.soak.counts[f"hostile {what} closed by the server"] += 1
                    return
                if loop.time() - began > 3 * HEAD_LIMIT * self.soak.patience:
                    self.soak.fail(f"a {what} was held {loop.time() - began:.0f} s: the "
                                   f"server's {HEAD_LIMIT} s limit did not close it")
                    return
                try:
                    await loop.sock_sendall(sock, bytes([byte]))
                except OSError:
                    self.soak.counts[f"hostile {what} closed by the server"] += 1
                    return
        finally:
            sock.close()

    async def slow_head(self) -> None:
        await self._trickle(b"GET /index.html HT", b"TP/1.1\r\nX-Slow: " + b"s" * 200,
                            "slow head")

    async def slow_body(self) -> None:
        await self._trickle(b"POST /slow-body HTTP/1.1\r\nContent-Length: 100000000\r\n\r\nb",
                            b"b", "slow body")

    async def slow_reader(self) -> None:
        """Asks for the biggest file and takes nothing: closed after 60 s."""
        sock = await _connect(self.port, receive_buffer=4096)
        loop = asyncio.get_running_loop()
        try:
            await loop.sock_sendall(sock, f"GET /{self.big} HTTP/1.1\r\n\r\n".encode())
            wait = (READER_LIMIT + 10) * self.soak.patience
            if not await self.soak.pause(wait):
                return
            # Closed by now: what is left in the buffers ends in a close or a reset.
            if await _closed_by_peer(sock, 10, drain=32 << 20):
                self.soak.counts["hostile slow reader closed by the server"] += 1
            else:
                self.soak.fail(f"a reader that took nothing for {wait:.0f} s was not closed "
                               f"by the server's {READER_LIMIT} s limit")
        finally:
            sock.close()

    async def held_silent(self) -> None:
        """A connection that never sends a byte, held 10 to 30 s (no limit applies)."""
        sock = await _connect(self.port)
        try:
            await self.soak.pause(self.rng.uniform(10, 30))
            self.soak.counts["hostile held without a byte"] += 1
        finally:
            sock.close()

    async def held_then_closed(self) -> None:
        sock = await _connect(self.port)
        try:
            await self.soak.pause(self.rng.uniform(0.1, 1))
            self.soak.counts["hostile held then closed"] += 1
        finally:
            sock.close()

    async def kept_alive(self) -> None:
        """A kept-alive request, then silence: the server closes after its 5 idle seconds."""
        sock = await _connect(self.port)
        loop = asyncio.get_running_loop()
        try:
            await loop.sock_sendall(sock, b"GET /index.html HTTP/1.1\r\nConnection: keep-alive"
                                          b"\r\n\r\n")
            first = await asyncio.wait_for(loop.sock_recv(sock, 65536), 60 * self.soak.patience)
            if not first.startswith(b"HTTP/1.1 200"):
                self.soak.fail(f"a kept-alive request was answered {first[:40]!r}")
                return
            if await _closed_by_peer(sock, 3 * KEEP_ALIVE_LIMIT * self.soak.patience + 5):
                self.soak.counts["hostile kept-alive closed by the server"] += 1
            elif self.soak.running():
                self.soak.fail(f"a kept-alive connection stayed open past 3 x the server's "
                               f"{KEEP_ALIVE_LIMIT} s")
        except asyncio.TimeoutError:
            self.soak.fail("a kept-alive request got no answer within 60 s")
        finally:
            sock.close()


async def run_request_corpus(soak: "Soak", port: int, inputs: list[bytes],
                             tokens: list[bytes], lane: int) -> None:
    """The request fuzz inputs, sent to the web server as their target cuts them; the
    server answers or closes as it likes, and must go on serving."""
    loop = asyncio.get_running_loop()
    for number, data in enumerate(itertools.cycle(inputs[lane::2] or inputs)):
        if not soak.running():
            return
        writes = corpus.request_writes(data, tokens)
        sock = await _connect(port)
        try:
            for piece in writes:
                await loop.sock_sendall(sock, piece)
                await asyncio.sleep(0.001)
            await _closed_by_peer(sock, 1)
        except OSError:
            pass  # the server closed on a bad head while the rest was sent
        finally:
            sock.close()
        soak.counts["request corpus inputs sent"] += 1


async def run_probe(soak: "Soak", port: int, expected: bytes) -> None:
    """A well-behaved client beside the hostile ones: a GET every second, answered in
    full (the bound is generous; this checks service, not speed)."""
    request = b"GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\n"
    while soak.running():
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), 30 * soak.patience)
            writer.write(request)
            reply = await asyncio.wait_for(reader.read(), 30 * soak.patience)
            writer.close()
            if not reply.startswith(b"HTTP/1.1 200") or not reply.endswith(b"\r\n\r\n" + expected):
                soak.fail(f"the probe got {reply[:60]!r}... ({len(reply)} bytes)")
            soak.counts["probe requests"] += 1
        except (OSError, asyncio.TimeoutError) as error:
            soak.fail(f"the probe was not served: {type(error).__name__} {error}")
        await soak.pause(1)


# ---- servers that answer the HTTP client badly ----

BODY = bytes((i * 7 + 3) % 251 for i in range(3000))
PATTERN = bytes(range(256)) * 4096

#: http_peer.py's paths and what the client must make of each: (status, body) for a
#: response it reads whole, "fails" for a broken one, "times out" for one that never ends
#: (asked with a 3 s deadline).
PEER_CASES: list[tuple[str, object]] = [
    ("/split", (200, BODY)), ("/chunked/7", (200, BODY)), ("/chunked/1000", (200, BODY)),
    ("/hexsize", (200, BODY)), ("/ext", (200, BODY)), ("/trailer", (200, BODY)),
    ("/gzipchunked", (200, BODY)), ("/interim", (200, BODY)), ("/nolength", (200, BODY)),
    ("/empty", (200, b"")), ("/status/204", (204, b"")), ("/status/304", (304, b"")),
    ("/beyond", (404, b"hello")), ("/bytes/3000000", (200, (PATTERN * 3)[:3000000])),
    ("/badsize", "fails"), ("/longsize", "fails"), ("/longline", "fails"),
    ("/bigtrailer", "fails"), ("/bighead", "fails"), ("/badlength/negative", "fails"),
    ("/badlength/text", "fails"), ("/badlength/differ", "fails"), ("/cut/length", "fails"),
    ("/cut/chunks", "fails"), ("/reset", "fails"), ("/badchunk", "fails"),
    ("/headcut", "fails"), ("/hold", "times out"), ("/stall", "times out"),
]


async def run_peer_cases(soak: "Soak", engine: netvane.Engine, port: int) -> None:
    """The test suite's hostile server, path after path; every outcome checked. Every
    fifth round starts with a 4 GiB chunk read for 8 MiB and left (the request cancelled);
    the first round too, so that the engine's memory reaches its high-water mark (the
    16 MiB it queues unread and a ReadData reply) in the warm-up."""
    for round_number in itertools.count(0):
        if round_number % 5 == 0 and soak.running():
            await _leave_huge_chunk(soak, engine, port)
        for path, expected in PEER_CASES:
            if not soak.running():
                return
            url = f"http://127.0.0.1:{port}{path}"
            timeout = 3.0 if expected == "times out" else 60.0 * soak.patience
            try:
                response = await asyncio.wait_for(engine.get(url, timeout=timeout),
                                                  timeout + 30 * soak.patience)
                outcome: object = (response.status, response.body)
            except netvane.TimeoutError:
                outcome = "times out"
            except netvane.RequestError:
                outcome = "fails"
            except asyncio.TimeoutError:
                outcome = "hangs"
            except netvane.NetvaneError as error:
                outcome = f"{type(error).__name__}: {error}"
            if outcome != expected:
                soak.fail(f"hostile server {path}: {_describe(outcome)}, not {_describe(expected)}")
            soak.counts["hostile server responses"] += 1


async def _leave_huge_chunk(soak: "Soak", engine: netvane.Engine, port: int) -> None:
    taken = 0
    try:
        async with engine.stream(f"http://127.0.0.1:{port}/hugechunk") as response:
            async for piece in response:
                taken += len(piece)
                if taken >= 8 << 20:
                    break
        soak.counts["hostile server responses left early"] += 1
    except netvane.NetvaneError as error:
        soak.fail(f"hostile server /hugechunk: {type(error).__name__} after {taken} bytes: "
                  f"{error}")


def _describe(outcome: object) -> str:
    if isinstance(outcome, tuple):
        status, body = outcome
        return f"{status} with {len(body)} body bytes"
    return str(outcome)


class CorpusServer:
    """A loopback server that answers GET /c/N with response input N of the fuzz corpus,
    cut into sends as the target cuts it, then closes."""

    def __init__(self, inputs: list[bytes]) -> None:
        self.cases = [case for case in (corpus.response_wire(data) for data in inputs) if case]
        self.port = 0
        self.server: Optional[asyncio.base_events.Server] = None

    async def start(self) -> None:
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            number = int(head.split(b" ")[1].rsplit(b"/", 1)[1])
            wire, cuts, _ = self.cases[number]
            at = 0
            for cut in itertools.cycle(cuts or [len(wire) or 1]):
                if at >= len(wire):
                    break
                writer.write(wire[at:at + cut])
                await writer.drain()
                at += cut
            await asyncio.sleep(0.1)
        except (OSError, ValueError, IndexError, asyncio.IncompleteReadError,
                asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    async def stop(self) -> None:
        if self.server is not None:
            self.server.close()


async def run_response_corpus(soak: "Soak", engine: netvane.Engine, server: CorpusServer
                              ) -> None:
    """Every response input once per round, requested by the engine's client: whatever the
    bytes, each request ends (with a response or a failure) once the server has closed."""
    methods = {"GET": "GET", "HEAD": "HEAD", "CONNECT": "GET", "POST": "POST"}
    while soak.running():
        for number, (_, _, method) in enumerate(server.cases):
            if not soak.running():
                return
            url = f"http://127.0.0.1:{server.port}/c/{number}"
            try:
                await asyncio.wait_for(engine.request(
                    methods[method], url, data=b"x" if method == "POST" else None,
                    timeout=20 * soak.patience), 40 * soak.patience)
            except netvane.TimeoutError:
                soak.fail(f"response corpus input {number}: no end within 20 s although the "
                          "server had closed")
            except netvane.RequestError:
                pass
            except asyncio.TimeoutError:
                soak.fail(f"response corpus input {number}: the request hung")
            except netvane.NetvaneError as error:
                soak.fail(f"response corpus input {number}: {type(error).__name__}: {error}")
            soak.counts["response corpus inputs answered"] += 1
