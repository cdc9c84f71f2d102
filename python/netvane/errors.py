"""The exceptions of the netvane package.

Every exception the package raises on purpose derives from :class:`NetvaneError`, and each
message says what went wrong and how to mend it::

    try:
        async with netvane.Engine() as engine:
            ...
    except netvane.EngineNotRegisteredError as error:
        print(error)   # ... run `netvane -RegServer` ...
"""

from __future__ import annotations

import builtins
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from .http import Response

__all__ = [
    "NetvaneError",
    "BusNotRunningError",
    "EngineNotRegisteredError",
    "EngineGoneError",
    "EngineCallError",
    "RequestError",
    "TimeoutError",
    "TooManyRedirects",
    "HTTPStatusError",
    "ServeError",
    "GroupError",
    "MailError",
]


class NetvaneError(Exception):
    """The base of every error the netvane package raises.

        except netvane.NetvaneError as error: print(error)
    """


class BusNotRunningError(NetvaneError):
    """There is no session D-Bus to reach the engine through (or it went away).

    Netvane's engines are started by the desktop session's bus. Outside a desktop session
    start one for your program: ``dbus-run-session -- python3 program.py``.
    """


class EngineNotRegisteredError(NetvaneError):
    """The session bus does not know how to start netvane for this user.

    Register it once: ``netvane -RegServer`` (or ``scripts/demo`` in a source tree), or
    put an installation's ``share`` folder on the session bus's ``XDG_DATA_DIRS``.
    """


class EngineGoneError(NetvaneError):
    """The netvane process serving this engine (or mail object) has ended.

    It crashed or was killed; what was in flight is lost. Create a new
    :class:`netvane.Engine` (or :class:`netvane.Mail`) to go on.
    """


class EngineCallError(NetvaneError):
    """The engine answered a call with a D-Bus error (a locked shared cookie, for one).

    :attr:`name` is the D-Bus error name, the message is the engine's own text.
    """

    def __init__(self, message: str, name: str = "") -> None:
        super().__init__(message)
        #: The D-Bus error name, such as ``org.freedesktop.DBus.Error.Failed``.
        self.name = name


class RequestError(NetvaneError):
    """An HTTP request failed: the site was not reached, or the response was cut short.

    The message carries the engine's reason where the engine can say it; :attr:`url` is
    the URL of the request that failed.
    """

    def __init__(self, message: str, url: str = "") -> None:
        super().__init__(message)
        #: The URL whose request failed.
        self.url = url


class TimeoutError(RequestError, builtins.TimeoutError):  # noqa: A001 - httpx does the same
    """An HTTP request did not finish within its ``timeout``.

    It is also a built-in :class:`TimeoutError`, so ``except TimeoutError`` catches it.
    """


class TooManyRedirects(RequestError):
    """A request was redirected more often than ``max_redirects`` (10) allows."""


class HTTPStatusError(RequestError):
    """The server answered with an error status (4xx or 5xx) where success was needed.

    Raised by :meth:`Response.raise_for_status` and by :meth:`Engine.download`;
    :attr:`response` is the answer (for a download, with the error page as its body).
    """

    def __init__(self, message: str, response: "Response") -> None:
        super().__init__(message, response.url)
        #: The response with the error status.
        self.response = response


class ServeError(NetvaneError):
    """The engine could not start its web server (port taken, or already serving)."""


class GroupError(NetvaneError):
    """The engine could not join a multicast group (or already has one)."""


class MailError(NetvaneError):
    """A mail was not delivered: the server refused it or could not be reached.

    :attr:`mail_id` is the number the mail was sent under.
    """

    def __init__(self, message: str, mail_id: Optional[int] = None) -> None:
        super().__init__(message)
        #: The mail's number (``Mail.send`` picks one when you give none).
        self.mail_id = mail_id
