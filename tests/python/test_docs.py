"""The examples of docs/python.md, each run as a program as a reader would run it: against
nginx on 127.0.0.1:8080 and aiosmtpd on 127.0.0.1:2525, as the page says."""

from __future__ import annotations

import os
import random
import re
import subprocess
import sys
from typing import Iterator

import pytest

from conftest import ROOT
from site_peer import Nginx

PAGE = os.path.join(ROOT, "docs", "python.md")


def examples() -> list[str]:
    with open(PAGE) as f:
        return re.findall(r"```python\n(.*?)```", f.read(), re.S)


@pytest.fixture(scope="module")
def peers(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    folder = str(tmp_path_factory.mktemp("docs"))
    www = os.path.join(folder, "www")
    os.makedirs(www)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("<html><body>Netvane's documentation example</body></html>\n")
    with open(os.path.join(www, "notes.txt"), "w") as f:
        f.write("notes\n" * 5000)
    with open(os.path.join(www, "big.bin"), "wb") as f:
        f.write(random.Random(4).randbytes(20 << 20))
    web = Nginx(www, os.path.join(folder, "nginx"), port=8080)
    inbox = os.path.join(folder, "inbox")
    os.makedirs(inbox)
    mail = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "mail", "smtp_peer.py"),
                             "aiosmtpd", "2525", inbox], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    assert mail.stdout is not None and mail.stdin is not None
    mail.stdout.readline()
    yield www
    mail.stdin.close()
    mail.wait(10)
    web.stop()


def test_the_page_has_examples() -> None:
    assert len(examples()) >= 5


@pytest.mark.parametrize("number", range(len(examples())))
def test_example_runs(number: int, peers: str, tmp_path: str) -> None:
    # Run where a reader would: in a folder of their own, which holds the file to attach.
    with open(os.path.join(str(tmp_path), "notes.txt"), "w") as f:
        f.write("notes\n")
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    result = subprocess.run([sys.executable, "-c", examples()[number]], cwd=str(tmp_path),
                            env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Traceback" not in result.stderr, result.stderr
    if number == 1:
        with open(os.path.join(peers, "big.bin"), "rb") as a, \
                open(os.path.join(str(tmp_path), "big.bin"), "rb") as b:
            assert a.read() == b.read()


def test_the_download_example(peers: str, tmp_path: str) -> None:
    target = os.path.join(str(tmp_path), "copy.bin")
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    result = subprocess.run([sys.executable, os.path.join(ROOT, "docs", "examples", "download.py"),
                             "http://127.0.0.1:8080/big.bin", target], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(f"200 OK: {target}\n")
    with open(os.path.join(peers, "big.bin"), "rb") as a, open(target, "rb") as b:
        assert a.read() == b.read()
