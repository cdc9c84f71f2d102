"""Outgoing messages as D-Bus wants them, whatever dbus-fast's build does (internal).

Some builds of dbus-fast (Debian 12's 1.84.2 among them) have two faults on the way out:

- a string's length is written in characters where D-Bus wants bytes, so "h\u00e9" goes
  out as a malformed message and the bus daemon drops the connection. Messages that hold
  such a string are written by dbus-fast's own pure-Python marshaller, length mended;
  every other message goes the usual, fast way.
- messages that queue while the socket is full go out last first. The engine must see
  a program's calls in the order made (a cookie written, then read; a deadline set, then
  the request), so they are queued the other way round.
"""

from __future__ import annotations

import importlib.util
import inspect
import os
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
    if isinstance(value, str):
        return not value.isascii()
    if isinstance(value, Variant):
        return _wide(value.value)
    if isinstance(value, (list, tuple)):
        return any(_wide(item) for item in value)
    if isinstance(value, dict):
        return any(_wide(k) or _wide(v) for k, v in value.items())
    return False


def _last_first() -> bool:
    from dbus_fast.aio import message_bus

    try:
        source = inspect.getsource(message_bus._MessageWriter.write_callback)
    except (OSError, TypeError, AttributeError):
        return False
    return "self.messages.pop()" in source


_MARSHALL = _mended_marshall() if _broken() else None
_LAST_FIRST = _last_first()


def _retrieved(future: Any) -> None:
    # A write that fails because the engine went away fails every send queued behind it;
    # the failure is the connection's end, which the bus object already reports. Nobody
    # awaits most of those sends (dbus-fast's own replies among them), so asyncio would
    # otherwise print "Future exception was never retrieved" for each.
    if not future.cancelled():
        future.exception()


def mend(bus: Any) -> None:
    """Makes `bus` (a dbus_fast.aio MessageBus) send what it is given, in order, and keeps
    the failed sends of a connection that ended from being reported as unretrieved."""
    marshall = _MARSHALL
    writer = bus._writer
    original = writer.buffer_message

    def buffer_message(message: Message, future: Any = None) -> None:
        if future is not None:
            future.add_done_callback(_retrieved)
        if marshall is None and not _LAST_FIRST:
            original(message, future)
            return
        if marshall is not None and _wide(message.body):
            data = marshall(message, writer.negotiate_unix_fd)
        else:
            data = message._marshall(writer.negotiate_unix_fd)
        entry = (data, list(message.unix_fds), future)
        if _LAST_FIRST:
            writer.messages.appendleft(entry)  # its write_callback takes from the right
        else:
            writer.messages.append(entry)

    writer.buffer_message = buffer_message
