"""The HTTP client as a Python author uses it: real engines, nginx and a scripted site."""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
import random

import pytest

import netvane
from site_peer import Nginx, Site


async def test_get_reads_status_headers_and_body(engine: netvane.Engine, nginx: Nginx,
                                                 files: dict[str, bytes]) -> None:
    response = await engine.get(nginx.url("/f3.bin"))
    assert (response.status, response.reason, response.ok) == (200, "OK", True)
    assert response.body == files["f3.bin"]
    assert response.headers["content-length"] == response.headers["Content-Length"] == \
        str(len(files["f3.bin"]))
    missing = await engine.get(nginx.url("/nothing-here"))
    assert missing.status == 404 and not missing.ok
    with pytest.raises(netvane.HTTPStatusError):
        missing.raise_for_status()


async def test_concurrent_requests_each_get_their_own_body(engine: netvane.Engine, nginx: Nginx,
                                                           site: Site,
                                                           files: dict[str, bytes]) -> None:
    # Forty files of forty sizes, with keep-alive and without, to two sites at once: a
    # response handed to the wrong request shows as a wrong body.
    names = [f"f{i}.bin" for i in range(40)]
    random.Random(1).shuffle(names)
    nginx_gets = [engine.get(nginx.url("/" + name)) for name in names]
    echoes = [engine.post(site.url("/echo"), data=f"body {i}") for i in range(10)]
    answers = await asyncio.gather(*nginx_gets, *echoes)
    assert [r.body for r in answers[:40]] == [files[name] for name in names]
    for i, echo in enumerate(answers[40:]):
        assert echo.body.endswith(f"\r\n\r\nbody {i}".encode())
    assert await engine.busy_count() <= 100


async def test_keep_alive_carries_requests_to_a_site_over_one_connection(site: Site) -> None:
    # The first request to a site asks it to keep its connection: a site that does is used
    # again, one request after another and ten at a time. (A response is handed over as soon
    # as its body is whole, which may be before the engine has freed its instance: the next
    # request then opens a second connection, and the two take turns.)
    async with netvane.Engine(keep_alive=15) as kept:
        before = site.connections
        for _ in range(6):
            assert (await kept.get(site.url("/redirect/0"))).body == b"arrived"
        assert site.connections <= before + 2
        bodies = await asyncio.gather(*(kept.get(site.url("/redirect/0")) for _ in range(10)))
        assert all(b.body == b"arrived" for b in bodies)
        assert site.connections <= before + 10
    async with netvane.Engine() as closing:
        before = site.connections
        for _ in range(3):
            assert (await closing.get(site.url("/redirect/0"))).body == b"arrived"
        assert site.connections == before + 3


async def test_request_bodies_and_heads(engine: netvane.Engine, site: Site) -> None:
    cases = [
        ({"data": b"\x00raw bytes"}, b"\x00raw bytes", None),
        ({"data": "text \u00e9"}, "text \u00e9".encode(), None),
        ({"data": {"a": "1", "b": "x y"}}, b"a=1&b=x+y", "application/x-www-form-urlencoded"),
        ({"json": {"k": [1, 2]}}, json.dumps({"k": [1, 2]}).encode(), "application/json"),
    ]
    for arguments, body, content_type in cases:
        response = await engine.post(site.url("/echo"), headers={"X-Case": "1"}, **arguments)
        head, _, echoed = response.body.partition(b"\r\n\r\n")
        assert echoed == body
        fields = head.decode().lower()
        assert f"content-length: {len(body)}" in fields and "x-case: 1" in fields
        if content_type:
            assert f"content-type: {content_type}" in fields


async def test_header_values_cannot_start_a_field_of_their_own(engine: netvane.Engine,
                                                               site: Site) -> None:
    for headers in ({"X-A": "1\r\nX-Injected: 2"}, {"Bad Name": "1"}, {"X-A": "a\nb"}):
        with pytest.raises(ValueError):
            await engine.get(site.url("/echo"), headers=headers)
    with pytest.raises(ValueError):
        await engine.get("http://127.0.0.1:1/a\r\nX-Injected: 1")
    with pytest.raises(ValueError):
        await engine.get("ftp://127.0.0.1/")


async def test_large_bodies_go_by_descriptor(engine: netvane.Engine, site: Site,
                                             scratch: str) -> None:
    data = random.Random(2).randbytes(30 << 20)
    path = os.path.join(scratch, "upload.bin")
    with open(path, "wb") as f:
        f.write(data)
    expected = f"{len(data)} {hashlib.md5(data).hexdigest()}".encode()
    assert (await engine.post(site.url("/upload"), file=path)).body == expected
    with open(path, "rb") as f:  # an open file, read from where it stands
        f.seek(1000)
        tail = data[1000:]
        assert (await engine.put(site.url("/upload"), file=f)).body == \
            f"{len(tail)} {hashlib.md5(tail).hexdigest()}".encode()
    # A large bytes body does not go through the bus either (a memfd the engine reads).
    assert (await engine.post(site.url("/upload"), data=data)).body == expected


