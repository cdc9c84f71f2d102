"""Shared cookies across processes, and the engine's named values."""

from __future__ import annotations

import asyncio
import os
import sys

import pytest

import netvane
from conftest import ROOT

_READER = """
import asyncio, sys
sys.path.insert(0, sys.argv[1])
import netvane

async def main():
    async with netvane.Engine() as engine:
        print((await engine.cookies[sys.argv[2]]).decode())
        engine.cookies[sys.argv[2]] = b"answered by another program"
        await engine.cookies.flush()

asyncio.run(main())
"""


async def test_cookies_are_seen_by_a_second_process(engine: netvane.Engine) -> None:
    engine.cookies["CALLING_ALL_APPS"] = b"meeting at 10"
    await engine.cookies.flush()
    reader = await asyncio.create_subprocess_exec(
        sys.executable, "-c", _READER, os.path.join(ROOT, "python"), "CALLING_ALL_APPS",
        stdout=asyncio.subprocess.PIPE)
    out, _ = await asyncio.wait_for(reader.communicate(), 60)
    assert reader.returncode == 0 and out.decode().strip() == "meeting at 10"
    assert await engine.cookies["CALLING_ALL_APPS"] == b"answered by another program"


async def test_cookie_reads_follow_writes_in_order(engine: netvane.Engine) -> None:
    for i in range(20):
        engine.cookies["counter"] = str(i).encode()
    assert await engine.cookies["counter"] == b"19"
    await engine.cookies.set("counter", b"", lifetime=60)
    assert await engine.cookies.get("never written") == b"\x00"  # the engine's unset value
    with pytest.raises(TypeError):
        engine.cookies["text"] = "not bytes"  # type: ignore[assignment]


async def test_values_keep_their_types(engine: netvane.Engine) -> None:
    cases = [("int", -7), ("float", 2.5), ("bool", True), ("str", "h\u00e9"),
             ("bytes", b"\x00\xff"), ("list", [1, "two", b"3", [4.0]])]
    for name, value in cases:
        engine.values[name] = value
    assert [await engine.values[name] for name, _ in cases] == [v for _, v in cases]
    assert await engine.values.get("never set") == 0
    await engine.values.set("short", 1, lifetime=5)
    with pytest.raises(ValueError):
        engine.values["huge"] = 2**40
    with pytest.raises(TypeError):
        engine.values["object"] = object()
    # Names compare exactly.
    assert await engine.values["INT"] == 0
