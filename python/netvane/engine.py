"""The engine: an HTTP client, a web server, events, stores, multicast and utilities.

    async with netvane.Engine() as engine:
        response = await engine.get("http://127.0.0.1:8080/")
        print(response.status, response.headers["content-type"])

Each :class:`Engine` is an engine object in a ``netvane`` process of its own, which the
session bus starts for it; it ends when the ``async with`` block ends, however it ends.
"""

from __future__ import annotations

import asyncio
import collections
import inspect
import json as jsonlib
import os
import tempfile
from typing import (
    IO,
    Any,
    AsyncIterator,
    Awaitable,
    Callable,
    Optional,
    Sequence,
    Union,
)

from dbus_fast import Message

from . import events as ev
from ._bus import BusObject, Unsupported, log
from ._strings import request_body, writer_of
from ._values import byte_array, from_variant, to_variant
from .errors import (
    EngineCallError,
    GroupError,
    HTTPStatusError,
    NetvaneError,
    RequestError,
    ServeError,
    TimeoutError,
    TooManyRedirects,
)
from .http import (
    Headers,
    HeadersLike,
    Response,
    Target,
    check_method,
    compose_head,
    form_body,
    parse_head,
    parse_url,
    redirect_target,
)
from .stores import SharedCookies, ValueStore

__all__ = ["Engine", "Stream", "Group", "GroupMessage", "EventStream"]

LINKVANE = "org.netvane.Linkvane1"
EVENTS = "org.netvane.LinkvaneEvents1"
STREAM = "org.netvane.Stream1"
SECURE = "org.netvane.Secure1"

_CONNECTED, _NOT_REACHED, _STOPPED = 202, 203, 6
_COMPLETE = 200
_SLOTS = 100  # the engine's client instances, ids 1..100
_READ_PIECE = 8 << 20  # most body bytes one ReadData takes
_INLINE_BODY = 1 << 20  # larger request bodies go by descriptor, not through the bus
_STREAM_BUFFER = 8 << 20  # a stream reads ahead of its consumer at most this much
_LOST_AFTER = 45.0  # an engine without failure events: so long without progress = lost
_ERROR_PAGE = 1 << 20  # most of an error page a failed download keeps in memory
_IDEMPOTENT = {"GET", "HEAD", "PUT", "DELETE", "OPTIONS"}
_SINK_KEPT = 1 << 16  # a memory body file keeps the pages of a body up to this size
_NOTICES_UNREAD = 2  # ClientJIT read notices a body in memory may take before it is read

#: A body for ``data=``: bytes, text (sent as UTF-8) or form fields.
Data = Union[bytes, bytearray, memoryview, str, dict[str, Any], None]
#: A file for ``file=``: a path, or a binary file opened for reading.
FileLike = Union[str, "os.PathLike[str]", IO[bytes], None]
#: A progress callback of :meth:`Engine.download`: bytes so far and the total, if known.
Progress = Callable[[int, Optional[int]], Any]


class _Request:
    """One exchange with one URL, from ClientRequest to its final event (internal)."""

    def __init__(self, method: str, target: Target, head: bytes, body: bytes, mode: str,
                 keep_alive: int, timeout: Optional[float]) -> None:
        loop = asyncio.get_running_loop()
        self.method = method
        self.target = target
        self.head = head
        self.body = body
        self.mode = mode  # "memory", "stream" or "file"
        self.keep_alive = keep_alive
        self.timeout = timeout
        self.upload_fd = -1  # SendBodyFrom
        self.upload_start = 0
        self.sink_fd = -1  # ReceiveBodyTo
        self.own_sink = False  # sink_fd is the engine's memory body file, not the caller's
        self.id: Optional[int] = None
        self.connected = False
        self.abandoned = False
        self.finishing = False
        self.finished = False
        self.answered = False  # its ClientResponse is answered; the last read is on its way
        self.ended = False  # complete: the engine holds none of its descriptors
        self.response_head: Optional[str] = None
        self.size = 0
        self.data: Union[bytearray, bytes] = bytearray()
        self.received = 0
        self.pieces: collections.deque[bytes] = collections.deque()
        self.buffered = 0
        self.data_ready = False
        self.notices = 0  # ClientJIT read events seen
        self.reader: Optional[asyncio.Task[None]] = None
        self.wake: Optional[asyncio.Future[None]] = None
        self.error: Optional[NetvaneError] = None
        self.id_known: asyncio.Future[None] = loop.create_future()
        self.head_known: asyncio.Future[None] = loop.create_future()
        self.done: asyncio.Future[None] = loop.create_future()
        self.submitted = loop.time()
        self.progress_at = loop.time()
        self.progress_mark = -1

    def signal(self) -> None:
        if self.wake is not None and not self.wake.done():
            self.wake.set_result(None)

    def settle(self, error: Optional[NetvaneError] = None) -> None:
        if self.error is None:
            self.error = error
        for future in (self.id_known, self.head_known, self.done):
            if not future.done():
                future.set_result(None)
        self.signal()