async def test_concurrent_bodies_inline_and_by_descriptor_each_arrive_whole(
        engine: netvane.Engine, site: Site, nginx: Nginx, files: dict[str, bytes]) -> None:
    # Inline bodies larger than the socket's buffer, descriptors and small GETs at once:
    # the package's messages queue behind half-written ones and must reach the engine
    # whole, in order, each descriptor with its own call.
    generator = random.Random(3)
    bodies = [generator.randbytes((900 << 10) if i % 2 else (2 << 20) + i) for i in range(8)]

    async def upload(data: bytes) -> bytes:
        return (await engine.post(site.url("/upload"), data=data)).body

    uploads = [upload(data) for data in bodies]
    gets = [engine.get(nginx.url(f"/f{i}.bin")) for i in range(12)]
    answers = await asyncio.gather(*uploads, *gets)
    assert answers[:8] == [f"{len(d)} {hashlib.md5(d).hexdigest()}".encode() for d in bodies]
    assert [r.body for r in answers[8:]] == [files[f"f{i}.bin"] for i in range(12)]


async def test_download_200_mb_is_byte_identical_and_memory_stays_flat(
        engine: netvane.Engine, nginx: Nginx, scratch: str) -> None:
    source = os.path.join(scratch, "www", "big.bin")
    digest = hashlib.sha256()
    with open(source, "wb") as f:
        generator = random.Random(3)
        for _ in range(200):
            block = generator.randbytes(1 << 20)
            digest.update(block)
            f.write(block)
    target = os.path.join(scratch, "big-copy.bin")
    seen: list[tuple[int, int | None]] = []
    rss: list[int] = []

    def progress(done: int, total: int | None) -> None:
        seen.append((done, total))
        rss.append(_resident_bytes())

    before = _resident_bytes()
    response = await engine.download(nginx.url("/big.bin"), target, progress=progress)
    assert response.status == 200 and response.body == b""
    copied = hashlib.sha256()
    with open(target, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            copied.update(block)
    assert copied.hexdigest() == digest.hexdigest()
    assert seen[-1] == (200 << 20, 200 << 20)
    assert max(rss) - before < 64 << 20  # the body never passed through this process
    os.unlink(source)
    os.unlink(target)


async def test_download_of_an_error_page_leaves_no_file(engine: netvane.Engine, nginx: Nginx,
                                                        scratch: str) -> None:
    target = os.path.join(scratch, "never.bin")
    with pytest.raises(netvane.HTTPStatusError) as raised:
        await engine.download(nginx.url("/missing.bin"), target)
    assert raised.value.response.status == 404 and b"404" in raised.value.response.body
    assert not os.path.exists(target)
    assert not [n for n in os.listdir(scratch) if n.startswith(".never.bin")]


async def test_redirects(engine: netvane.Engine, site: Site) -> None:
    followed = await engine.get(site.url("/redirect/3"))
    assert (followed.status, followed.body, followed.url) == (200, b"arrived",
                                                              site.url("/redirect/0"))
    assert [r.status for r in followed.history or []] == [302, 302, 302]
    stopped = await engine.get(site.url("/redirect/3"), follow_redirects=False)
    assert stopped.status == 302 and stopped.headers["location"] == "/redirect/2"
    with pytest.raises(netvane.TooManyRedirects):
        await engine.get(site.url("/loop"))
    after_post = await engine.post(site.url("/see-other"), data=b"form")
    assert after_post.body.startswith(b"GET /echo ")


async def test_credentials_do_not_follow_a_redirect_to_another_site(engine: netvane.Engine,
                                                                    site: Site) -> None:
    other = Site()
    try:
        same = await engine.get(site.url("/see-other"), headers={"Authorization": "Bearer s"})
        assert b"Authorization: Bearer s" in same.body
        moved = await engine.get(site.url(f"/elsewhere/{other.port}"),
                                 headers={"Authorization": "Bearer s", "X-Kept": "1"})
        assert moved.url == other.url("/echo")
        assert b"Authorization" not in moved.body and b"X-Kept: 1" in moved.body
    finally:
        other.close()


async def test_a_body_cut_short_raises(engine: netvane.Engine, site: Site, scratch: str) -> None:
    with pytest.raises(netvane.RequestError, match="30000 of 100000"):
        await engine.get(site.url("/short"))
    with pytest.raises(netvane.RequestError):
        await engine.download(site.url("/short"), os.path.join(scratch, "short.bin"))
    assert not os.path.exists(os.path.join(scratch, "short.bin"))
    # The engine is as good as before.
    assert (await engine.get(site.url("/redirect/0"))).body == b"arrived"


@pytest.mark.needs_cancel
async def test_failed_responses_raise_with_the_engines_reason(engine: netvane.Engine,
                                                              site: Site) -> None:
    for path in ("/chunked-short", "/reset"):
        with pytest.raises(netvane.RequestError) as raised:
            await engine.get(site.url(path))
        assert "does not say why" not in str(raised.value)
    with pytest.raises(netvane.RequestError, match="refused"):
        await engine.get("http://127.0.0.1:9/")


async def test_an_unreachable_site_raises(engine: netvane.Engine) -> None:
    with pytest.raises(netvane.RequestError, match="could not connect to 127.0.0.1:9"):
        await engine.get("http://127.0.0.1:9/")


async def test_timeout_raises_and_the_engine_goes_on(engine: netvane.Engine, site: Site) -> None:
    with pytest.raises(netvane.TimeoutError):
        await engine.get(site.url("/hold"), timeout=0.5)
    with pytest.raises(TimeoutError):  # the built-in one catches it too
        await engine.get(site.url("/hold"), timeout=0.2)
    assert (await engine.get(site.url("/redirect/1"), timeout=10)).body == b"arrived"


@pytest.mark.needs_limits
async def test_the_engine_keeps_the_deadline(engine: netvane.Engine, site: Site) -> None:
    # The engine ends the request itself (SetLimits) and says why.
    with pytest.raises(netvane.TimeoutError):
        await engine.get(site.url("/hold"), timeout=1)
    assert await _eventually_idle(engine)


@pytest.mark.needs_cancel
async def test_a_cancelled_task_leaves_no_instance_busy(engine: netvane.Engine,
                                                        site: Site) -> None:
    for path in ("/hold", "/trickle"):
        task = asyncio.ensure_future(engine.get(site.url(path)))
        await asyncio.sleep(0.5)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    assert await _eventually_idle(engine)


async def test_cancelling_a_task_returns_at_once(engine: netvane.Engine, site: Site) -> None:
    task = asyncio.ensure_future(engine.get(site.url("/hold")))
    await asyncio.sleep(0.3)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 2)
    assert (await engine.get(site.url("/redirect/0"))).body == b"arrived"


