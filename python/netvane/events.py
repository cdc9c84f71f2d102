"""The engine's own events, for programs that want its model as it is.

Every event the engine fires reaches the callbacks registered with ``engine.on_...`` and
every ``async for event in engine.events()`` loop, as one of four small classes::

    async for event in engine.events():
        match event:
            case netvane.InstStatus(inst, 5):
                print("connection", inst, "accepted")
            case netvane.ServerCallBack(conn, code, data):
                print("servlet said", code, data)
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Union

__all__ = ["InstStatus", "ServerCallBack", "ClientResponse", "ClientJIT", "Event"]


@dataclass(frozen=True)
class InstStatus:
    """``InstStatus(inst, status)``: 202 connected, 203 not reached, 5 and 4 a web server
    connection accepted and closed, 6 the engine stopped, 100 work refused."""

    inst: int
    status: int


@dataclass(frozen=True)
class ServerCallBack:
    """``ServerCallBack(conn, code, data)``: a servlet (or ``raise_server_callback``) spoke."""

    conn: int
    code: int
    data: Any


@dataclass(frozen=True)
class ClientResponse:
    """``ClientResponse(inst, head, size, status)``: a response ended (inst 0: a multicast
    datagram arrived, ``size`` bytes wait). Status 200 is complete, 201 failed."""

    inst: int
    head: bytes
    size: int
    status: int


@dataclass(frozen=True)
class ClientJIT:
    """``ClientJIT(inst, mode)``: mode 0, response bytes to read; 1, room for request bytes."""

    inst: int
    mode: int


#: Any of the four events.
Event = Union[InstStatus, ServerCallBack, ClientResponse, ClientJIT]
