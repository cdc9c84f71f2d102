"""An object in a netvane process, reached over the session bus (internal).

:class:`BusObject` creates the object through its class factory (the bus starts a
netvane process for it), exports the event sink the engine calls, notices the process
leaving the bus, and turns D-Bus errors into the package's exceptions. Each object has a
bus connection of its own: when the program ends, however it ends, the connection closes
and the engine object with it.
"""

from __future__ import annotations

import asyncio
import logging
import socket
from typing import Any, Awaitable, Callable, ClassVar, Optional, Sequence

from dbus_fast import BusType, Message, MessageType
from dbus_fast.aio.message_bus import MessageBus
from dbus_fast.aio.message_reader import build_message_reader

from ._strings import mend, writer_of
from .errors import (
    BusNotRunningError,
    EngineCallError,
    EngineGoneError,
    EngineNotRegisteredError,
    NetvaneError,
)

log = logging.getLogger("netvane")

DBUS = "org.freedesktop.DBus"
CONNECTION_POINT = "org.netvane.ConnectionPoint1"
OBJECT = "org.netvane.Object1"
FACTORY = "org.netvane.ClassFactory1"
_GONE_ERRORS = {
    "org.freedesktop.DBus.Error.ServiceUnknown",
    "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.NoReply",
    "org.freedesktop.DBus.Error.UnknownObject",
    "org.freedesktop.DBus.Error.Disconnected",
}
_SINK_PATH = "/org/netvane/python/sink"
PEER = "org.netvane.Peer1"


class _PeerBus(MessageBus):
    """dbus-fast over the socket an engine hands out (org.netvane.Peer1.Connect): the
    engine object without the bus daemon in between, so every call and event costs one
    hop instead of two. No daemon, so no Hello and no names."""

    def __init__(self, connection: socket.socket) -> None:
        self._peer_socket = connection
        super().__init__(bus_address="unix:path=/", negotiate_unix_fd=True)

    def _setup_socket(self) -> None:
        self._sock = self._peer_socket
        self._sock.setblocking(False)
        self._stream = self._sock.makefile("rwb")
        self._fd = self._sock.fileno()

    async def connect(self) -> "_PeerBus":
        await self._authenticate()
        self._loop.add_reader(self._fd, build_message_reader(  # type: ignore[func-returns-value]
            self._stream, self._sock, self._process_message, self._finalize))
        self.unique_name = ":peer"  # writes go out at once from here on
        self._writer.schedule_write()
        return self


class Unsupported(EngineCallError):
    """The engine does not know the method (an older netvane): callers degrade (internal)."""