class Engine(BusObject):
    """A netvane engine object: ``async with netvane.Engine() as engine: ...``.

    ``keep_alive`` is how many idle seconds a connection to a site stays open for the next
    request to the same host and port; 0 (the default) closes it after each response. Keep
    connections alive for many small requests to one HTTP/1.1 site (see docs/python.md).
    """

    _BUS_NAME = "org.netvane.Linkvane"
    _FACTORY_PATH = "/org/netvane/Linkvane"
    _INTERFACE = LINKVANE
    _KIND = "engine"

    def __init__(self, *, keep_alive: float = 0) -> None:
        super().__init__()
        self._keep_alive = max(0, int(keep_alive))
        # The engine's client instances as this package placed them: the request each
        # carries, whether it ever carried one, and the site a kept-alive one is open to.
        self._slots: list[Optional[_Request]] = [None] * (_SLOTS + 1)
        self._used = [False] * (_SLOTS + 1)
        self._kept: dict[int, tuple[str, int]] = {}
        # Whether each site answered HTTP/1.1 and kept its connection open last time.
        self._origins: dict[tuple[str, int], bool] = {}
        self._pending: Optional[_Request] = None
        self._empty_fd = -1  # an empty body source for requests without a body
        self._sinks: list[int] = []  # memory files for bodies in memory, free for reuse
        self._submit_lock = asyncio.Lock()
        self._serving = False
        self._stopped = False
        self._stop_waiters: list[asyncio.Future[None]] = []
        self._md5_lock = asyncio.Lock()
        self._listeners: dict[type, list[Callable[..., Any]]] = collections.defaultdict(list)
        self._queues: list[asyncio.Queue[Union[ev.Event, _End]]] = []
        self._group: Optional[Group] = None
        #: The shared cookies of every engine of this user: ``await engine.cookies["name"]``.
        self.cookies = SharedCookies(self)
        #: This engine's named values: ``await engine.values["count"]``.
        self.values = ValueStore(self)

    # ---- lifetime ----

    async def open(self) -> "Engine":
        """Creates the engine object (``async with`` does this for you); returns self."""
        await self._open_object()
        if not self._final_events:
            self._spawn(self._watch_requests())
        return self

    async def close(self) -> None:
        """Ends the engine object: requests in flight are cancelled, the process ends."""
        if self._bus is None:
            return
        for request in list(self._slots) + [self._pending]:
            if request is not None:
                self._abandon(request)
        if self._group is not None and not self._gone:
            try:
                await self._call("MultiCastStop")
            except NetvaneError:
                pass
        await self._close_object()
        self._lost(None)
        if self._empty_fd >= 0:
            os.close(self._empty_fd)
            self._empty_fd = -1
        for fd in self._sinks:
            os.close(fd)
        self._sinks.clear()

    async def __aenter__(self) -> "Engine":
        return await self.open()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    @property
    def _final_events(self) -> bool:
        # An engine that can cancel also ends every request with an event (a failed
        # response is reported); an older one closes some without a word.
        return self._has(STREAM, "Cancel")

    @property
    def supports_tls(self) -> bool:
        """Whether this netvane speaks TLS, so that https:// URLs can be requested."""
        return SECURE in self._interfaces

    @property
    def supports_cancel(self) -> bool:
        """Whether this netvane stops a request at once when its task is cancelled, and
        reports why a request failed."""
        return self._final_events

    def _lost(self, error: Optional[NetvaneError]) -> None:
        # error None: closed by the program.
        failure = error or NetvaneError("the engine was closed")
        for request in list(self._slots) + [self._pending]:
            if request is not None:
                self._free_sink(request, False)
                request.settle(failure)
        self._slots = [None] * (_SLOTS + 1)
        self._pending = None
        for waiter in self._stop_waiters:
            if not waiter.done():
                waiter.set_exception(failure)
        self._stop_waiters.clear()
        if self._group is not None:
            self._group._end(failure)
        for queue in self._queues:
            queue.put_nowait(_End(error))

    # ---- HTTP ----

    async def request(self, method: str, url: str, *, headers: HeadersLike = None,
                      data: Data = None, json: Any = None, file: FileLike = None,
                      timeout: Optional[float] = None, follow_redirects: bool = True,
                      max_redirects: int = 10) -> Response:
        """Sends a request and returns the whole response (body in memory).

            response = await engine.request("PUT", url, data=b"...", timeout=10)

        ``data`` is bytes, text or form fields; ``json`` a value sent as JSON; ``file`` a
        path or binary file whose bytes the engine reads itself. ``timeout`` bounds the
        whole exchange in seconds (redirects included) and raises :class:`TimeoutError`.
        A failed or cut-short response raises :class:`RequestError`.
        """
        async with _Exchange(self, method, url, headers, data, json, file, timeout,
                             follow_redirects, max_redirects, "memory") as exchange:
            return await exchange.run()

    async def get(self, url: str, *, headers: HeadersLike = None, timeout: Optional[float] = None,
                  follow_redirects: bool = True) -> Response:
        """``GET url``: ``response = await engine.get("http://host/page")``."""
        return await self.request("GET", url, headers=headers, timeout=timeout,
                                  follow_redirects=follow_redirects)

    async def head(self, url: str, *, headers: HeadersLike = None,
                   timeout: Optional[float] = None, follow_redirects: bool = True) -> Response:
        """``HEAD url``: the status and headers without a body."""
        return await self.request("HEAD", url, headers=headers, timeout=timeout,
                                  follow_redirects=follow_redirects)

    async def post(self, url: str, *, data: Data = None, json: Any = None, file: FileLike = None,
                   headers: HeadersLike = None, timeout: Optional[float] = None,
                   follow_redirects: bool = True) -> Response:
        """``POST url`` with a body: ``await engine.post(url, file="report.pdf")``.

        With ``file`` the engine reads the file itself: its bytes never cross the bus.
        """
        return await self.request("POST", url, headers=headers, data=data, json=json,
                                  file=file, timeout=timeout, follow_redirects=follow_redirects)

    async def put(self, url: str, *, data: Data = None, json: Any = None, file: FileLike = None,
                  headers: HeadersLike = None, timeout: Optional[float] = None) -> Response:
        """``PUT url`` with a body, as :meth:`post`."""
        return await self.request("PUT", url, headers=headers, data=data, json=json, file=file,
                                  timeout=timeout)

    async def delete(self, url: str, *, headers: HeadersLike = None,
                     timeout: Optional[float] = None) -> Response:
        """``DELETE url``."""
        return await self.request("DELETE", url, headers=headers, timeout=timeout)

    async def download(self, url: str, path: Union[str, "os.PathLike[str]"], *,
                       headers: HeadersLike = None, timeout: Optional[float] = None,
                       progress: Optional[Progress] = None,
                       follow_redirects: bool = True) -> Response:
        """Downloads ``url`` into the file ``path``; the body never crosses the bus.

            await engine.download(url, "big.iso", progress=lambda done, total: print(done))

        The engine writes the body into the file on its own thread. The file appears under
        its name only once complete; an error status (4xx, 5xx) raises
        :class:`HTTPStatusError` and leaves no file. ``progress(done, total)`` is called
        a few times a second (``total`` is None without a ``Content-Length``).
        """
        target = os.fspath(path)
        folder = os.path.dirname(os.path.abspath(target))
        fd, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(target) + ".",
                                         suffix=".part")
        kept = False
        try:
            os.fchmod(fd, 0o666 & ~_umask())
            async with _Exchange(self, "GET", url, headers, None, None, None, timeout,
                                 follow_redirects, 10, "file") as exchange:
                exchange.sink_fd = fd
                exchange.progress = progress
                response = await exchange.run()
            if response.status >= 400:
                os.lseek(fd, 0, os.SEEK_SET)
                response.body = os.read(fd, _ERROR_PAGE)
                raise HTTPStatusError(f"{response.status} {response.reason} from {response.url}: "
                                      "nothing was saved", response)
            os.replace(temporary, target)
            kept = True
            return response
        finally:
            os.close(fd)
            if not kept:
                try:
                    os.unlink(temporary)
                except FileNotFoundError:
                    pass

    def stream(self, url: str, *, method: str = "GET", headers: HeadersLike = None,
               data: Data = None, timeout: Optional[float] = None,
               follow_redirects: bool = True) -> "Stream":
        """The response body as it arrives, piece by piece.

            async with engine.stream(url) as response:
                print(response.status)
                async for piece in response:
                    handle(piece)

        ``async for piece in engine.stream(url)`` works too. Leaving the block early
        cancels the request.
        """
        return Stream(self, method, url, headers, data, timeout, follow_redirects)

    async def set_trust(self, ca_file: Union[str, "os.PathLike[str]"]) -> None:
        """Trusts the authorities in the PEM file ``ca_file`` for this engine's https
        requests, besides the system's (for internal sites and tests)."""
        if not self.supports_tls:
            raise NetvaneError("this netvane does not speak TLS yet")
        await self._call("SetTrust", "s", [os.path.abspath(os.fspath(ca_file))],
                         interface=SECURE)

    # ---- the web server ----

    async def serve(self, port: int, servlet: str = "Servlet.cHttp") -> None:
        """Starts the engine's web server on ``port``, answered by the servlet class
        registered as ``servlet`` (docs/servlets.md): ``await engine.serve(8080)``.

        Raises :class:`ServeError` when the port is taken or the engine serves already.
        """
        status = (await self._call("ServerStart", "si", [servlet, int(port)]))[0]
        if status != 3:
            raise ServeError(f"the engine could not serve {servlet} on port {port}: the port is "
                             "taken (or not 1..65535), or this engine serves already "
                             "(one web server per engine; stop() it first)")
        self._serving, self._stopped = True, False

    async def stop(self, timeout: float = 30) -> None:
        """Stops the web server and waits until the engine reports it stopped.

        As the engine defines it, a stopped engine also refuses new client requests until
        :meth:`serve` is called again.
        """
        loop = asyncio.get_running_loop()
        waiter: asyncio.Future[None] = loop.create_future()
        self._stop_waiters.append(waiter)
        try:
            await self._call("ServerStop")
            self._stopped, self._serving = True, False
            await asyncio.wait_for(asyncio.shield(waiter), timeout)
        finally:
            if waiter in self._stop_waiters:
                self._stop_waiters.remove(waiter)

    # ---- events ----

    def on_inst_status(self, callback: Callable[[int, int], Any]) -> Callable[[], None]:
        """Calls ``callback(inst, status)`` for every ``InstStatus``; returns a function
        that stops it. A coroutine function is awaited before the engine goes on."""
        return self._listen(ev.InstStatus, callback)

    def on_server_callback(self, callback: Callable[[int, int, Any], Any]) -> Callable[[], None]:
        """Calls ``callback(conn, code, data)`` for every ``ServerCallBack``."""
        return self._listen(ev.ServerCallBack, callback)

    def on_client_response(self, callback: Callable[[int, bytes, int, int], Any]
                           ) -> Callable[[], None]:
        """Calls ``callback(inst, head, size, status)`` for every ``ClientResponse``."""
        return self._listen(ev.ClientResponse, callback)

    def on_client_jit(self, callback: Callable[[int, int], Any]) -> Callable[[], None]:
        """Calls ``callback(inst, mode)`` for every ``ClientJIT``."""
        return self._listen(ev.ClientJIT, callback)

    def _listen(self, kind: type, callback: Callable[..., Any]) -> Callable[[], None]:
        self._listeners[kind].append(callback)

        def stop() -> None:
            if callback in self._listeners[kind]:
                self._listeners[kind].remove(callback)

        return stop

    def events(self) -> "EventStream":
        """Every event from this call on: ``async for event in engine.events(): ...``.

        Events wait in memory until the loop takes them; leave the loop (or ``aclose()``
        the stream) to stop collecting.
        """
        return EventStream(self)

    async def raise_server_callback(self, conn: int, code: int, data: Any = b"") -> None:
        """Fires ``ServerCallBack(conn, code, data)`` to every listener, as a servlet can."""
        await self._call("RaiseServerCallBack", "iiv", [conn, code, to_variant(data)])

    # ---- multicast ----

    def group(self, address: str, port: int) -> "Group":
        """The multicast group ``address:port`` (one at a time per engine).

            async with engine.group("234.5.6.7", 10987) as group:
                await group.send(b"hello")
                async for message in group:
                    print(message.sender, message.data)
        """
        return Group(self, address, port)

    # ---- utilities ----

    async def version(self) -> str:
        """The engine's version: ``"1.0.0"``."""
        return str((await self._call("Version"))[0])

    async def md5(self, data: Union[bytes, str]) -> bytes:
        """The MD5 digest of ``data`` (16 bytes): ``(await engine.md5(b"abc")).hex()``."""
        payload = data.encode() if isinstance(data, str) else bytes(data)
        async with self._md5_lock:  # the engine has one MD5 context per object
            await self._call("MD5Init")
            await self._call("MD5Update", "v", [byte_array(payload)])
            digest = (await self._call("MD5Final"))[0]
        return bytes(from_variant(digest) or b"")

    async def host_name(self) -> str:
        """The machine's host name, or "" when it cannot be read."""
        return str((await self._call("HostName"))[0])

    async def user_name(self) -> str:
        """The name of the user the engine runs as."""
        return str((await self._call("UserName"))[0])

    async def local_addresses(self) -> list[str]:
        """Up to three IPv4 addresses of this machine's host name (may be empty)."""
        text = str((await self._call("LocalAddresses"))[0])
        return [part.strip() for part in text.split(" <-> ")
                if part.strip() and not part.startswith("No Adr") and part[0].isdigit()]

    async def base64_encode(self, data: bytes, alphabet: int = 0) -> str:
        """Base64 text of ``data``; alphabet 1 uses ``!`` and ``*`` for ``+`` and ``/``."""
        return str((await self._call("Base64Encode", "vi", [byte_array(data), alphabet]))[0])

    async def base64_decode(self, text: str) -> bytes:
        """The bytes of base64 ``text`` (either alphabet)."""
        return bytes(from_variant((await self._call("Base64Decode", "s", [text]))[0]) or b"")

    async def new_unique_id(self) -> str:
        """A fresh 24-character identifier."""
        return str((await self._call("NewUniqueID"))[0])

    async def busy_count(self) -> int:
        """Web server connections plus client instances in use."""
        return int((await self._call("BusyCount"))[0])

    async def call(self, member: str, signature: str = "", *args: Any,
                   interface: str = LINKVANE) -> list[Any]:
        """Calls an engine method by name, as the bus carries it: the escape hatch.

            [text] = await engine.call("UrlEncode", "s", "a b")

        Byte arrays go as ``Variant("ay", data)``. Client requests go through
        :meth:`request` only (the package keeps track of the engine's instances).
        """
        if member == "ClientRequest":
            raise ValueError("make client requests with engine.request() and its kin")
        return await self._call(member, signature, args, interface=interface)

    # ---- the engine's events, on its main thread's pace ----

    def _on_event(self, message: Message) -> Any:
        member, body = message.member, message.body
        if member == "InstStatus":
            return self._on_inst_status(message, int(body[0]), int(body[1]))
        if member == "ClientJIT":
            inst, mode = int(body[0]), int(body[1])
            request = self._slots[inst] if 0 < inst <= _SLOTS else None
            if request is not None:
                request.progress_at = asyncio.get_running_loop().time()
                if mode == 0 and request.mode != "file":
                    request.data_ready = True
                    request.notices += 1
                    # A body in memory is read from its third notice on: a small one
                    # (a notice or two: the head and the body often arrive apart) is read
                    # whole with its ClientResponse, one call less; a large one is read
                    # as it comes, so the engine never holds back the server for want of
                    # a reader.
                    if request.mode == "stream" or request.notices > _NOTICES_UNREAD:
                        self._ensure_reader(request)
            if not self._queues and not self._listeners.get(ev.ClientJIT):
                return self._answer(message)
            return self._deliver(message, ev.ClientJIT(inst, mode))
        if member == "ClientResponse":
            inst, size, status = int(body[0]), int(body[2]), int(body[3])
            head = from_variant(body[1])
            head = head if isinstance(head, bytes) else b""
            request = self._slots[inst] if 0 < inst <= _SLOTS else None
            if request is not None and self._calls_go_along(message) and not self._queues \
                    and not self._listeners.get(ev.ClientResponse) \
                    and self._finish_now(message, request, head, size, status):
                return True
            event = ev.ClientResponse(inst, head, size, status)
            if inst == 0 and self._group is not None:
                group = self._group
                return self._reply_later(message, lambda: self._after(
                    group._receive(head, size), event))
            if request is not None:
                ours = request
                return self._reply_later(message, lambda: self._after(
                    self._finish(ours, head, size, status), event))
            return self._deliver(message, event)
        if member == "ServerCallBack":
            return self._deliver(message, ev.ServerCallBack(int(body[0]), int(body[1]),
                                                            from_variant(body[2])))
        return Message.new_error(message, "org.freedesktop.DBus.Error.UnknownMethod",
                                 f"no event {member}")

    def _on_inst_status(self, message: Message, inst: int, status: int) -> Any:
        event = ev.InstStatus(inst, status)
        if status == _STOPPED and inst == 0:
            for waiter in self._stop_waiters:
                if not waiter.done():
                    waiter.set_result(None)
        if status not in (_CONNECTED, _NOT_REACHED):
            return self._deliver(message, event)
        request = self._slots[inst] if 0 < inst <= _SLOTS else None
        if request is not None and request.connected:
            # A request is connected once; a second 202 means its slot has been freed and
            # taken again: its connection ended without a word (an older engine does that).
            self._release(request, RequestError(
                f"the connection to {request.target.host}:{request.target.port} ended without "
                "an answer; this netvane does not say why", request.target.url))
            request = None
        if request is None:
            request = self._pending
            if request is None:
                return self._deliver(message, event)
            if inst == 0:  # the engine could not even start the connect
                self._pending = None
                request.settle(RequestError(f"the engine could not start a connection to "
                                            f"{request.target.host}:{request.target.port}",
                                            request.target.url))
                return self._deliver(message, event)
            self._bind(request, inst)
        return self._on_placed(message, request, event, status)

    def _on_placed(self, message: Message, request: _Request, event: ev.InstStatus,
                   status: int) -> Any:
        if status == _NOT_REACHED:
            return self._reply_later(message, lambda: self._after(
                self._not_reached(request), event))
        request.connected = True
        request.progress_at = asyncio.get_running_loop().time()
        if request.abandoned:
            return self._reply_later(message, lambda: self._after(
                self._cancel_in_engine(request), event))
        if not request.body and request.upload_fd < 0 and self._has(STREAM, "SendBodyFrom"):
            # A request without a body still takes two write events (ClientJIT 1); an
            # empty descriptor as its body source spares both.
            request.upload_fd, request.upload_start = self._empty_body(), 0
        ahead = self._calls_go_along(message) and not self._queues \
            and not self._listeners.get(ev.InstStatus)
        if ahead and request.mode == "memory" and request.sink_fd < 0 and self._final_events \
                and not self._listeners.get(ev.ClientJIT) and self._has(STREAM, "ReceiveBodyTo"):
            # A body in memory takes a read event (ClientJIT 0) for every slice the
            # engine receives and one at its end, each answered before the next event,
            # and then a ReadData: the engine writing it into a memory file instead
            # spares them all. Not while the program listens for ClientJIT, which it
            # then would not see.
            request.sink_fd, request.own_sink = self._take_sink(), True
        if request.sink_fd >= 0 or request.upload_fd >= 0:
            if ahead:
                # The descriptors' calls go out ahead of the answer, and the engine serves
                # them before it reads the answer, so before any body byte moves.
                self._attach_now(request)
                return self._answer(message)
            return self._reply_later(message, lambda: self._after(
                self._attach(request), event))
        return self._deliver(message, event)

    def _empty_body(self) -> int:
        if self._empty_fd < 0:
            self._empty_fd = os.memfd_create("netvane-empty", os.MFD_CLOEXEC)
        return self._empty_fd

    def _take_sink(self) -> int:
        if self._sinks:
            return self._sinks.pop()
        return os.memfd_create("netvane-body", os.MFD_CLOEXEC)

    def _free_sink(self, request: _Request, reuse: bool) -> None:
        """Gives up a request's memory body file: for the next request once the engine
        has closed its own descriptor of it (at the request's final event), else closed."""
        if not request.own_sink:
            return
        request.own_sink = False
        fd, request.sink_fd = request.sink_fd, -1
        try:
            if reuse and len(self._sinks) < _SLOTS:
                # The next body is written from the start and read up to where the
                # engine's writes end, so what lies beyond may stay; a large one's pages
                # go back at once.
                if request.received > _SINK_KEPT:
                    os.ftruncate(fd, 0)
                self._sinks.append(fd)
                return
        except OSError:
            pass
        os.close(fd)

    def _take_sunk(self, request: _Request) -> None:
        """Reads a finished response's body from its memory body file (the engine has
        written all of it and closed its descriptor)."""
        if not request.own_sink:
            return
        fd = request.sink_fd
        size = os.lseek(fd, 0, os.SEEK_CUR)  # where the engine's writes ended
        data = os.pread(fd, size, 0)
        while len(data) < size:  # one read gives at most about 2 GiB
            more = os.pread(fd, size - len(data), len(data))
            if not more:
                break
            data += more
        request.data, request.received = data, len(data)
        request.progress_at = asyncio.get_running_loop().time()

    def _deliver(self, message: Message, event: ev.Event) -> Any:
        """Hands an event to the program's listeners; the reply waits for coroutines."""
        for queue in self._queues:
            queue.put_nowait(event)
        listeners = self._listeners.get(type(event))
        if not listeners:
            return self._answer(message)
        pending = [result for result in (_call_listener(l, event) for l in list(listeners))
                   if inspect.isawaitable(result)]
        if not pending:
            return self._answer(message)
        return self._reply_later(message, lambda: _await_all(pending))

    async def _after(self, work: Awaitable[Any], event: ev.Event) -> None:
        try:
            await work
        finally:
            for queue in self._queues:
                queue.put_nowait(event)
            pending = [result for result in
                       (_call_listener(l, event) for l in list(self._listeners.get(type(event), [])))
                       if inspect.isawaitable(result)]
            await _await_all(pending)

    # ---- placing requests on the engine's instances ----

    def _launch(self, request: _Request) -> None:
        self._require_open()
        if request.target.secure and not self.supports_tls:
            raise RequestError(
                f"this netvane does not speak TLS, so {request.target.url} cannot be fetched "
                "(a newer netvane can; the package never sends an https request in the clear)",
                request.target.url)
        self._spawn(self._submit(request))

    async def _submit(self, request: _Request) -> None:
        try:
            async with self._submit_lock:
                await self._place(request)
        except NetvaneError as error:
            if self._pending is request:
                self._pending = None
            request.settle(error)

    async def _place(self, request: _Request) -> None:
        """Sends ClientRequest and learns the instance the engine gave it.

        The engine does not say which instance a request got: it takes the lowest free
        one (or an idle kept-alive one to the same site) and names it in the first event.
        One request at a time waits for that event here; any 202 or 203 on an instance
        the package does not know as busy is that request's.
        """
        loop = asyncio.get_running_loop()
        give_up = loop.time() + 10
        target = request.target
        limited: list[int] = []
        try:
            while True:
                if request.abandoned:
                    request.settle(_cancelled(request))
                    return
                if request.timeout is not None and self._has(STREAM, "SetLimits"):
                    # Deadlines hold for "the next request" of an instance: every instance
                    # the engine may pick gets them, and the others lose them again below.
                    limited = self._candidates(target.host, target.port)
                    ms = max(1, int(request.timeout * 1000))
                    await asyncio.gather(*(self._call("SetLimits", "iiii", [i, ms, ms, ms],
                                                      interface=STREAM) for i in limited))
                body = request_body(target.host, target.port, request.head, request.body,
                                    1 if target.secure else 0, request.keep_alive)
                request.submitted = loop.time()
                self._pending = request
                status = (await self._call("ClientRequest", "sivvii", marshalled=body))[0]
                if status == 3:
                    break
                self._pending = None
                if self._stopped:
                    raise RequestError("the engine refuses client requests after stop(); call "
                                       "serve() again, or use another Engine", target.url)
                if loop.time() > give_up:
                    raise RequestError("the engine has no free client instance (100 in use)",
                                       target.url)
                await asyncio.sleep(0.25)  # finished instances are freed on the engine's tick
            await request.id_known
        finally:
            if self._pending is request:
                self._pending = None
            others = [i for i in limited if i != request.id]
            if others and not self._gone:
                await asyncio.gather(*(self._call("SetLimits", "iiii", [i, 0, 0, 0],
                                                  interface=STREAM) for i in others),
                                     return_exceptions=True)

    def _candidates(self, host: str, port: int) -> list[int]:
        """The instances the engine may give the next request to host:port."""
        # An instance whose ClientResponse is answered may be free in the engine already.
        free = [slot is None or slot.answered for slot in self._slots]
        first_unused = next((i for i in range(1, _SLOTS + 1)
                             if not self._used[i] and free[i]), _SLOTS)
        found = [i for i in range(1, first_unused + 1) if free[i]]
        found += [i for i, site in self._kept.items()
                  if site == (host, port) and i > first_unused and free[i]]
        found += [i for i, slot in enumerate(self._slots)
                  if slot is not None and slot.answered and i > first_unused
                  and (slot.target.host, slot.target.port) == (host, port) and i not in found]
        return found

    def _bind(self, request: _Request, inst: int) -> None:
        if self._pending is request:
            self._pending = None
        request.id = inst
        self._slots[inst] = request
        self._used[inst] = True
        self._kept.pop(inst, None)
        if not request.id_known.done():
            request.id_known.set_result(None)

    def _release(self, request: _Request, error: Optional[NetvaneError] = None,
                 kept: bool = False) -> None:
        inst = request.id
        if inst is not None and self._slots[inst] is request:
            self._slots[inst] = None
            if kept:
                self._kept[inst] = (request.target.host, request.target.port)
        self._free_sink(request, request.ended)
        request.finished = True
        request.settle(error)

    async def _attach(self, request: _Request) -> None:
        """At 202, before the engine moves a body byte: hand over the descriptors."""
        assert request.id is not None
        try:
            if request.sink_fd >= 0:
                # A redirect's body went into the file before: start it afresh.
                os.ftruncate(request.sink_fd, 0)
                os.lseek(request.sink_fd, 0, os.SEEK_SET)
                await self._call("ReceiveBodyTo", "ih", [request.id, 0], interface=STREAM,
                                 fds=[request.sink_fd])
            if request.upload_fd >= 0:
                os.lseek(request.upload_fd, request.upload_start, os.SEEK_SET)
                try:
                    await self._call("SendBodyFrom", "ih", [request.id, 0], interface=STREAM,
                                     fds=[request.upload_fd])
                except EngineCallError:
                    if not self._no_body(request):
                        raise
        except (EngineCallError, OSError) as error:
            self._not_taken(request, error)

    def _no_body(self, request: _Request) -> bool:
        """Whether the request's body source is the empty one that stands in for no body.
        An engine whose main thread is busy (another request's events queued before this
        one's) lets a request go out without its body after a wait of 10 s, and then
        refuses the descriptor: for no body, the request went out as it was meant to."""
        return request.upload_fd >= 0 and request.upload_fd == self._empty_fd

    def _attach_now(self, request: _Request) -> None:
        """_attach without a task: the calls are sent before this returns, in _attach's
        order, and a refusal ends the request as _attach's does."""
        assert request.id is not None
        calls: list[tuple[str, int]] = []
        try:
            if request.sink_fd >= 0:
                if not request.own_sink:  # a memory body file is read up to its offset
                    os.ftruncate(request.sink_fd, 0)
                os.lseek(request.sink_fd, 0, os.SEEK_SET)
                calls.append(("ReceiveBodyTo", request.sink_fd))
            if request.upload_fd >= 0:
                os.lseek(request.upload_fd, request.upload_start, os.SEEK_SET)
                calls.append(("SendBodyFrom", request.upload_fd))
        except OSError as error:
            self._not_taken(request, error)
            return

        def answer_of(member: str) -> Callable[[list[Any], Optional[NetvaneError]], None]:
            def answered(_: list[Any], error: Optional[NetvaneError]) -> None:
                # A lost engine is reported to every request by _lost.
                if isinstance(error, EngineCallError) and not request.abandoned and \
                        not (member == "SendBodyFrom" and self._no_body(request)):
                    self._not_taken(request, error)
            return answered

        try:
            for member, fd in calls:
                self._send_call(member, "ih", [request.id, 0], answer_of(member),
                                interface=STREAM, fds=[fd])
        except NetvaneError:
            pass  # closed or gone meanwhile: _lost ends the request

    def _not_taken(self, request: _Request, error: Exception) -> None:
        request.error = RequestError(f"the engine did not take the file: {error}",
                                     request.target.url)
        self._abandon(request)

    async def _not_reached(self, request: _Request) -> None:
        reason = await self._last_error(request)
        self._release(request, RequestError(
            f"could not connect to {request.target.host}:{request.target.port}"
            + (f": {reason}" if reason else ""), request.target.url))

    async def _last_error(self, request: _Request) -> str:
        if request.id is None or not self._has(STREAM, "LastError"):
            return ""
        try:
            return str((await self._call("LastError", "i", [request.id], interface=STREAM))[0])
        except NetvaneError:
            return ""

    # ---- the body ----

    def _ensure_reader(self, request: _Request) -> None:
        if request.reader is None and request.data_ready and not request.abandoned:
            if request.mode == "stream" and request.buffered >= _STREAM_BUFFER \
                    and not request.finishing:
                return  # the consumer catches up first; the engine holds the server back
            request.reader = asyncio.ensure_future(self._read(request))

    async def _read(self, request: _Request) -> None:
        try:
            while request.data_ready and request.id is not None and not request.abandoned:
                request.data_ready = False
                if request.mode == "stream" and request.response_head is None:
                    request.response_head = str((await self._call("ReadHeader", "i",
                                                                  [request.id]))[0])
                    if not request.head_known.done():
                        request.head_known.set_result(None)
                while True:
                    data = await self._read_data(request.id)
                    self._take(request, data)
                    if len(data) < _READ_PIECE:
                        break
                if request.mode == "stream" and request.buffered >= _STREAM_BUFFER \
                        and not request.finishing:
                    break
        except NetvaneError as error:
            request.error = request.error or error
        finally:
            request.reader = None

    async def _read_data(self, inst: int) -> bytes:
        answer = await self._call("ReadData", "ii", [inst, _READ_PIECE])
        data = from_variant(answer[0])
        return data if isinstance(data, bytes) else b""

    def _take(self, request: _Request, data: bytes) -> None:
        if not data:
            return
        request.received += len(data)
        request.progress_at = asyncio.get_running_loop().time()
        if request.mode == "stream":
            request.pieces.append(data)
            request.buffered += len(data)
            request.signal()
        else:
            request.data += data

    async def _finish(self, request: _Request, head: bytes, size: int, status: int) -> None:
        """ClientResponse for a request of ours: take the last bytes, then report."""
        request.finishing = True
        reader = request.reader
        if reader is not None:
            await asyncio.gather(reader, return_exceptions=True)
        request.size = size
        if request.response_head is None or head:
            request.response_head = head.decode("latin-1")
        if not request.head_known.done():
            request.head_known.set_result(None)
        if status == 0 and not head:
            # The engine freed the instance before it reported the response: a kept-alive
            # connection the server closed at once is reaped by the engine's next tick even
            # while its ClientResponse still waits. Head and body are gone with it.
            self._origins[(request.target.host, request.target.port)] = False
            self._release(request, _LostResponse(
                f"the engine lost the response from {request.target.url} (the server closed "
                "its kept-alive connection at once)", request.target.url))
            return
        if status != _COMPLETE:
            reason = await self._last_error(request)
            self._release(request, _cancelled(request) if request.abandoned else RequestError(
                f"the response from {request.target.url} failed: "
                + (reason or "the engine does not say why"), request.target.url))
            return
        fields = _head_fields(request.response_head)
        if _unread(request, fields):
            await self._read_rest(request, fields)
        else:
            self._conclude(request, fields)

    def _finish_now(self, message: Message, request: _Request, head: bytes, size: int,
                    status: int) -> bool:
        """_finish for a complete response whose rest comes in one ReadData (or none),
        without a task: the read goes out ahead of the answer to ClientResponse, and the
        engine serves it before it reads the answer, so before the instance can be
        freed or reused. False, having done nothing, for any other response."""
        if request.reader is not None or status != _COMPLETE or not head \
                or self._bus is None or self._gone or self._closing:
            return False
        response_head = head.decode("latin-1")
        fields = _head_fields(response_head)
        unread = _unread(request, fields)
        if unread and size - request.received >= _READ_PIECE:
            return False
        request.finishing = True
        request.size = size
        request.response_head = response_head
        if not request.head_known.done():
            request.head_known.set_result(None)
        if not unread:
            self._conclude(request, fields)
            return self._answer(message)
        assert request.id is not None

        def answered(values: list[Any], error: Optional[NetvaneError]) -> None:
            if error is not None:
                self._release(request, error)
                return
            data = from_variant(values[0]) if values else b""
            data = data if isinstance(data, bytes) else b""
            self._take(request, data)
            if len(data) >= _READ_PIECE:  # more than the engine said: read on
                self._spawn(self._read_rest(request, fields))
            else:
                self._conclude(request, fields)

        writer = writer_of(self._bus)
        writer.hold()  # the read and the answer in one write
        try:
            self._send_call("ReadData", "ii", [request.id, _READ_PIECE], answered)
            request.answered = True
            return self._answer(message)
        finally:
            writer.release()

    async def _read_rest(self, request: _Request, fields: dict[str, str]) -> None:
        """Reads the rest of a finished response's body, then reports it."""
        try:
            while request.id is not None:
                data = await self._read_data(request.id)
                self._take(request, data)
                if len(data) < _READ_PIECE:
                    break
        except NetvaneError as error:
            self._release(request, error)
            return
        self._conclude(request, fields)

    def _conclude(self, request: _Request, fields: dict[str, str]) -> None:
        """A complete response whose body has all been read (or written into its memory
        body file): report it."""
        # A complete response: the engine has closed its descriptors of the request.
        request.ended = True
        try:
            self._take_sunk(request)
        except OSError as error:
            self._release(request, RequestError(
                f"the body of {request.target.url} could not be read back: {error}",
                request.target.url))
            return
        short = _cut_short(request, fields)
        head_text = request.response_head or ""
        # Keep connections alive only to a site that keeps them: a server that closes right
        # after its response races the engine's reuse (see the lost response above). Only a
        # request that asked for keep-alive learns this: a server answers a request that
        # asked to close with a close.
        keeps = head_text.startswith("HTTP/1.1 ") and \
            "close" not in fields.get("connection", "").lower()
        if request.keep_alive > 0:
            self._origins[(request.target.host, request.target.port)] = keeps
        self._release(request, short, kept=request.keep_alive > 0 and short is None and keeps)

    # ---- cancelling ----

    def _abandon(self, request: _Request) -> None:
        """The caller has gone (cancelled, timed out, closed): stop the request."""
        if request.abandoned or request.finished:
            return
        request.abandoned = True
        request.signal()
        # An answered ClientResponse has ended it in the engine, whose instance may carry
        # the next request already.
        if request.connected and request.id is not None and not request.answered:
            self._spawn(self._cancel_in_engine(request))
        # Not connected yet: its 202 cancels it (see _on_inst_status).

    async def _cancel_in_engine(self, request: _Request) -> None:
        if request.id is None or request.finished or request.answered or self._bus is None \
                or self._gone:
            return
        if self._final_events:
            try:
                await self._call("Cancel", "i", [request.id], interface=STREAM)
            except NetvaneError:
                pass  # it had ended already, or the engine is closing (which ends it)
            return
        # An older engine cannot cancel; what it offers is a descriptor for the body whose
        # reader has gone, which ends the connection at the next body byte it receives.
        if request.mode == "file" or request.sink_fd >= 0:
            return
        read_end, write_end = os.pipe()
        try:
            await self._call("ReceiveBodyTo", "ih", [request.id, 0], interface=STREAM,
                             fds=[write_end])
        except NetvaneError:
            pass  # the response has ended, or has a descriptor already
        finally:
            os.close(read_end)
            os.close(write_end)

    async def _watch_requests(self) -> None:
        """For an engine that ends some failed connections without an event: a request
        without progress for longer than any of the engine's own idle limits is lost."""
        loop = asyncio.get_running_loop()
        while True:
            await asyncio.sleep(5)
            now = loop.time()
            for request in list(self._slots):
                if request is None or not request.connected:
                    continue
                if request.sink_fd >= 0:
                    try:
                        mark = os.fstat(request.sink_fd).st_size
                    except OSError:
                        mark = -1
                    if mark != request.progress_mark:
                        request.progress_mark, request.progress_at = mark, now
                elif request.upload_fd >= 0:
                    try:
                        mark = os.lseek(request.upload_fd, 0, os.SEEK_CUR)
                    except OSError:
                        mark = -1
                    if mark != request.progress_mark:
                        request.progress_mark, request.progress_at = mark, now
                if now - request.progress_at > _LOST_AFTER:
                    self._release(request, RequestError(
                        f"the connection to {request.target.host}:{request.target.port} "
                        "ended without an answer; this netvane does not say why",
                        request.target.url))
            pending = self._pending
            connected = sum(1 for r in self._slots if r is not None and r.connected)
            if pending is not None and connected < 10 and now - pending.submitted > _LOST_AFTER:
                self._pending = None
                pending.settle(RequestError(
                    f"no answer from {pending.target.host}:{pending.target.port}; this netvane "
                    "does not say why", pending.target.url))


