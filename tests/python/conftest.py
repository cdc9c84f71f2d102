"""What the Python package's tests share: the package from the source tree, netvane
registered for the test environment's bus, engines, and the peers on loopback.

Run by CTest (tests/python/CMakeLists.txt) inside scripts/testenv, with NETVANE_PROGRAM
naming the built netvane:

    scripts/testenv ctest --test-dir build -R python
"""

from __future__ import annotations

import os
import random
import subprocess
import sys
from typing import AsyncIterator, Iterator

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, HERE)

import netvane  # noqa: E402
from site_peer import Nginx, Site  # noqa: E402

#: Requests the engine of this netvane cannot answer yet skip with these marks; the engine
#: is asked (its introspection), not its version.
FEATURES = {
    "needs_cancel": ("org.netvane.Stream1", "Cancel",
                     "this netvane cannot cancel a request or say why one failed yet"),
    "needs_limits": ("org.netvane.Stream1", "SetLimits",
                     "this netvane takes no deadlines for a request yet"),
    "needs_tls": ("org.netvane.Secure1", "SetTrust", "this netvane does not speak TLS yet"),
}


def pytest_configure(config: pytest.Config) -> None:
    for mark, (_, _, reason) in FEATURES.items():
        config.addinivalue_line("markers", f"{mark}: skipped while {reason}")


def program() -> str:
    path = os.environ.get("NETVANE_PROGRAM", "")
    if not path:
        raise pytest.UsageError("set NETVANE_PROGRAM to the netvane program to test")
    return path


@pytest.fixture(scope="session", autouse=True)
def registered() -> None:
    """netvane registered for this user on the test environment's session bus."""
    subprocess.run([program(), "-RegServer"], check=True)


@pytest.fixture(scope="session")
def engine_features(registered: None) -> set[tuple[str, str]]:
    """The (interface, method) pairs the engine answers, read from its introspection."""
    import asyncio

    async def ask() -> set[tuple[str, str]]:
        async with netvane.Engine() as engine:
            return {(i, m) for i, members in engine._interfaces.items() for m in members}

    return asyncio.run(ask())


@pytest.fixture(autouse=True)
def _skip_missing(request: pytest.FixtureRequest, engine_features: set[tuple[str, str]]) -> None:
    for mark, (interface, method, reason) in FEATURES.items():
        if request.node.get_closest_marker(mark) and (interface, method) not in engine_features:
            pytest.skip(reason)


@pytest.fixture
async def engine() -> AsyncIterator[netvane.Engine]:
    async with netvane.Engine() as created:
        yield created


@pytest.fixture(scope="session")
def site() -> Iterator[Site]:
    peer = Site()
    yield peer
    peer.close()


@pytest.fixture(scope="session")
def scratch(tmp_path_factory: pytest.TempPathFactory) -> str:
    return str(tmp_path_factory.mktemp("python"))


@pytest.fixture(scope="session")
def files(scratch: str) -> dict[str, bytes]:
    """Files of distinct contents and sizes under scratch/www, by name."""
    root = os.path.join(scratch, "www")
    os.makedirs(root, exist_ok=True)
    made: dict[str, bytes] = {}
    generator = random.Random(25)
    for i in range(40):
        name = f"f{i}.bin"
        made[name] = generator.randbytes(500 + i * 997)
    made["small.bin"] = generator.randbytes(1024)
    for name, data in made.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    return made


@pytest.fixture(scope="session")
def nginx(scratch: str, files: dict[str, bytes]) -> Iterator[Nginx]:
    peer = Nginx(os.path.join(scratch, "www"), os.path.join(scratch, "nginx"))
    yield peer
    peer.stop()