async def test_stream_gives_the_body_piece_by_piece(engine: netvane.Engine, nginx: Nginx,
                                                    files: dict[str, bytes], site: Site) -> None:
    async with engine.stream(nginx.url("/f39.bin")) as response:
        assert response.status == 200
        assert int(response.headers["content-length"]) == len(files["f39.bin"])
        pieces = [piece async for piece in response]
    assert b"".join(pieces) == files["f39.bin"]
    assert b"".join([p async for p in engine.stream(site.url("/redirect/2"))]) == b"arrived"
    # Leaving early: the rest is not waited for.
    async with engine.stream(site.url("/trickle")) as endless:
        async for piece in endless:
            assert piece
            break
    with pytest.raises(netvane.RequestError, match="30000 of 100000"):
        async for _ in engine.stream(site.url("/short")):
            pass


async def test_https_without_tls_is_never_sent_in_the_clear(engine: netvane.Engine,
                                                            site: Site) -> None:
    if engine.supports_tls:
        pytest.skip("this netvane speaks TLS")
    before = len(site.requests)
    with pytest.raises(netvane.RequestError, match="TLS"):
        await engine.get(f"https://127.0.0.1:{site.port}/echo")
    await asyncio.sleep(0.2)
    assert len(site.requests) == before


@pytest.mark.needs_tls
async def test_https_through_the_engines_tls(engine: netvane.Engine, scratch: str,
                                             files: dict[str, bytes]) -> None:
    folder = os.path.join(scratch, "tls")
    os.makedirs(folder, exist_ok=True)
    ca, cert, key = _make_certificates(folder)
    peer = Nginx(os.path.join(scratch, "www"), os.path.join(folder, "nginx"), tls=(cert, key))
    try:
        url = f"https://127.0.0.1:{peer.port}/f7.bin"
        with pytest.raises(netvane.RequestError):  # not trusted yet
            await engine.get(url)
        await engine.set_trust(ca)
        assert (await engine.get(url)).body == files["f7.bin"]
    finally:
        peer.stop()


def _make_certificates(folder: str) -> tuple[str, str, str]:
    import subprocess

    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    csr, ext = os.path.join(folder, "server.csr"), os.path.join(folder, "server.ext")
    run = lambda *args: subprocess.run(["openssl", *args], check=True,  # noqa: E731
                                       capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=Netvane test authority")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
        "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
        cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


async def _eventually_idle(engine: netvane.Engine) -> bool:
    for _ in range(100):
        if await engine.busy_count() == 0:
            return True
        await asyncio.sleep(0.1)
    return False


def _resident_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0