class _Exchange:
    """One request as the caller sees it: the hops of its redirects, its deadline, its end."""

    def __init__(self, engine: Engine, method: str, url: str, headers: HeadersLike, data: Data,
                 json: Any, file: FileLike, timeout: Optional[float], follow_redirects: bool,
                 max_redirects: int, mode: str) -> None:
        self.engine = engine
        self.method = check_method(method)
        self.url = url
        self.headers = Headers(headers)
        self.follow = follow_redirects
        self.max_redirects = max_redirects
        self.mode = mode
        self.timeout = timeout
        self.deadline: Optional[float] = None
        self.sink_fd = -1
        self.progress: Optional[Progress] = None
        self.request: Optional[_Request] = None
        self.body = b""
        self.upload_fd = -1
        self.upload_start = 0
        self.upload_size: Optional[int] = None
        self.own_fd = False
        if sum(x is not None for x in (data, json, file)) > 1:
            raise ValueError("give one of data=, json= or file=")
        if json is not None:
            self.body = jsonlib.dumps(json).encode()
            self.headers.setdefault("Content-Type", "application/json")
        elif isinstance(data, dict):
            self.body = form_body(data)
            self.headers.setdefault("Content-Type", "application/x-www-form-urlencoded")
        elif isinstance(data, str):
            self.body = data.encode()
        elif data is not None:
            self.body = bytes(data)
        if file is not None:
            if isinstance(file, (str, os.PathLike)):
                self.upload_fd = os.open(os.fspath(file), os.O_RDONLY | os.O_CLOEXEC)
                self.own_fd = True
            else:
                self.upload_fd = file.fileno()
            self.upload_start = os.lseek(self.upload_fd, 0, os.SEEK_CUR)
            self.upload_size = max(0, os.fstat(self.upload_fd).st_size - self.upload_start)
        elif len(self.body) > _INLINE_BODY:
            # A large body goes by descriptor: the engine reads it, the bus carries none.
            self.upload_fd = os.memfd_create("netvane-body", os.MFD_CLOEXEC)
            self.own_fd = True
            _write_all(self.upload_fd, self.body)
            self.upload_size, self.body = len(self.body), b""

    async def __aenter__(self) -> "_Exchange":
        if self.timeout is not None:
            self.deadline = asyncio.get_running_loop().time() + self.timeout
        return self

    async def __aexit__(self, *exc: object) -> None:
        if self.request is not None:
            self.engine._abandon(self.request)
        if self.own_fd:
            os.close(self.upload_fd)

    def _remaining(self) -> Optional[float]:
        if self.deadline is None:
            return None
        return max(0.0, self.deadline - asyncio.get_running_loop().time())

    def _start(self, method: str, url: str, with_body: bool) -> _Request:
        target = parse_url(url)
        has_body = with_body and (bool(self.body) or self.upload_fd >= 0)
        length: Optional[int] = None
        if has_body:
            length = self.upload_size if self.upload_fd >= 0 else len(self.body)
        elif method in ("POST", "PUT", "PATCH"):
            length = 0
        # A site not seen yet is asked to keep its connection; one that did not is not.
        keep_alive = self.engine._keep_alive if self.engine._origins.get(
            (target.host, target.port), True) else 0
        head = compose_head(method, target, self.headers, length, keep_alive > 0)
        request = _Request(method, target, head, self.body if has_body else b"", self.mode,
                           keep_alive, self._remaining())
        if has_body and self.upload_fd >= 0:
            request.upload_fd, request.upload_start = self.upload_fd, self.upload_start
        request.sink_fd = self.sink_fd
        self.request = request
        self.engine._launch(request)
        return request

    async def _wait(self, request: _Request, future: "asyncio.Future[None]") -> None:
        try:
            if self.progress is None:
                remaining = self._remaining()
                if remaining is None:
                    await asyncio.shield(future)
                else:
                    await asyncio.wait_for(asyncio.shield(future), remaining)
                return
            while not future.done():
                timeout = self._remaining()
                step = 0.25 if timeout is None else min(0.25, timeout)
                if timeout is not None and timeout <= 0:
                    raise asyncio.TimeoutError
                await asyncio.wait([future], timeout=step)
                self._report(request)
        except asyncio.TimeoutError:
            self.engine._abandon(request)
            raise TimeoutError(f"{request.method} {request.target.url} took longer than "
                               f"{self.timeout} s", request.target.url) from None

    def _report(self, request: _Request) -> None:
        if self.progress is None or self.sink_fd < 0:
            return
        done = os.fstat(self.sink_fd).st_size
        total: Optional[int] = None
        length = _header(request.response_head, "content-length")
        if length.isdigit():
            total = int(length)
        try:
            self.progress(done, total)
        except Exception:  # noqa: BLE001 - a failing callback does not stop the download
            log.exception("netvane: the progress callback failed")

    async def hop(self, method: str, url: str, with_body: bool) -> Response:
        request = self._start(method, url, with_body)
        await self._wait(request, request.done)
        if isinstance(request.error, _LostResponse) and method in _IDEMPOTENT:
            # Asked again, without keep-alive: the site closes its connections anyway.
            request = self._start(method, url, with_body)
            await self._wait(request, request.done)
        if request.error is not None:
            raise request.error
        return self._response(request)

    def _response(self, request: _Request) -> Response:
        version, status, reason, headers = parse_head(request.response_head or "",
                                                      request.target.url)
        self._report(request)
        return Response(status, reason, headers, bytes(request.data), request.target.url,
                        version, [])

    async def run(self) -> Response:
        method, url, with_body = self.method, self.url, True
        history: list[Response] = []
        while True:
            response = await self.hop(method, url, with_body)
            if not (self.follow and response.is_redirect):
                response.history = history
                return response
            if len(history) >= self.max_redirects:
                raise TooManyRedirects(f"more than {self.max_redirects} redirects from "
                                       f"{self.url}", self.url)
            history.append(response)
            next_url, method, with_body = redirect_target(response, method)
            self._leave_origin(url, next_url)
            url = next_url

    def _leave_origin(self, url: str, next_url: str) -> None:
        # Credentials meant for one site do not follow a redirect to another.
        if parse_url(url).origin != parse_url(next_url).origin:
            for name in ("Authorization", "Cookie", "Proxy-Authorization"):
                if name in self.headers:
                    del self.headers[name]