class BusObject:
    """The bus side of an engine or mail object: creation, calls, the sink, the end."""

    _BUS_NAME: ClassVar[str]
    _FACTORY_PATH: ClassVar[str]
    _INTERFACE: ClassVar[str]
    _KIND: ClassVar[str]  # "engine" or "mail object", for messages

    def __init__(self) -> None:
        self._bus: Optional[MessageBus] = None  # calls and events (the peer, where there is one)
        self._daemon: Optional[MessageBus] = None  # creation, names, the end of the process
        self._peer = False
        self._name = ""
        self._path = ""
        self._gone = False
        self._closing = False
        self._cookie: Optional[int] = None
        self._tasks: set[asyncio.Task[Any]] = set()
        self._interfaces: dict[str, set[str]] = {}

    # ---- lifetime ----

    async def _open_object(self) -> None:
        if self._bus is not None:
            raise NetvaneError(f"this {self._KIND} is open already")
        self._gone = self._closing = False
        try:
            bus = await MessageBus(bus_type=BusType.SESSION, negotiate_unix_fd=True).connect()
        except Exception as error:  # no address, no socket, refused authentication
            raise BusNotRunningError(
                "no session D-Bus to reach netvane through "
                f"({type(error).__name__}: {error}). Run the program inside a desktop "
                "session, or start a bus for it: dbus-run-session -- python3 program.py"
            ) from error
        mend(bus)
        self._bus = self._daemon = bus
        try:
            reply = await bus.call(Message(destination=self._BUS_NAME, path=self._FACTORY_PATH,
                                           interface=FACTORY, member="CreateInstance"))
            if reply is None or reply.message_type is MessageType.ERROR:
                name = str(reply.error_name or "") if reply is not None else ""
                text = reply.body[0] if reply is not None and reply.body else name
                if name == "org.freedesktop.DBus.Error.ServiceUnknown":
                    raise EngineNotRegisteredError(
                        f"netvane is not registered for this user, so the session bus cannot "
                        f"start it ({text}). Register it once with `netvane -RegServer` "
                        "(in a source tree: build/app/netvane -RegServer, or scripts/demo)")
                raise EngineCallError(f"creating a netvane {self._KIND} failed: {text}",
                                      name or "")
            self._name, self._path = reply.body[0]
            bus.add_message_handler(self._on_message)
            # The process leaving the bus (a crash, a kill) ends every wait at once.
            await self._call_daemon("AddMatch", "s", [
                f"type='signal',sender='{DBUS}',interface='{DBUS}',member='NameOwnerChanged',"
                f"arg0='{self._name}'"])
            if not await self._call_daemon("NameHasOwner", "s", [self._name]):
                self._mark_gone()
            intro = await self._call("Introspect", interface="org.freedesktop.DBus.Introspectable")
            self._interfaces = _interfaces_of(intro[0])
            if PEER in self._interfaces:
                await self._connect_peer(bus)
            answer = await self._call("Advise", "o", [_SINK_PATH], interface=CONNECTION_POINT)
            self._cookie = int(answer[0])
        except BaseException:
            self._bus = self._daemon = None
            for connection in {bus, self._bus}:
                if connection is not None:
                    connection.disconnect()
            raise
        for connection in {bus, self._bus}:
            watcher = asyncio.ensure_future(self._watch_bus(connection))
            self._tasks.add(watcher)
            watcher.add_done_callback(self._tasks.discard)

    async def _connect_peer(self, bus: MessageBus) -> None:
        reply = await bus.call(Message(destination=self._name, path=self._path, interface=PEER,
                                       member="Connect"))
        if reply is None or reply.message_type is MessageType.ERROR or not reply.unix_fds:
            return  # the bus serves as well, only slower
        connection = socket.socket(fileno=reply.unix_fds[reply.body[0]])
        try:
            peer = await _PeerBus(connection).connect()
        except Exception:  # noqa: BLE001 - as above: the bus serves
            log.warning("netvane: no peer connection to the engine; using the bus",
                        exc_info=True)
            connection.close()
            return
        mend(peer)
        peer.add_message_handler(self._on_message)
        self._bus, self._peer = peer, True

    async def _close_object(self) -> None:
        bus = self._bus
        if bus is None or self._closing:
            return
        daemon = self._daemon
        self._closing = True
        try:
            if not self._gone:
                try:
                    await asyncio.wait_for(bus.call(Message(
                        destination=None if self._peer else self._name, path=self._path,
                        interface=OBJECT, member="Release")), 5)
                except Exception:  # noqa: BLE001 - leaving the bus ends the object anyway
                    pass
        finally:
            for task in list(self._tasks):
                task.cancel()
            bus.disconnect()
            if daemon is not None and daemon is not bus:
                daemon.disconnect()
            self._bus = self._daemon = None

    async def _watch_bus(self, bus: MessageBus) -> None:
        try:
            await bus.wait_for_disconnect()  # type: ignore[no-untyped-call]
        except Exception:  # noqa: BLE001 - any end of the connection is an end
            pass
        if self._closing:
            return
        if bus is not self._daemon:
            # The engine shuts its end of the peer connection when its object ends.
            self._mark_gone()
            return
        if not self._closing:
            self._lost(BusNotRunningError(
                "the connection to the session bus closed: the desktop session (or the "
                "dbus-run-session around the program) has ended"))

    def _mark_gone(self) -> None:
        if self._gone or self._closing:
            return
        self._gone = True
        if not self._closing:
            self._lost(self._gone_error())

    def _gone_error(self) -> EngineGoneError:
        return EngineGoneError(
            f"the netvane process serving this {self._KIND} ({self._name}) has ended: it "
            f"crashed or was killed. Create a new {type(self).__name__} to go on")

    def _lost(self, error: Optional[NetvaneError]) -> None:
        """The object can no longer be reached (None: the program closed it): fail
        everything that waits (subclasses)."""

    # ---- calls ----

    def _spawn(self, work: Awaitable[Any]) -> None:
        task = asyncio.ensure_future(work)
        self._tasks.add(task)
        task.add_done_callback(self._task_done)

    def _task_done(self, task: "asyncio.Task[Any]") -> None:
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            log.error("netvane: internal task failed", exc_info=task.exception())

    def _require_open(self) -> MessageBus:
        if self._bus is None or self._closing:
            raise NetvaneError(
                f"this {type(self).__name__} is not open: use `async with "
                f"netvane.{type(self).__name__}() as ...:` (or await its open())")
        if self._gone:
            raise self._gone_error()
        return self._bus

    async def _call(self, member: str, signature: str = "", body: Sequence[Any] = (),
                    interface: Optional[str] = None, fds: Sequence[int] = (),
                    marshalled: Optional[bytes] = None) -> list[Any]:
        """Calls the object's method and returns the reply's values; `marshalled`, where
        given, is the body already marshalled for `signature` (for the busiest calls)."""
        bus = self._require_open()
        outcome: asyncio.Future[Optional[Message]] = asyncio.get_running_loop().create_future()

        def answered(reply: Optional[Message], error: Optional[Exception]) -> None:
            if outcome.done():
                return
            if error is not None:
                outcome.set_exception(error)
            else:
                outcome.set_result(reply)

        try:
            destination = None if self._peer else self._name
            if marshalled is not None:
                writer_of(bus).call_marshalled(destination, self._path,
                                               interface or self._INTERFACE, member, signature,
                                               marshalled, list(fds), answered)
            else:
                bus._call(Message(destination=destination, path=self._path,  # one await less
                                  interface=interface or self._INTERFACE, member=member,
                                  signature=signature, body=list(body), unix_fds=list(fds)),
                          answered, check_callback=False)
            reply = await outcome
        except Exception as error:  # the connection broke under the call
            raise self._broken(error) from error
        if reply is None:
            return []
        if reply.message_type is MessageType.ERROR:
            raise await self._error_of(reply, member)
        return list(reply.body)

    def _send_now(self, member: str, signature: str, body: Sequence[Any]) -> "asyncio.Future[None]":
        """Sends a call at once, before this function returns, and gives a future of its
        outcome: a later call on this object is served after it (the engine answers its
        calls in order), whether or not anyone awaits this one."""
        bus = self._require_open()
        loop = asyncio.get_running_loop()
        outcome: asyncio.Future[None] = loop.create_future()
        message = Message(destination=None if self._peer else self._name, path=self._path,
                          interface=self._INTERFACE, member=member, signature=signature,
                          body=list(body))

        def answered(reply: Optional[Message], error: Optional[Exception]) -> None:
            if outcome.done():
                return
            if error is not None:
                outcome.set_exception(BusNotRunningError(f"the session bus connection broke: "
                                                         f"{error}"))
            elif reply is not None and reply.message_type is MessageType.ERROR:
                text = str(reply.body[0]) if reply.body else str(reply.error_name)
                outcome.set_exception(EngineCallError(f"{member}: {text}",
                                                      str(reply.error_name or "")))
            else:
                outcome.set_result(None)

        bus._call(message, answered, check_callback=False)
        return outcome

    def _send_call(self, member: str, signature: str, body: list[Any],
                   done: Callable[[list[Any], Optional[NetvaneError]], None],
                   interface: Optional[str] = None, fds: Sequence[int] = (),
                   marshalled: Optional[bytes] = None) -> None:
        """Sends a call at once and hands its outcome to `done`, from the loop's callback
        that reads the reply: the reply's values, or the error :meth:`_call` would raise.
        For the engine's events, which answer after such a call without a task: the
        engine serves the call before it reads the answer that follows it. `marshalled`,
        where given, is the body already marshalled for `signature`."""
        bus = self._require_open()

        def answered(reply: Optional[Message], error: Optional[Exception]) -> None:
            if error is not None:  # the connection broke under the call
                done([], self._broken(error))
            elif reply is None:
                done([], None)
            elif reply.message_type is MessageType.ERROR:
                self._spawn(self._fail_call(reply, member, done))
            else:
                done(list(reply.body), None)

        destination = None if self._peer else self._name
        if marshalled is not None:
            writer_of(bus).call_marshalled(destination, self._path, interface or self._INTERFACE,
                                           member, signature, marshalled, list(fds), answered)
            return
        if not signature.strip("iuh"):
            writer_of(bus).call(destination, self._path, interface or self._INTERFACE, member,
                                signature, body, list(fds), answered)
            return
        message = Message(destination=destination, path=self._path,
                          interface=interface or self._INTERFACE, member=member,
                          signature=signature, body=body, unix_fds=list(fds))
        bus._call(message, answered, check_callback=False)

    def _broken(self, error: Exception) -> NetvaneError:
        """The error of a call whose connection broke under it."""
        if self._peer and not self._closing:
            self._mark_gone()  # the engine's end of the peer connection closed
        if self._gone:
            return self._gone_error()
        return BusNotRunningError(f"the session bus connection broke: {error}")

    async def _fail_call(self, reply: Message, member: str,
                         done: Callable[[list[Any], Optional[NetvaneError]], None]) -> None:
        done([], await self._error_of(reply, member))

    async def _error_of(self, reply: Message, member: str) -> NetvaneError:
        name = str(reply.error_name or "")
        text = str(reply.body[0]) if reply.body else name
        if name in _GONE_ERRORS and not self._closing:
            try:
                alive = await self._call_daemon("NameHasOwner", "s", [self._name])
            except NetvaneError:
                alive = False
            if not alive:
                self._mark_gone()
                return self._gone_error()
        if name == "org.freedesktop.DBus.Error.UnknownMethod":
            return Unsupported(f"this netvane has no {member}: {text}", name)
        return EngineCallError(f"{member}: {text}", name)

    async def _call_daemon(self, member: str, signature: str, body: Sequence[Any]) -> Any:
        bus = self._daemon
        if bus is None:
            raise NetvaneError("not connected")
        reply = await bus.call(Message(destination=DBUS, path="/org/freedesktop/DBus",
                                       interface=DBUS, member=member, signature=signature,
                                       body=list(body)))
        if reply is None or reply.message_type is MessageType.ERROR:
            raise EngineCallError(f"the bus daemon refused {member}")
        return reply.body[0] if reply.body else None

    def _has(self, interface: str, member: str) -> bool:
        """Whether the engine object offers this method (from its own introspection)."""
        return member in self._interfaces.get(interface, set())

    async def _engine_pid(self) -> int:
        """The process id of the netvane process (for tests and diagnostics)."""
        self._require_open()
        return int(await self._call_daemon("GetConnectionUnixProcessID", "s", [self._name]))

    # ---- events ----

    def _on_message(self, message: Message) -> Any:
        kind = message.message_type
        if kind is MessageType.SIGNAL:
            if (message.member == "NameOwnerChanged" and message.sender == DBUS
                    and message.body and message.body[0] == self._name and not message.body[2]):
                self._mark_gone()
            return None
        if kind is not MessageType.METHOD_CALL or message.path != _SINK_PATH:
            return None
        if message.sender != (None if self._peer else self._name) and \
                message.sender != self._name:
            # Only our own engine speaks to our sink; anyone else could forge its events.
            return Message.new_error(message, "org.freedesktop.DBus.Error.AccessDenied",
                                     "this sink takes events from its own netvane only")
        return self._on_event(message)

    def _on_event(self, message: Message) -> Any:
        """One event call from the engine: a reply, or True when answered (or to be)."""
        return self._answer(message)

    def _calls_go_along(self, message: Message) -> bool:
        """Whether an event came by the connection that carries this object's calls (the
        peer connection names no sender), so that a call sent before its answer reaches
        the engine before the answer does."""
        return (message.sender is None) is self._peer

    def _answer(self, message: Message) -> bool:
        """Answers an event call now, on the connection it came by (the peer connection
        names no sender); True, for dbus-fast: the call is answered."""
        bus = self._daemon if message.sender is not None else self._bus
        if bus is not None and bus.connected:
            writer_of(bus).reply(message)
        return True

    def _reply_later(self, message: Message, work: Callable[[], Awaitable[Any]]) -> bool:
        """Runs `work`, then answers the event: the engine holds its next event until then."""

        async def run() -> None:
            try:
                await work()
            finally:
                self._answer(message)

        self._spawn(run())
        return True


def _interfaces_of(xml: str) -> dict[str, set[str]]:
    from xml.etree import ElementTree

    found: dict[str, set[str]] = {}
    try:
        root = ElementTree.fromstring(xml)
    except ElementTree.ParseError:
        return found
    for interface in root.findall("interface"):
        found[interface.get("name", "")] = {m.get("name", "") for m in interface.findall("method")}
    return found
