"""Netvane from Python: an asyncio package over the session D-Bus.

    import asyncio
    import netvane

    async def main():
        async with netvane.Engine() as engine:
            response = await engine.get("http://127.0.0.1:8080/")
            print(response.status, len(response.body))

    asyncio.run(main())

Every :class:`Engine` (and every :class:`Mail`) is an object in a ``netvane`` process of
its own, which the session bus starts; the network work happens there, and the program
awaits its outcomes. docs/python.md is the guide.
"""

from .engine import Engine, EventStream, Group, GroupMessage, Stream
from .errors import (
    BusNotRunningError,
    EngineCallError,
    EngineGoneError,
    EngineNotRegisteredError,
    GroupError,
    HTTPStatusError,
    MailError,
    NetvaneError,
    RequestError,
    ServeError,
    TimeoutError,
    TooManyRedirects,
)
from .events import ClientJIT, ClientResponse, Event, InstStatus, ServerCallBack
from .http import Headers, Response
from .mail import Mail
from .stores import SharedCookies, ValueStore

#: The package's version, which is netvane's.
__version__ = "1.0.0"

__all__ = [
    "Engine", "EventStream", "Stream", "Group", "GroupMessage", "Mail", "Response", "Headers",
    "SharedCookies", "ValueStore",
    "Event", "InstStatus", "ServerCallBack", "ClientResponse", "ClientJIT",
    "NetvaneError", "BusNotRunningError", "EngineNotRegisteredError", "EngineGoneError",
    "EngineCallError", "RequestError", "TimeoutError", "TooManyRedirects", "HTTPStatusError",
    "ServeError", "GroupError", "MailError",
]