class Stream:
    """A response whose body arrives piece by piece (from :meth:`Engine.stream`).

    :attr:`status`, :attr:`reason` and :attr:`headers` are there once the head has arrived
    (inside ``async with``, or after :meth:`start`).
    """

    def __init__(self, engine: Engine, method: str, url: str, headers: HeadersLike, data: Data,
                 timeout: Optional[float], follow_redirects: bool) -> None:
        self._exchange = _Exchange(engine, method, url, headers, data, None, None, timeout,
                                   follow_redirects, 10, "stream")
        self._request: Optional[_Request] = None
        self._entered = False
        #: The HTTP status, once :meth:`start` has returned.
        self.status = 0
        #: The reason phrase of the status line.
        self.reason = ""
        #: The response's header fields.
        self.headers = Headers()
        #: The URL that answered (the last one, after redirects).
        self.url = url

    async def start(self) -> "Stream":
        """Sends the request and waits for the response head (redirects followed)."""
        if self._request is not None:
            return self
        exchange = self._exchange
        if not self._entered:
            await exchange.__aenter__()
            self._entered = True
        method, url, with_body = exchange.method, exchange.url, True
        redirects = 0
        while True:
            request = exchange._start(method, url, with_body)
            await exchange._wait(request, request.head_known)
            if request.error is not None:
                raise request.error
            version, status, reason, headers = parse_head(request.response_head or "", url)
            response = Response(status, reason, headers, b"", url, version)
            if exchange.follow and response.is_redirect:
                if redirects >= exchange.max_redirects:
                    raise TooManyRedirects(f"more than {exchange.max_redirects} redirects from "
                                           f"{exchange.url}", exchange.url)
                redirects += 1
                await exchange._wait(request, request.done)  # a redirect's body is short
                next_url, method, with_body = redirect_target(response, method)
                exchange._leave_origin(url, next_url)
                url = next_url
                continue
            self._request = request
            self.status, self.reason, self.headers, self.url = status, reason, headers, url
            return self

    async def __aenter__(self) -> "Stream":
        return await self.start()

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    async def aclose(self) -> None:
        """Ends the request if its body has not all arrived (cancels it in the engine)."""
        if self._entered:
            self._entered = False
            await self._exchange.__aexit__(None, None, None)

    def __aiter__(self) -> AsyncIterator[bytes]:
        return self._pieces()

    async def _pieces(self) -> AsyncIterator[bytes]:
        try:
            await self.start()
            request = self._request
            assert request is not None
            engine = self._exchange.engine
            while True:
                if request.pieces:
                    piece = request.pieces.popleft()
                    request.buffered -= len(piece)
                    engine._ensure_reader(request)
                    yield piece
                    continue
                if request.done.done():
                    if request.error is not None:
                        raise request.error
                    return
                request.wake = asyncio.get_running_loop().create_future()
                await self._exchange._wait(request, request.wake)
        finally:
            if not self._entered or self._request is None or self._request.done.done():
                await self.aclose()

    async def read(self) -> bytes:
        """The rest of the body, whole: ``data = await response.read()``."""
        return b"".join([piece async for piece in self])


