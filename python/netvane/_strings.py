"""Outgoing messages as D-Bus wants them, whatever dbus-fast's build does (internal).

Some builds of dbus-fast (Debian 12's 1.84.2 among them) have two faults on the way out:

- a string's length is written in characters where D-Bus wants bytes, so "h\u00e9" goes
  out as a malformed message and the bus daemon drops the connection. Messages that hold
  such a string are written by dbus-fast's own pure-Python marshaller, length mended;
  every other message goes the usual, fast way.
- messages that queue while the socket is full go out last first. The engine must see
  a program's calls in the order made (a cookie written, then read; a deadline set, then
  the request), so each connection's messages go out through a writer of this module's
  own, first in, first out.

That writer also costs the program less per message than dbus-fast's: what queues while
a write waits goes out in one write, replies to the engine's events are written without
a Message or a future, and a connection that ends mid-write fails its sends quietly.
"""

from __future__ import annotations

import array
import asyncio
import collections
import importlib.util
import os
import socket
import struct
from typing import Any, Callable, Optional

import dbus_fast._private as private
from dbus_fast import Message, Variant

_HEADER = "yyyyuua(yv)"
_Marshall = Callable[[Message, bool], bytearray]


def _broken() -> bool:
    probe = Message(destination="a.b", path="/a", interface="a.b", member="M", signature="s",
                    body=["\u00e9"])
    data = bytes(probe._marshall(False))
    return b"\x01\x00\x00\x00\xc3\xa9" in data  # one character where two bytes follow


def _mended_marshall() -> Optional[_Marshall]:
    path = os.path.join(os.path.dirname(private.__file__), "marshaller.py")
    spec = importlib.util.spec_from_file_location("dbus_fast._private._netvane_marshaller",
                                                  path)
    if spec is None or spec.loader is None:
        return None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    base = module.Marshaller

    class Marshaller(base):  # type: ignore[misc, valid-type]
        def _write_string(self, value: str) -> int:
            data = value.encode()
            written = int(self._align(4)) + 4
            self._buf += module.PACK_UINT32(len(data))
            self._buf += data
            self._buf.append(0)
            return written + len(data) + 1

        def write_string(self, value: str, type_: Any) -> int:
            return self._write_string(value)

    def marshall(message: Message, negotiate_unix_fd: bool) -> bytearray:
        body = Marshaller(message.signature, message.body)
        body_buffer: bytearray = body._marshall()
        fields: list[list[Any]] = []
        for code, kind, value in ((1, "o", message.path), (2, "s", message.interface),
                                  (3, "s", message.member), (4, "s", message.error_name),
                                  (5, "u", message.reply_serial), (6, "s", message.destination),
                                  (8, "g", message.signature)):
            if value:
                fields.append([code, Variant(kind, value, False)])
        if message.unix_fds and negotiate_unix_fd:
            fields.append([9, Variant("u", len(message.unix_fds), False)])
        header = Marshaller(_HEADER, [ord("l"), message.message_type.value, message.flags.value,
                                      1, len(body_buffer), message.serial, fields])
        header._marshall()
        header._align(8)
        result: bytearray = header._buffer() + body_buffer
        return result

    return marshall


def _wide(value: Any) -> bool:
    """Whether `value` holds a string beyond ASCII (the strings dbus-fast may write wrong)."""
    if isinstance(value, (int, float, bytes)):
        return False
    if isinstance(value, str):
        return not value.isascii()
    if isinstance(value, Variant):
        signature = value.signature
        return ("s" in signature or "v" in signature) and _wide(value.value)
    if isinstance(value, (list, tuple)):
        for item in value:
            if isinstance(item, str):
                if not item.isascii():
                    return True
            elif not isinstance(item, (int, float, bytes)) and _wide(item):
                return True
        return False
    if isinstance(value, dict):
        for key, item in value.items():
            if _wide(key) or _wide(item):
                return True
        return False
    return False


_MARSHALL = _mended_marshall() if _broken() else None

_Entry = tuple[bytes, Optional[list[int]], Optional["asyncio.Future[None]"]]
# An empty method return: "l", METHOD_RETURN, no flags, version 1; body length, serial,
# the fields' length.
_REPLY_HEAD = struct.Struct("<4sIII")
_REPLY_SERIAL = struct.Struct("<4sI")  # field 5, signature "u", the serial answered
_DESTINATION = struct.Struct("<4sI")  # field 6, signature "s", the name's length
_LENGTH_SERIAL = struct.Struct("<II")  # bytes 4..11 of a message: body length, serial
_Handler = Callable[[Optional[Message], Optional[Exception]], None]


