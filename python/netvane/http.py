"""HTTP as the package composes and reads it: URLs, headers and responses.

The engine carries raw request and response heads; this module writes the request head
for the caller and reads the response head into a :class:`Response` with
case-insensitive :class:`Headers`::

    response = await engine.get("http://127.0.0.1:8080/index.html")
    print(response.status, response.headers["content-type"], len(response.body))
"""

from __future__ import annotations

import base64
import functools
import json as jsonlib
import re
import urllib.parse
from dataclasses import dataclass
from typing import Any, Iterable, Iterator, Mapping, MutableMapping, Optional, Union

from .errors import HTTPStatusError, RequestError

__all__ = ["Headers", "Response", "HeadersLike"]

#: What the ``headers=`` argument of a request takes.
HeadersLike = Union[Mapping[str, str], Iterable[tuple[str, str]], "Headers", None]

# RFC 9110 token characters: method names and field names.
_TOKEN = re.compile(r"^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$")
_STATUS_LINE = re.compile(r"^(HTTP/\d(?:\.\d)?) +(\d{3})(?: +(.*))?$")
_REDIRECTS = {301, 302, 303, 307, 308}
_DEFAULT_PORTS = {"http": 80, "https": 443}


class Headers(MutableMapping[str, str]):
    """HTTP header fields: a mapping whose keys compare without regard to letter case.

    Several fields of one name read as one value joined with ", " (as HTTP allows);
    :meth:`get_list` gives them one by one, in the order they came::

        headers["Content-Type"] == headers["content-type"]
        cookies = response.headers.get_list("set-cookie")
    """

    def __init__(self, fields: HeadersLike = None) -> None:
        self._fields: list[tuple[str, str]] = []
        if fields is None:
            return
        items: Iterable[tuple[str, str]]
        if isinstance(fields, Headers):
            items = fields.multi_items()
        elif isinstance(fields, Mapping):
            items = fields.items()
        else:
            items = fields
        for name, value in items:
            self.add(name, value)

    def add(self, name: str, value: str) -> None:
        """Appends a field, keeping any of the same name: ``headers.add("Accept", "*/*")``."""
        self._fields.append((name, value))

    def get_list(self, name: str) -> list[str]:
        """Every value of the fields named ``name``, in order: ``headers.get_list("set-cookie")``."""
        key = name.lower()
        return [value for field, value in self._fields if field.lower() == key]

    def multi_items(self) -> list[tuple[str, str]]:
        """Every field as (name, value), repeated names included, in order."""
        return list(self._fields)

    def __getitem__(self, name: str) -> str:
        values = self.get_list(name)
        if not values:
            raise KeyError(name)
        return ", ".join(values)

    def __setitem__(self, name: str, value: str) -> None:
        key = name.lower()
        self._fields = [(f, v) for f, v in self._fields if f.lower() != key]
        self._fields.append((name, value))

    def __delitem__(self, name: str) -> None:
        key = name.lower()
        kept = [(f, v) for f, v in self._fields if f.lower() != key]
        if len(kept) == len(self._fields):
            raise KeyError(name)
        self._fields = kept

    def __iter__(self) -> Iterator[str]:
        seen: set[str] = set()
        for name, _ in self._fields:
            if name.lower() not in seen:
                seen.add(name.lower())
                yield name

    def __len__(self) -> int:
        return len({name.lower() for name, _ in self._fields})

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and any(f.lower() == name.lower() for f, _ in self._fields)

    def __repr__(self) -> str:
        return f"Headers({self._fields!r})"


@dataclass
class Response:
    """The answer to an HTTP request.

        response = await engine.get(url)
        response.raise_for_status()
        data = response.json()
    """

    #: The HTTP status code, such as 200 or 404.
    status: int
    #: The reason phrase of the status line ("OK", "Not Found").
    reason: str
    #: The response's header fields (case-insensitive).
    headers: Headers
    #: The body; empty for :meth:`Engine.download`, whose body went into the file.
    body: bytes
    #: The URL that gave this response (the last one, after redirects).
    url: str
    #: The protocol of the status line, such as "HTTP/1.1".
    http_version: str = "HTTP/1.1"
    #: The redirect responses that led here, oldest first.
    history: Optional[list["Response"]] = None

    @property
    def ok(self) -> bool:
        """True for a status below 400: ``if response.ok: ...``."""
        return self.status < 400

    @property
    def is_redirect(self) -> bool:
        """True when the status is a redirect with a ``Location`` to follow."""
        return self.status in _REDIRECTS and "location" in self.headers

    @property
    def encoding(self) -> str:
        """The text encoding named by ``Content-Type`` (``charset=``), else "utf-8"."""
        match = re.search(r"charset=\"?([\w.:-]+)", self.headers.get("content-type", ""), re.I)
        return match.group(1) if match else "utf-8"

    @property
    def text(self) -> str:
        """The body decoded as text (:attr:`encoding`; bytes that do not decode become U+FFFD)."""
        try:
            return self.body.decode(self.encoding, errors="replace")
        except LookupError:
            return self.body.decode("utf-8", errors="replace")

    def json(self) -> Any:
        """The body read as JSON: ``items = response.json()["items"]``."""
        return jsonlib.loads(self.body)

    def raise_for_status(self) -> "Response":
        """Raises :class:`HTTPStatusError` for a 4xx or 5xx status; returns the response."""
        if self.status >= 400:
            raise HTTPStatusError(f"{self.status} {self.reason} from {self.url}", self)
        return self

    def __repr__(self) -> str:
        return f"<Response {self.status} {self.reason} {self.url} ({len(self.body)} bytes)>"