class GroupMessage:
    """What arrived from a multicast group: :attr:`data`, :attr:`sender`, :attr:`port`."""

    __slots__ = ("data", "sender", "port")

    def __init__(self, data: bytes, sender: str, port: int) -> None:
        #: The bytes (datagrams carry no message boundaries: these are what had arrived).
        self.data = data
        #: The sender's IPv4 address.
        self.sender = sender
        #: The sender's port.
        self.port = port

    def __repr__(self) -> str:
        return f"GroupMessage({self.data!r}, {self.sender!r}, {self.port})"


class Group:
    """The engine's multicast group: ``async with engine.group(address, port) as group``."""

    def __init__(self, engine: Engine, address: str, port: int) -> None:
        self._engine = engine
        #: The group's address.
        self.address = address
        #: The group's port.
        self.port = port
        self._queue: asyncio.Queue[Union[GroupMessage, _End]] = asyncio.Queue()
        self._joined = False

    async def join(self) -> "Group":
        """Joins the group (``async with`` does this); :class:`GroupError` if it cannot."""
        engine = self._engine
        if engine._group is not None:
            raise GroupError(f"this engine is in the group {engine._group.address}:"
                             f"{engine._group.port} already: one group per engine")
        engine._group = self
        status = (await engine._call("MultiCastStart", "si", [self.address, int(self.port)]))[0]
        if status != 3:
            engine._group = None
            raise GroupError(f"could not join the multicast group {self.address}:{self.port} "
                             "(not a group address or host name, a port outside 1..65535, or "
                             "no multicast route on this machine)")
        self._joined = True
        return self

    async def leave(self) -> None:
        """Leaves the group; messages already sent still go out."""
        engine = self._engine
        if self._joined:
            self._joined = False
            if engine._group is self:
                engine._group = None
            if not engine._gone and engine._bus is not None:
                await engine._call("MultiCastStop")
            self._queue.put_nowait(_End(None))

    async def __aenter__(self) -> "Group":
        return await self.join()

    async def __aexit__(self, *exc: object) -> None:
        await self.leave()

    async def send(self, data: Union[bytes, str]) -> None:
        """Queues ``data`` for the group; the engine sends it paced, on a thread of its own."""
        if not self._joined:
            raise GroupError("join the group first: async with engine.group(...) as group")
        payload = data.encode() if isinstance(data, str) else bytes(data)
        await self._engine._call("MultiCastSend", "v", [byte_array(payload)])

    def __aiter__(self) -> AsyncIterator[GroupMessage]:
        return self._messages()

    async def _messages(self) -> AsyncIterator[GroupMessage]:
        while True:
            item = await self._queue.get()
            if isinstance(item, _End):
                if item.error is not None:
                    raise item.error
                return
            yield item

    async def receive(self) -> GroupMessage:
        """The next message: ``message = await group.receive()``."""
        item = await self._queue.get()
        if isinstance(item, _End):
            self._queue.put_nowait(item)
            raise item.error or GroupError("the group was left")
        return item

    async def _receive(self, head: bytes, waiting: int) -> None:
        if waiting <= 0:
            return
        answer = await self._engine._call("ReadData", "ii", [0, waiting])
        data = from_variant(answer[0])
        if not isinstance(data, bytes) or not data:
            return
        sender, port = "", 0
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(": ")
            if name == "FromURL":
                sender = value
            elif name == "FromPORT" and value.isdigit():
                port = int(value)
        self._queue.put_nowait(GroupMessage(data, sender, port))

    def _end(self, error: NetvaneError) -> None:
        self._queue.put_nowait(_End(error))


