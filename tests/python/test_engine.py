"""The engine's life, its errors, its events, its web server and its utilities."""

from __future__ import annotations

import asyncio
import base64
import hashlib
import os
import signal
import socket
import subprocess
import sys
import textwrap

import pytest
from dbus_fast import Message, MessageType
from dbus_fast.aio.message_bus import MessageBus

import netvane
from conftest import ROOT, program


def _gone(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[1].startswith("Z")
    except FileNotFoundError:
        return True


async def _until(condition: "object", seconds: float = 10) -> bool:
    for _ in range(int(seconds * 20)):
        if condition():  # type: ignore[operator]
            return True
        await asyncio.sleep(0.05)
    return False


async def test_the_engine_process_ends_with_the_block_also_on_an_exception() -> None:
    pids = []
    with pytest.raises(ZeroDivisionError):
        async with netvane.Engine() as engine:
            pids.append(await engine._engine_pid())
            1 / 0
    task_engine = netvane.Engine()

    async def cancelled() -> None:
        async with task_engine:
            pids.append(await task_engine._engine_pid())
            await asyncio.sleep(60)

    task = asyncio.ensure_future(cancelled())
    assert await _until(lambda: len(pids) == 2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await _until(lambda: all(_gone(pid) for pid in pids))
    with pytest.raises(netvane.NetvaneError, match="not open"):
        await task_engine.version()


def _run_alone(code: str, env: dict[str, str]) -> subprocess.CompletedProcess[str]:
    script = "import asyncio, sys\nsys.path.insert(0, %r)\nimport netvane\n" % \
        os.path.join(ROOT, "python") + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=60)


_OPEN = """
async def main():
    try:
        async with netvane.Engine():
            print("opened")
    except netvane.NetvaneError as error:
        print(type(error).__name__, error)
asyncio.run(main())
"""


def test_no_session_bus_is_one_error_that_says_how_to_start_one() -> None:
    env = {k: v for k, v in os.environ.items()
           if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
    for address in (None, "unix:path=/nonexistent/bus"):
        if address:
            env["DBUS_SESSION_BUS_ADDRESS"] = address
        result = _run_alone(_OPEN, env)
        assert result.stdout.startswith("BusNotRunningError"), result.stdout + result.stderr
        assert "dbus-run-session" in result.stdout


def test_an_unregistered_netvane_is_one_error_that_says_how_to_register(tmp_path: str) -> None:
    # A bus of its own whose data folders hold no netvane service file.
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path), XDG_DATA_DIRS=str(tmp_path))
    script = "import asyncio, sys\nsys.path.insert(0, %r)\nimport netvane\n" % \
        os.path.join(ROOT, "python") + _OPEN
    result = subprocess.run(["dbus-run-session", "--", sys.executable, "-c", script], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.stdout.startswith("EngineNotRegisteredError"), result.stdout + result.stderr
    assert "netvane -RegServer" in result.stdout


async def test_a_killed_engine_process_fails_what_waits_and_every_later_call(
        engine: netvane.Engine, site: "object") -> None:
    hold = asyncio.ensure_future(engine.get(site.url("/hold")))  # type: ignore[attr-defined]
    await asyncio.sleep(0.3)
    os.kill(await engine._engine_pid(), signal.SIGKILL)
    with pytest.raises(netvane.EngineGoneError, match="Create a new Engine"):
        await asyncio.wait_for(hold, 10)
    with pytest.raises(netvane.EngineGoneError):
        await engine.version()


async def test_events_reach_callbacks_and_iterators(engine: netvane.Engine) -> None:
    log: list[tuple[str, int]] = []
    stop = engine.on_server_callback(lambda conn, code, data: log.append(("sync", code)))

    async def slow(conn: int, code: int, data: object) -> None:
        await asyncio.sleep(0.1)
        log.append(("slow done", code))

    engine.on_server_callback(slow)
    events = engine.events()
    await engine.raise_server_callback(1, 42, b"hello")
    await engine.raise_server_callback(2, 7, "text")
    assert await asyncio.wait_for(events.__anext__(), 5) == netvane.ServerCallBack(1, 42, b"hello")
    assert await asyncio.wait_for(events.__anext__(), 5) == netvane.ServerCallBack(2, 7, "text")
    # The engine holds its next event until a coroutine callback has finished.
    assert await _until(lambda: len(log) == 4)
    assert log == [("sync", 42), ("slow done", 42), ("sync", 7), ("slow done", 7)]
    stop()
    await engine.raise_server_callback(3, 1, 0)
    assert await asyncio.wait_for(events.__anext__(), 5) == netvane.ServerCallBack(3, 1, 0)
    assert ("sync", 1) not in log
    await events.aclose()


async def test_only_the_engine_may_call_the_sink(engine: netvane.Engine) -> None:
    intruder = await MessageBus().connect()
    try:
        # The package's own connection to the bus daemon (events may come over the peer).
        assert engine._daemon is not None
        reply = await intruder.call(Message(
            destination=engine._daemon.unique_name, path="/org/netvane/python/sink",
            interface="org.netvane.LinkvaneEvents1", member="ServerCallBack", signature="iiv",
            body=[1, 1, netvane.engine.to_variant(b"forged")]))
        assert reply is not None and reply.message_type is MessageType.ERROR
        assert reply.error_name == "org.freedesktop.DBus.Error.AccessDenied"
    finally:
        intruder.disconnect()


async def test_serve_answers_with_the_servlet_and_stop_ends_it(
        engine: netvane.Engine, files: dict[str, bytes]) -> None:
    www = os.path.join(os.environ["XDG_DATA_HOME"], "netvane", "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "page.html"), "wb") as f:
        f.write(files["f5.bin"])
    port = _free_port()
    statuses: list[int] = []
    engine.on_inst_status(lambda inst, status: statuses.append(status))
    await engine.serve(port)
    with pytest.raises(netvane.ServeError):
        await engine.serve(port)
    async with netvane.Engine() as client:
        response = await client.get(f"http://127.0.0.1:{port}/page.html")
        assert response.body == files["f5.bin"]
        assert response.headers["content-type"] == "text/html"
        async with netvane.Engine() as third:
            with pytest.raises(netvane.ServeError, match="taken"):
                await third.serve(port)
    assert await _until(lambda: 4 in statuses)  # accepted (5), then closed (4)
    assert 5 in statuses
    await engine.stop()

    def refused() -> bool:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return False
        except OSError:
            return True

    assert await _until(refused)


async def test_utilities(engine: netvane.Engine) -> None:
    digests = await asyncio.gather(*(engine.md5(bytes([i]) * 1000) for i in range(20)))
    assert [d.hex() for d in digests] == \
        [hashlib.md5(bytes([i]) * 1000).hexdigest() for i in range(20)]
    assert (await engine.md5("abc")).hex() == "900150983cd24fb0d6963f7d28e17f72"
    assert await engine.version() == netvane.__version__
    assert await engine.host_name() == socket.gethostname()
    assert await engine.user_name()
    assert all(a.count(".") == 3 for a in await engine.local_addresses())
    assert await engine.base64_encode(b"\xfb\xff", 1) == "!*8="
    assert await engine.base64_encode(b"\xfb\xff") == base64.b64encode(b"\xfb\xff").decode()
    assert await engine.base64_decode("!*8=") == b"\xfb\xff"
    assert len(await engine.new_unique_id()) == 24
    assert await engine.call("UrlEncode", "s", "a b&") == ["a+b%26"]
    with pytest.raises(ValueError):
        await engine.call("ClientRequest")


def _free_port() -> int:
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = int(probe.getsockname()[1])
    probe.close()
    return port


def test_program_is_registered() -> None:
    assert os.path.exists(program())


def _sanitized() -> bool:
    """Whether the netvane under test carries a sanitizer, whose allocator keeps freed
    memory in quarantine: then resident memory says nothing about the engine's own."""
    with open(program(), "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


def _resident_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


async def test_the_memory_of_finished_downloads_goes_back_to_the_system(
        engine: netvane.Engine, nginx: "object", scratch: str) -> None:
    # Four responses read late each wait in up to 16 MiB of the engine's memory, taken on
    # four connection threads, each from a heap arena of its own. Once they are read and
    # done, the engine's next housekeeping ticks give that memory back.
    if _sanitized():
        pytest.skip("a sanitizer's allocator keeps freed memory in quarantine")
    size = 48 << 20
    with open(os.path.join(scratch, "www", "large.bin"), "wb") as f:
        f.write(bytes(range(256)) * (size // 256))
    pid = await engine._engine_pid()
    await engine.md5(b"warm")
    before = _resident_mib(pid)
    url = f"http://127.0.0.1:{nginx.port}/large.bin"  # type: ignore[attr-defined]

    async def late_reader() -> int:
        async with engine.stream(url) as response:
            await asyncio.sleep(3)  # the engine queues what arrives meanwhile
            return sum([len(piece) async for piece in response])

    assert await asyncio.gather(*(late_reader() for _ in range(4))) == [size] * 4
    # Two ticks free the instances, then the memory; on a busy machine a tick comes late,
    # so the memory has 30 s to come back.
    for _ in range(60):
        await asyncio.sleep(0.5)
        if _resident_mib(pid) - before < 24:
            break
    assert _resident_mib(pid) - before < 24
