"""Mail delivery through a netvane mail object (ComSMTP)::

    async with netvane.Mail() as mail:
        await mail.send("127.0.0.1:2525", "Me <me@example.com>", ["you@example.com"],
                        "A file for you", "Hello,\\r\\nthe file is attached.\\r\\n",
                        attachments=["report.pdf"])

The mail object queues each mail and delivers them one at a time in the background;
:meth:`Mail.send` returns once the server has accepted the mail, and raises
:class:`MailError` when delivery failed (a failed attempt is tried once more).
"""

from __future__ import annotations

import asyncio
import itertools
import os
from typing import Any, Optional, Sequence, Union

from dbus_fast import Message

from ._bus import BusObject
from .errors import MailError, NetvaneError

__all__ = ["Mail"]

_ACCEPTED, _FAILED = 0, 1
_RETRY_WAIT = 90.0  # the queue runs every 2 s; an attempt gives up after 30 s of silence


class Mail(BusObject):
    """A netvane mail object: ``async with netvane.Mail() as mail: await mail.send(...)``."""

    _BUS_NAME = "org.netvane.ComSMTP"
    _FACTORY_PATH = "/org/netvane/ComSMTP"
    _INTERFACE = "org.netvane.ComSMTP1"
    _KIND = "mail object"

    def __init__(self) -> None:
        super().__init__()
        self._numbers = itertools.count(1)
        self._waiting: dict[int, asyncio.Queue[Union[int, NetvaneError]]] = {}

    async def open(self) -> "Mail":
        """Creates the mail object (``async with`` does this for you); returns self."""
        await self._open_object()
        return self

    async def close(self) -> None:
        """Ends the mail object; mails not yet delivered are dropped."""
        await self._close_object()
        self._lost(None)

    async def __aenter__(self) -> "Mail":
        return await self.open()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def send(self, server: str, sender: str, to: Union[str, Sequence[str]], subject: str,
                   body: str, *, cc: Union[str, Sequence[str]] = (),
                   attachments: Sequence[Union[str, "os.PathLike[str]"]] = (),
                   mail_id: Optional[int] = None) -> int:
        """Sends one mail and waits until the server has accepted it; returns its number.

        ``server`` is a host (port 25) or "host:port"; ``sender`` may carry a display name
        ("Ann <ann@example.com>"); ``to`` and ``cc`` are addresses; ``attachments`` are
        files the engine reads while it sends. A body containing "<html>" goes as HTML.
        Raises ValueError for what no server could take, :class:`MailError` when delivery
        failed.
        """
        recipients = _addresses(to, "to")
        copies = _addresses(cc, "cc")
        if not recipients:
            raise ValueError("a mail needs at least one recipient")
        for text, what in ((server, "server"), (sender, "sender"), (subject, "subject")):
            if not text.strip():
                raise ValueError(f"the mail's {what} is empty")
            if any(c in text for c in "\r\n\0"):
                raise ValueError(f"the mail's {what} may not hold a line break")
        # The engine reads the files from its own folder: name them whole.
        files = [os.path.abspath(os.fspath(path)) for path in attachments]
        for path in files:
            if ";" in path:
                raise ValueError(f"an attachment's path may not hold ';': {path}")
            if not os.path.isfile(path) or not os.access(path, os.R_OK):
                raise ValueError(f"not a readable file: {path}")
        number = next(self._numbers) if mail_id is None else int(mail_id)
        if number in self._waiting:
            raise ValueError(f"mail {number} is being sent already")
        statuses: asyncio.Queue[Union[int, NetvaneError]] = asyncio.Queue()
        self._waiting[number] = statuses
        try:
            await self._call("SendMail", "isssssss", [
                number, server.strip(), sender, ";".join(recipients), ";".join(copies), subject,
                body, ";".join(files)])
            failures = 0
            while True:
                wait = None if failures == 0 else _RETRY_WAIT
                try:
                    status = await asyncio.wait_for(statuses.get(), wait)
                except asyncio.TimeoutError:
                    status = _FAILED
                    failures = 1
                if isinstance(status, NetvaneError):
                    raise status
                if status == _ACCEPTED:
                    return number
                failures += 1
                if failures >= 2:
                    raise MailError(f"mail {number} to {', '.join(recipients)} was not delivered "
                                    f"by {server}: the server refused it or could not be "
                                    "reached (tried twice)", number)
        finally:
            del self._waiting[number]

    async def pending_count(self) -> int:
        """Mails waiting in the queue (not the one being delivered)."""
        return int((await self._call("PendingCount"))[0])

    async def clear_pending(self) -> None:
        """Drops the waiting mails; the one being delivered goes on."""
        await self._call("ClearPending")

    def _on_event(self, message: Message) -> Any:
        if message.member == "MailStatus" and message.signature == "ii":
            number, status = int(message.body[0]), int(message.body[1])
            queue = self._waiting.get(number)
            if queue is not None:
                queue.put_nowait(status)
        return self._answer(message)

    def _lost(self, error: Optional[NetvaneError]) -> None:
        for queue in self._waiting.values():
            queue.put_nowait(error or NetvaneError("the mail object was closed"))


def _addresses(value: Union[str, Sequence[str]], what: str) -> list[str]:
    items = [value] if isinstance(value, str) else list(value)
    found = []
    for item in items:
        address = item.strip()
        if not address:
            continue
        if ";" in address or any(c in address for c in "\r\n\0"):
            raise ValueError(f"one address per item in {what}= (no ';' or line break): {item!r}")
        found.append(address)
    return found