class _LostResponse(RequestError):
    """The engine dropped a response before reporting it (internal; asked again)."""


class EventStream:
    """The engine's events as an async iterator (from :meth:`Engine.events`)."""

    def __init__(self, engine: Engine) -> None:
        self._engine = engine
        self._queue: asyncio.Queue[Union[ev.Event, _End]] = asyncio.Queue()
        self._open = True
        engine._queues.append(self._queue)  # collecting starts now, not at the first read

    def __aiter__(self) -> "EventStream":
        return self

    async def __anext__(self) -> ev.Event:
        if not self._open:
            raise StopAsyncIteration
        event = await self._queue.get()
        if isinstance(event, _End):
            await self.aclose()
            if event.error is not None:
                raise event.error
            raise StopAsyncIteration
        return event

    async def aclose(self) -> None:
        """Stops collecting events."""
        if self._open:
            self._open = False
            if self._queue in self._engine._queues:
                self._engine._queues.remove(self._queue)


class _End:
    """Put in a queue when what feeds it has ended (internal)."""

    def __init__(self, error: Optional[NetvaneError]) -> None:
        self.error = error


def _call_listener(listener: Callable[..., Any], event: ev.Event) -> Any:
    try:
        return listener(*_fields(event))
    except Exception:  # noqa: BLE001 - a failing listener does not stop the engine's events
        log.exception("netvane: an event callback failed")
        return None