def _settle(future: Optional["asyncio.Future[None]"], error: Optional[Exception]) -> None:
    if future is None or future.done():
        return
    if error is None:
        future.set_result(None)
        return
    future.set_exception(error)
    # A write that fails because the engine went away fails every send queued behind it;
    # the failure is the connection's end, which the bus object already reports. Nobody
    # awaits most of those sends (dbus-fast's own replies among them), so asyncio would
    # otherwise print "Future exception was never retrieved" for each.
    future.exception()


class Writer:
    """The messages going out on one connection, in the order given (internal).

    Takes the place of dbus-fast's own writer (see the module's docstring): a message is
    written at once when nothing waits before it; what queues meanwhile goes out in one
    write once the socket takes more. Messages that carry descriptors go in writes of
    their own, so that the descriptors arrive with their message.
    """

    def __init__(self, bus: Any) -> None:
        old = bus._writer
        self._bus = bus
        self._sock: socket.socket = old.sock
        self._fd: int = old.fd
        self._loop: asyncio.AbstractEventLoop = old.loop
        self._negotiate: bool = bool(old.negotiate_unix_fd)
        self._queue: collections.deque[_Entry] = collections.deque()
        self._data: Optional[memoryview] = None  # the write in progress, what is left of it
        self._fds: Optional[list[int]] = None
        self._futures: list[Optional["asyncio.Future[None]"]] = []
        self._watching = False  # waiting for the socket to take more
        self._held = 0  # inside hold(): messages wait for release()
        if old.buf is not None:  # a write dbus-fast's writer had begun
            self._data = memoryview(old.buf)[old.offset:]
            self._fds = old.unix_fds or None
            self._futures = [old.fut]
        for data, fds, future in old.messages:
            self._queue.append((bytes(data), list(fds) or None, future))
        self._loop.remove_writer(self._fd)  # dbus-fast's writer is not called again

    def schedule_write(self, message: Optional[Message] = None,
                       future: Optional["asyncio.Future[None]"] = None) -> None:
        """dbus-fast's entry point: queues `message` and writes what the socket takes."""
        if message is not None:
            signature = message.signature
            if _MARSHALL is not None and ("s" in signature or "v" in signature) \
                    and _wide(message.body):
                data = _MARSHALL(message, self._negotiate)
            else:
                data = message._marshall(self._negotiate)
            fds = list(message.unix_fds) if message.unix_fds else None
            self._queue.append((data, fds, future))
        if self._bus.unique_name and not self._held:  # before Hello's reply only queued
            self._flush()

    def reply(self, call: Message) -> None:
        """Answers `call` with an empty method return, as Message.new_method_return would
        be marshalled, without making one."""
        serial = self._bus.next_serial()
        fields = _REPLY_SERIAL.pack(b"\x05\x01u\x00", call.serial)
        sender = call.sender
        if sender:
            name = sender.encode()
            fields += _DESTINATION.pack(b"\x06\x01s\x00", len(name)) + name + b"\x00"
        size = len(fields)
        data = _REPLY_HEAD.pack(b"l\x02\x00\x01", 0, serial, size) + fields \
            + b"\x00" * (-size % 8)
        self._queue.append((data, None, None))
        if self._bus.unique_name and not self._held:
            self._flush()

    def call(self, destination: Optional[str], path: str, interface: str, member: str,
             signature: str, args: list[int], fds: list[int], handler: _Handler) -> None:
        """Sends a call whose arguments are all 32-bit integers (signature of i, u and h,
        an h being the argument's index into `fds`) and hands its reply to `handler` as
        dbus-fast's _call would. Its header is marshalled once per kind of call; each call
        only packs its serial and its integers."""
        body = struct.pack("<" + signature.replace("h", "I"), *args)
        self.call_marshalled(destination, path, interface, member, signature, body, fds,
                             handler)

    def call_marshalled(self, destination: Optional[str], path: str, interface: str,
                        member: str, signature: str, body: bytes, fds: list[int],
                        handler: _Handler) -> None:
        """Sends a call whose body the caller has marshalled (as it stands at offset 0 of
        a message's body), its header marshalled once per kind of call, and hands its
        reply to `handler` as dbus-fast's _call would."""
        key = (destination, path, interface, member, signature, len(fds), self._negotiate)
        head = _HEADS.get(key)
        if head is None:
            head = _HEADS[key] = _head_of(key)
        serial = self._bus.next_serial()
        data = head[:4] + _LENGTH_SERIAL.pack(len(body), serial) + head[12:] + body
        self._bus._method_return_handlers[serial] = handler
        self._queue.append((data, list(fds) or None, None))
        if self._bus.unique_name and not self._held:
            self._flush()

    def hold(self) -> None:
        """Messages sent from here to :meth:`release` go out together, in one write."""
        self._held += 1

    def release(self) -> None:
        self._held -= 1
        if not self._held and self._bus.unique_name:
            self._flush()

    def _flush(self) -> None:
        if self._watching:
            return  # the socket is full: the write goes on when it takes more
        if not self._write():
            self._watching = True
            self._loop.add_writer(self._fd, self._writable)

    def _writable(self) -> None:
        if self._write():
            self._watching = False
            self._loop.remove_writer(self._fd)

    def _next(self) -> bool:
        queue = self._queue
        if not queue:
            return False
        data, fds, future = queue.popleft()
        futures = [future]
        if fds is None and queue and queue[0][1] is None:
            parts = [data]
            while queue and queue[0][1] is None:
                more, _, future = queue.popleft()
                parts.append(more)
                futures.append(future)
            data = b"".join(parts)
        self._data, self._fds, self._futures = memoryview(data), fds, futures
        return True

    def _write(self) -> bool:
        """Writes until everything has gone (True) or the socket is full (False)."""
        try:
            while self._data is not None or self._next():
                data = self._data
                assert data is not None
                try:
                    if self._fds and self._negotiate:
                        sent = self._sock.sendmsg([data], [(
                            socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", self._fds))])
                        self._fds = None  # they went with the first byte
                    else:
                        sent = self._sock.send(data)
                except (BlockingIOError, InterruptedError):
                    return False
                if sent < len(data):
                    self._data = data[sent:]
                    return False
                self._data = None
                for future in self._futures:
                    _settle(future, None)
                self._futures = []
            return True
        except Exception as error:  # noqa: BLE001 - the connection has ended
            self._fail(error)
            return True

    def _fail(self, error: Exception) -> None:
        bus = self._bus
        outcome: Optional[Exception] = None if bus._user_disconnect else error
        futures = self._futures + [future for _, _, future in self._queue]
        self._data, self._fds, self._futures = None, None, []
        self._queue.clear()
        for future in futures:
            _settle(future, outcome)
        bus._finalize(error)


_HEADS: dict[tuple[Any, ...], bytes] = {}


_PROBES = {"i": 0, "u": 0, "h": 0, "s": "", "v": Variant("ay", b"")}


def _head_of(key: tuple[Any, ...]) -> bytes:
    """The marshalled header of a call of this kind (Writer.call_marshalled), serial and
    body length to be filled in."""
    destination, path, interface, member, signature, fds, negotiate = key
    probe = Message(destination=destination, path=path, interface=interface, member=member,
                    signature=signature, body=[_PROBES[code] for code in signature], serial=1,
                    unix_fds=[0] * fds)
    data = bytes(probe._marshall(negotiate))
    body_length = _LENGTH_SERIAL.unpack_from(data, 4)[0]
    return data[:len(data) - body_length]


_U32 = struct.Struct("<I")
_BYTES_VARIANT = b"\x02ay\x00"  # a variant's signature: "ay"


def request_body(host: str, port: int, head: bytes, body: bytes, reserved: int,
                 keep_alive: int) -> bytes:
    """The marshalled body of ClientRequest (signature sivvii, each v holding ay)."""
    out = bytearray(_U32.pack(len(name := host.encode())))
    out += name
    out.append(0)
    out += b"\x00" * (-len(out) % 4)
    out += _U32.pack(port & 0xFFFFFFFF)
    for data in (head, body):
        out += _BYTES_VARIANT  # a signature is aligned to 1; the array's length to 4
        out += b"\x00" * (-len(out) % 4)
        out += _U32.pack(len(data))
        out += data
    out += b"\x00" * (-len(out) % 4)
    out += struct.pack("<ii", reserved, keep_alive)
    return bytes(out)


def mend(bus: Any) -> None:
    """Makes `bus` (a dbus_fast.aio MessageBus, connected) send what it is given through
    a :class:`Writer`: in order, cheaply, and failing quietly once the connection ends."""
    bus._writer = Writer(bus)


def writer_of(bus: Any) -> Writer:
    """The writer :func:`mend` gave `bus`."""
    writer = bus._writer
    assert isinstance(writer, Writer)
    return writer
