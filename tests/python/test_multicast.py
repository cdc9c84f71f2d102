"""A multicast message between two engines, over the test namespace's loopback route."""

from __future__ import annotations

import asyncio

import pytest

import netvane

GROUP = "234.5.6.25"


async def test_a_message_between_two_engines(engine: netvane.Engine) -> None:
    async with netvane.Engine() as other:
        async with engine.group(GROUP, 10925) as sender, other.group(GROUP, 10925) as receiver:
            with pytest.raises(netvane.GroupError, match="one group per engine"):
                await engine.group(GROUP, 10926).join()
            await sender.send(b"hello, group")
            message = await asyncio.wait_for(receiver.receive(), 10)
            assert message.data == b"hello, group"
            assert message.sender == "127.0.0.1" and message.port > 0
            await sender.send("and more")
            received = b""
            async for piece in receiver:
                received += piece.data
                if received == b"and more":
                    break
        # Left: the engine may join again.
        async with engine.group(GROUP, 10925):
            pass


async def test_a_group_that_cannot_be_joined(engine: netvane.Engine) -> None:
    with pytest.raises(netvane.GroupError, match="could not join"):
        await engine.group("234.5.6.25", 0).join()
    with pytest.raises(netvane.GroupError):
        await engine.group("234.5.6.25", 10925).send(b"not joined")