def _fields(event: ev.Event) -> Sequence[Any]:
    if isinstance(event, ev.InstStatus):
        return (event.inst, event.status)
    if isinstance(event, ev.ServerCallBack):
        return (event.conn, event.code, event.data)
    if isinstance(event, ev.ClientResponse):
        return (event.inst, event.head, event.size, event.status)
    return (event.inst, event.mode)


async def _await_all(pending: Sequence[Awaitable[Any]]) -> None:
    for result in pending:
        try:
            await result
        except Exception:  # noqa: BLE001 - as for _call_listener
            log.exception("netvane: an event callback failed")


def _cancelled(request: _Request) -> RequestError:
    return RequestError(f"{request.method} {request.target.url} was cancelled", request.target.url)


def _header(head: Optional[str], name: str) -> str:
    if not head:
        return ""
    key = name.lower() + ":"
    for line in head.split("\r\n")[1:]:
        if line.lower().startswith(key):
            return line[len(key):].strip()
    return ""


_FRAMING = ("content-length", "transfer-encoding", "connection")


def _head_fields(head: Optional[str]) -> dict[str, str]:
    """The fields of a response head that say how its body ends and whether its connection
    stays open, as _header reads them: the first of each name (in lower case), its value
    stripped."""
    fields: dict[str, str] = {}
    if head:
        for line in head.split("\r\n")[1:]:
            name, colon, value = line.partition(":")
            if colon:
                name = name.lower()
                if name in _FRAMING and name not in fields:
                    fields[name] = value.strip()
    return fields