@dataclass(frozen=True)
class Target:
    """Where a request goes: the URL split into what the engine needs (internal)."""

    url: str
    scheme: str
    host: str
    port: int
    target: str  # path and query, quoted, as the request line carries it
    host_header: str
    authorization: Optional[str]

    @property
    def secure(self) -> bool:
        """True for an https URL."""
        return self.scheme == "https"

    @property
    def origin(self) -> tuple[str, str, int]:
        """Scheme, host and port: what decides whether credentials go along."""
        return (self.scheme, self.host.lower(), self.port)


@functools.lru_cache(maxsize=256)  # a program asks the same URLs again and again
def parse_url(url: str) -> Target:
    """Splits an http or https URL; ValueError for anything the engine cannot request."""
    if any(c in url for c in "\r\n\0"):
        raise ValueError(f"a URL may not hold a line break or NUL: {url!r}")
    parts = urllib.parse.urlsplit(url.strip())
    scheme = parts.scheme.lower()
    if scheme not in _DEFAULT_PORTS:
        raise ValueError(f"only http:// and https:// URLs can be requested: {url!r}")
    host = parts.hostname or ""
    if not host:
        raise ValueError(f"the URL names no host: {url!r}")
    if ":" in host:
        raise ValueError(f"the engine speaks IPv4 and host names, not IPv6 literals: {url!r}")
    try:
        port = parts.port or _DEFAULT_PORTS[scheme]
    except ValueError as error:
        raise ValueError(f"the URL's port is not a number from 1 to 65535: {url!r}") from error
    path = urllib.parse.quote(parts.path or "/", safe="/%:@!$&'()*+,;=-._~")
    query = urllib.parse.quote(parts.query, safe="/%:@!$&'()*+,;=-._~?")
    target = path + ("?" + query if query else "")
    host_header = host if port == _DEFAULT_PORTS[scheme] else f"{host}:{port}"
    authorization = None
    if parts.username is not None:
        user = urllib.parse.unquote(parts.username)
        password = urllib.parse.unquote(parts.password or "")
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        authorization = f"Basic {token}"
    clean = urllib.parse.urlunsplit((scheme, host_header, path, query, ""))
    return Target(clean, scheme, host, port, target, host_header, authorization)


def check_method(method: str) -> str:
    """The method in upper case; ValueError when it is not an HTTP token."""
    if not _TOKEN.match(method):
        raise ValueError(f"not an HTTP method: {method!r}")
    return method.upper()


def compose_head(method: str, target: Target, headers: Headers, body_length: Optional[int],
                 keep_alive: bool) -> bytes:
    """The request line and header lines, without the blank line (the engine adds it).

    Field names and values are checked: a line break or NUL in either would let a caller's
    value start a field, or a request, of its own.
    """
    fields = Headers([("Host", target.host_header), ("User-Agent", "netvane-python"),
                      ("Accept", "*/*")])
    if target.authorization:
        fields["Authorization"] = target.authorization
    for name, value in headers.multi_items():
        if not _TOKEN.match(name):
            raise ValueError(f"not a header field name: {name!r}")
        if any(c in value for c in "\r\n\0"):
            raise ValueError(f"a header value may not hold a line break or NUL: {name}")
    for name in list(headers):
        if name in fields:
            del fields[name]
    for name, value in headers.multi_items():
        fields.add(name, value)
    if body_length is not None:
        fields["Content-Length"] = str(body_length)
    if not keep_alive and "connection" not in fields:
        fields["Connection"] = "close"
    lines = [f"{method} {target.target} HTTP/1.1"]
    lines.extend(f"{name}: {value}" for name, value in fields.multi_items())
    return "\r\n".join(lines).encode("latin-1", errors="strict")


def parse_head(text: str, url: str) -> tuple[str, int, str, Headers]:
    """Reads a response head: (protocol, status, reason, headers).

    RequestError when there is no status line (a server that closed without answering).
    """
    lines = text.split("\r\n")
    match = _STATUS_LINE.match(lines[0])
    if not match:
        reason = "the server closed the connection without an answer" if not text else (
            f"the server's answer has no HTTP status line: {lines[0][:80]!r}")
        raise RequestError(f"{reason} ({url})", url)
    headers = Headers()
    fields = headers._fields
    for line in lines[1:]:
        if line[:1] in (" ", "\t") and fields:
            # An obsolete folded line continues the field before it.
            name, value = fields[-1]
            fields[-1] = (name, value + " " + line.strip())
            continue
        name, sep, value = line.partition(":")
        if sep:
            name = name.strip()
            if name:
                fields.append((name, value.strip()))
    return match.group(1), int(match.group(2)), match.group(3) or "", headers


def redirect_target(response: Response, method: str) -> tuple[str, str, bool]:
    """Where a redirect leads: (url, method, whether the body goes along).

    303, and 301 and 302 after a POST, continue as GET without a body (as browsers do);
    307 and 308 repeat the method with its body.
    """
    location = response.headers["location"]
    url = urllib.parse.urljoin(response.url, location)
    if response.status == 303 and method != "HEAD":
        return url, "GET", False
    if response.status in (301, 302) and method == "POST":
        return url, "GET", False
    return url, method, response.status in (307, 308)


def form_body(data: Mapping[str, Any]) -> bytes:
    """A form's fields, URL-encoded for ``application/x-www-form-urlencoded``."""
    return urllib.parse.urlencode({k: str(v) for k, v in data.items()}).encode()
