#!/usr/bin/python3
"""One of the soak's four cookie processes: an engine of its own that writes its cookie and
a cookie all four share, and reads every one of them, checking each value read.

    cookie_worker.py INDEX SECONDS

Prints "engine PID" once its engine is made, then works for SECONDS (or until its stdin
closes) and prints one JSON line: its counts and the problems it found.

A value is "INDEX:NUMBER:SHA256:" and the bytes the digest is of, so a reader can tell a
whole value from a torn one. The cookie a process alone writes must read back exactly as
written; the numbers it reads from another process's cookie never go down.
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))

import netvane  # noqa: E402

WORKERS = 4
UNSET = b"\x00"


def value(index: int, number: int) -> bytes:
    rng = random.Random(index * 1_000_003 + number)
    body = rng.randbytes(rng.choice([1, 100, 4000, 60000]))
    return b"%d:%d:%s:" % (index, number, hashlib.sha256(body).hexdigest().encode()) + body


def parse(data: bytes) -> tuple[int, int] | None:
    """(index, number) of a whole value; None for a torn or foreign one."""
    try:
        index, number, digest, body = data.split(b":", 3)
        if hashlib.sha256(body).hexdigest().encode() != digest:
            return None
        return int(index), int(number)
    except ValueError:
        return None


async def main(index: int, seconds: float) -> None:
    loop = asyncio.get_running_loop()
    stop = loop.create_future()

    def stdin_closed() -> None:
        loop.remove_reader(sys.stdin.fileno())
        if not stop.done():
            stop.set_result(None)

    loop.add_reader(sys.stdin.fileno(), stdin_closed)
    counts = {"writes": 0, "reads": 0}
    problems: list[str] = []
    last_seen = [0] * WORKERS
    async with netvane.Engine() as engine:
        print(f"engine {await engine._engine_pid()}", flush=True)
        end = loop.time() + seconds
        number = 0
        while loop.time() < end and not stop.done() and len(problems) < 20:
            number += 1
            own = value(index, number)
            await engine.cookies.set(f"soak.cookie{index}", own)
            await engine.cookies.set("soak.shared", own)
            counts["writes"] += 2
            if await engine.cookies.get(f"soak.cookie{index}") != own:
                problems.append(f"process {index} read its own cookie back changed "
                                f"(write {number})")
            for other in range(WORKERS):
                data = await engine.cookies.get(f"soak.cookie{other}")
                counts["reads"] += 1
                if data == UNSET:
                    continue
                seen = parse(data)
                if seen is None or seen[0] != other:
                    problems.append(f"process {index} read a torn or foreign value from "
                                    f"cookie {other}: {data[:40]!r}")
                elif seen[1] < last_seen[other]:
                    problems.append(f"process {index} read number {seen[1]} of cookie {other} "
                                    f"after {last_seen[other]}")
                else:
                    last_seen[other] = seen[1]
            shared = await engine.cookies.get("soak.shared")
            counts["reads"] += 1
            if parse(shared) is None:
                problems.append(f"process {index} read a torn shared cookie: {shared[:40]!r}")
            await asyncio.sleep(0.05)
    print(json.dumps({"counts": counts, "problems": problems}), flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), float(sys.argv[2])))