def _unread(request: _Request, fields: dict[str, str]) -> bool:
    """Whether a finished response may still have body bytes in the engine to read."""
    framed = fields.get("content-length", "")
    complete = framed.isdigit() and request.received >= int(framed) and \
        not fields.get("transfer-encoding", "")
    return request.sink_fd < 0 and not request.abandoned and request.id is not None \
        and not complete


def _cut_short(request: _Request, fields: dict[str, str]) -> Optional[RequestError]:
    """A body shorter than its Content-Length is a failed response, whatever the engine
    reported (an older engine reports a close after part of the body as the end)."""
    head = request.response_head or ""
    if request.method == "HEAD" or not head:
        return None
    status = head.split(" ", 2)[1] if head.count(" ") >= 1 else ""
    if status.startswith("1") or status in ("204", "304"):
        return None
    if fields.get("transfer-encoding", ""):
        return None
    length = fields.get("content-length", "")
    if not length.isdigit():
        return None
    if request.mode == "file":  # (a memory body file has been read into data)
        try:
            got = os.fstat(request.sink_fd).st_size
        except OSError:
            return None
    else:
        got = request.received
    if got < int(length):
        return RequestError(f"the server closed after {got} of {length} body bytes "
                            f"({request.target.url})", request.target.url)
    return None


def _umask() -> int:
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    return 0o022


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
