"""The engine's two stores: the user's shared cookies and the engine's named values.

Reading is a call to the engine, so it is awaited; writing with ``[...] =`` sends the
value at once and does not wait (a later read on the same engine sees it, since the
engine answers its calls in order)::

    engine.cookies["CALLING_ALL_APPS"] = b"meeting at 10"
    print(await other_engine.cookies["CALLING_ALL_APPS"])   # b'meeting at 10'
    await engine.cookies.set("token", b"...", lifetime=3600)  # waits, raises on failure
"""

from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING, Any, Awaitable, Optional

from ._values import byte_array, from_variant, to_variant
from .errors import NetvaneError

if TYPE_CHECKING:
    from .engine import Engine

__all__ = ["SharedCookies", "ValueStore"]


class _Store:
    """What both stores share: writes sent without waiting, and their failures (internal)."""

    def __init__(self, engine: "Engine") -> None:
        self._engine = engine
        self._failure: Optional[NetvaneError] = None
        self._writes: set[asyncio.Future[None]] = set()

    def _send(self, member: str, signature: str, body: list[Any]) -> None:
        # Sent before this returns: a read that follows is answered after the write.
        outcome = self._engine._send_now(member, signature, body)
        self._writes.add(outcome)
        outcome.add_done_callback(self._written)

    def _written(self, outcome: "asyncio.Future[None]") -> None:
        self._writes.discard(outcome)
        if not outcome.cancelled() and isinstance(outcome.exception(), NetvaneError):
            self._failure = outcome.exception()  # type: ignore[assignment]

    def _raise_failure(self) -> None:
        failure, self._failure = self._failure, None
        if failure is not None:
            raise failure

    async def flush(self) -> None:
        """Waits for the writes made with ``[...] =``; raises the first that failed."""
        if self._writes:
            await asyncio.gather(*self._writes, return_exceptions=True)
        self._raise_failure()


class SharedCookies(_Store):
    """The shared cookies: named byte arrays every engine of this user sees.

    A cookie lives while some engine holds it (each engine holds what it wrote or read,
    for ``lifetime`` seconds after its last write, 0 for its whole life). A cookie never
    written reads as ``b"\\x00"``, as the engine has always answered.
    """

    def __getitem__(self, name: str) -> Awaitable[bytes]:
        return self.get(name)

    def __setitem__(self, name: str, value: bytes) -> None:
        if not isinstance(value, (bytes, bytearray, memoryview)):
            raise TypeError("a shared cookie holds bytes")
        if len(value) > 63_999_996:
            raise ValueError("a shared cookie holds at most 63,999,996 bytes")
        self._send("SetSharedCookie", "svi", [name, byte_array(value), 0])

    async def get(self, name: str, lifetime: int = 0) -> bytes:
        """The cookie's bytes: ``data = await engine.cookies.get("name")``.

        Raises :class:`EngineCallError` when another program holds the cookie's lock.
        """
        self._raise_failure()
        answer = await self._engine._call("GetSharedCookie", "si", [name, int(lifetime)])
        data = from_variant(answer[0])
        return data if isinstance(data, bytes) else b""

    async def set(self, name: str, value: bytes, lifetime: int = 0) -> None:
        """Writes the cookie and waits: ``await engine.cookies.set("name", b"...", 60)``.

        A value holds at most 63,999,996 bytes (ValueError beyond).
        """
        if not isinstance(value, (bytes, bytearray, memoryview)):
            raise TypeError("a shared cookie holds bytes")
        if len(value) > 63_999_996:
            raise ValueError("a shared cookie holds at most 63,999,996 bytes")
        await self._engine._call("SetSharedCookie", "svi", [name, byte_array(value),
                                                            int(lifetime)])


class ValueStore(_Store):
    """The engine's named values: any int, float, bool, str, bytes or list of these.

    Values are private to this engine. A name never set reads as 0 (the engine's answer).
    """

    def __getitem__(self, name: str) -> Awaitable[Any]:
        return self.get(name)

    def __setitem__(self, name: str, value: Any) -> None:
        variant = to_variant(value)  # a value the engine cannot hold fails here, at once
        self._send("SetValue", "svi", [name, variant, 0])

    async def get(self, name: str) -> Any:
        """The value: ``count = await engine.values.get("count")``."""
        self._raise_failure()
        return from_variant((await self._engine._call("GetValue", "s", [name]))[0])

    async def set(self, name: str, value: Any, lifetime: int = 0) -> None:
        """Stores a value for ``lifetime`` seconds (0: while the engine lives)."""
        await self._engine._call("SetValue", "svi", [name, to_variant(value), int(lifetime)])
