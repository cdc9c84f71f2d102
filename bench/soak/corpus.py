"""The fuzz corpora as bytes on the wire, for the soak's hostile peers.

The two fuzz targets read their inputs in encodings of their own (fuzz/*.cpp says how);
these functions turn an input into what a peer on a real socket sends:

    writes = request_writes(data, tokens)       # the web server's peer: one send each
    wire, cuts, method = response_wire(data)    # the HTTP client's server
"""

from __future__ import annotations

import os
import re
from typing import Optional

#: The response reader's bounds (http/http_response_reader.h), which a padded input meets.
MAX_HEAD_BYTES = 64 << 10
MAX_CHUNK_LINE_BYTES = 4096
_METHODS = ("GET", "HEAD", "CONNECT", "POST")


def request_tokens(fuzz_source: str) -> list[bytes]:
    """The token table of fuzz/request_protocol_fuzz.cpp (`kTokens`), read from the source
    so that the soak and the fuzz target always agree on what a token byte means."""
    with open(fuzz_source, encoding="utf-8") as f:
        text = f.read()
    block = re.search(r"kTokens\[\]\s*=\s*\{(.*?)\n\};", text, re.S)
    if block is None:
        raise ValueError(f"no kTokens table in {fuzz_source}")
    tokens = []
    for line in block.group(1).splitlines():
        literals = re.findall(r'"((?:[^"\\]|\\.)*)"', line)
        if literals:
            tokens.append(b"".join(_unescape(literal) for literal in literals))
    return tokens


def _unescape(literal: str) -> bytes:
    out = bytearray()
    i = 0
    while i < len(literal):
        c = literal[i]
        if c != "\\":
            out += c.encode("latin-1")
            i += 1
            continue
        nxt = literal[i + 1]
        i += 2
        out += {"r": b"\r", "n": b"\n", "t": b"\t", "0": b"\0", "\\": b"\\", '"': b'"'}[nxt]
    return bytes(out)


def request_writes(data: bytes, tokens: list[bytes]) -> list[bytes]:
    """The sends a request-protocol input makes: c < 0x80 appends the next c + 1 bytes,
    0x80 <= c < 0xC0 a token, c >= 0xC0 sends what is pending."""
    writes: list[bytes] = []
    pending = bytearray()
    i = 0
    while i < len(data):
        c = data[i]
        i += 1
        if c < 0x80:
            pending += data[i:i + c + 1]
            i += c + 1
        elif c < 0xC0:
            pending += tokens[(c - 0x80) % len(tokens)]
        elif pending:
            writes.append(bytes(pending))
            pending.clear()
    if pending:
        writes.append(bytes(pending))
    return writes


def response_wire(data: bytes) -> Optional[tuple[bytes, list[int], str]]:
    """What a response-reader input has the server send: the wire bytes, the lengths of its
    sends (cycled; empty for one send) and the request method. None for inputs the target
    skips (under 3 bytes)."""
    if len(data) < 3:
        return None
    control = data[0]
    method = _METHODS[(control >> 4) & 3]
    cut_count = min(control % 16, len(data) - 3)
    cuts = [1 + b % 64 for b in data[3:3 + cut_count]]
    wire = bytearray(data[3 + cut_count:])
    if (control & 0xC0) == 0xC0:
        at = 0 if not wire else data[1] % (len(wire) + 1)
        base = MAX_HEAD_BYTES if data[2] & 0x80 else MAX_CHUNK_LINE_BYTES
        run = base + (data[2] & 0x7F) - 64
        fill = wire[at] if at < len(wire) else ord("a")
        if fill in (ord("\r"), ord("\n")):
            fill = ord("a")
        wire[at:at] = bytes([fill]) * run
    return bytes(wire), cuts, method


def read_folder(folder: Optional[str], limit: int = 5000) -> list[bytes]:
    """The inputs of a corpus folder (at most `limit`, in name order); [] without one."""
    if not folder or not os.path.isdir(folder):
        return []
    inputs = []
    for name in sorted(os.listdir(folder))[:limit]:
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                inputs.append(f.read())
    return inputs


def own_request_inputs(tokens: list[bytes]) -> list[bytes]:
    """A few request-protocol inputs in the target's encoding, for when no corpus folder is
    there yet: pipelined keep-alive requests, conflicting lengths, a chunked body, a NUL in
    a head, an unread body, a head past the server's bound, all sent in pieces."""

    def raw(text: bytes) -> bytes:
        out = bytearray()
        for i in range(0, len(text), 128):
            piece = text[i:i + 128]
            out += bytes([len(piece) - 1]) + piece
        return bytes(out)

    def tok(*texts: bytes) -> bytes:
        return bytes(0x80 + tokens.index(text) for text in texts)

    send = b"\xc0"
    post, length, crlf = b"POST /u HTTP/1.1\r\n", b"Content-Length: ", b"\r\n"
    return [
        raw(b"GET /index.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n") + send
        + raw(b"GET /index.html HTTP/1.1\r\n\r\n") + send,
        tok(post, length, b"5, 6", b"\r\n\r\n") + send + raw(b"abcdef") + send,
        tok(post, length, b"5", crlf, length, b"19", b"\r\n\r\n") + raw(b"abc") + send,
        tok(post, b"Transfer-Encoding: chunked\r\n", crlf, b"1a;name=value\r\n") + send
        + raw(b"x" * 26 + b"\r\n") + tok(b"0\r\n\r\n") + send,
        raw(b"GET /a\0b HTTP/1.1\r\n\r\n") + send,
        tok(*[b"GET /keep HTTP/1.1\r\n\r\n"] * 6) + send,
        tok(b"POST /keep/noread HTTP/1.1\r\nContent-Length: 19\r\n\r\nGET /x HTTP/1.1\r\n\r\n")
        + send + tok(b"GET /keep HTTP/1.1\r\n\r\n") + send,
        raw(b"GET / HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n") + send,
    ]


def own_response_inputs() -> list[bytes]:
    """A few response-reader inputs in the target's encoding (control byte, two padding
    bytes, cut lengths, wire), for when no corpus folder is there yet."""

    def make(wire: bytes, cuts: bytes = b"", method: int = 0, pad: Optional[tuple[int, int]] = None
             ) -> bytes:
        control = (len(cuts) & 0x0F) | (method << 4) | (0xC0 if pad else 0)
        where, length = pad or (0, 0)
        return bytes([control, where, length]) + cuts + wire

    return [
        make(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", b"\x00\x02\x05"),
        make(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n"
             b"T: 1\r\n\r\n", b"\x03\x01"),
        make(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", b"\x07"),
        make(b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"),
        make(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1", b"", 0, (47, 0x7F)),
        make(b"HTTP/1.1 200 OK\r\nX: ", b"\x3f", 0, (20, 0xC1)),  # a head past 64 KiB
        make(b"HTTP/1.1 200 OK\r\n\r\nthe body ends with the close", b"", 1),
        make(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\n", b"", 3),
    ]
