"""Mail through a netvane mail object to aiosmtpd, parsed with Python's email package."""

from __future__ import annotations

import asyncio
import email
import email.policy
import os
import subprocess
import sys
from typing import Iterator

import pytest

import netvane
from conftest import ROOT
from site_peer import free_port


@pytest.fixture
def smtp(tmp_path: str) -> Iterator[tuple[int, str]]:
    inbox = str(tmp_path)
    peer = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "mail", "smtp_peer.py"),
                             "aiosmtpd", "0", inbox], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    assert peer.stdout is not None and peer.stdin is not None
    port = int(peer.stdout.readline().split()[1])
    yield port, inbox
    peer.stdin.close()
    peer.wait(10)


async def test_a_mail_with_an_attachment_arrives(smtp: tuple[int, str], tmp_path: str) -> None:
    port, inbox = smtp
    attachment = os.path.join(str(tmp_path), "figures.csv")
    with open(attachment, "wb") as f:
        f.write(b"a,b\n1,2\n" * 1000)
    async with netvane.Mail() as mail:
        number = await asyncio.wait_for(mail.send(
            f"127.0.0.1:{port}", "Netvane test <me@example.com>",
            ["you@example.com", "them@example.com"], "Figures", "Hello,\r\nsee attached.\r\n",
            attachments=[attachment]), 60)
    assert number == 1
    with open(os.path.join(inbox, "1.eml"), "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    assert message["Subject"] == "Figures"
    parts = list(message.iter_parts())
    assert parts[0].get_content().replace("\r\n", "\n") == "Hello,\nsee attached.\n"
    assert parts[1].get_filename() == "figures.csv"
    assert parts[1].get_payload(decode=True) == b"a,b\n1,2\n" * 1000
    with open(os.path.join(inbox, "1.env")) as f:
        assert f.read().split() == ["me@example.com", "you@example.com", "them@example.com"]


async def test_an_undeliverable_mail_raises_after_its_retry() -> None:
    async with netvane.Mail() as mail:
        with pytest.raises(netvane.MailError, match="tried twice"):
            await asyncio.wait_for(mail.send(f"127.0.0.1:{free_port()}", "me@example.com",
                                             "you@example.com", "Nobody listens", "body"), 60)


async def test_what_no_server_could_take_is_refused_at_once(tmp_path: str) -> None:
    async with netvane.Mail() as mail:
        for arguments in (dict(to=[]), dict(subject=""), dict(to=["a@x;b@x"]),
                          dict(subject="two\r\nlines"), dict(attachments=[str(tmp_path)])):
            call = dict(server="127.0.0.1:25", sender="me@example.com", to=["you@example.com"],
                        subject="s", body="b")
            call.update(arguments)  # type: ignore[arg-type]
            with pytest.raises(ValueError):
                await mail.send(**call)  # type: ignore[arg-type]
        assert await mail.pending_count() == 0
