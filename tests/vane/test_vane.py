"""vane against real peers on loopback, and against curl making the same requests.

Run by CTest inside scripts/testenv (private bus, private network namespace), with
VANE_PROGRAM and NETVANE_PROGRAM naming the built programs:

    scripts/testenv ctest --test-dir build -R vane
"""

from __future__ import annotations

import hashlib
import os
import pty
import select
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

from site_peer import Nginx, Site, free_port  # noqa: E402

VANE = os.environ.get("VANE_PROGRAM", "")
NETVANE = os.environ.get("NETVANE_PROGRAM", "")
CURL = "/usr/bin/curl"


def vane(*args: str, stdin: bytes | None = None, timeout: float = 120,
         **kw) -> subprocess.CompletedProcess:
    return subprocess.run([VANE, *args], input=stdin, capture_output=True, timeout=timeout, **kw)


def curl(*args: str, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run([CURL, "-s", *args], capture_output=True, timeout=timeout)


def engines() -> set[int]:
    """The netvane processes the bus started (pids)."""
    found = set()
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    words = f.read().split(b"\0")
            except OSError:
                continue
            if words and os.path.basename(words[0]) == b"netvane" and b"--embedding" in words:
                found.add(int(pid))
    return found


def wait_gone(pids: set[int], seconds: float = 10) -> set[int]:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        left = pids & engines()
        if not left:
            return left
        time.sleep(0.05)
    return pids & engines()


@pytest.fixture(scope="session", autouse=True)
def registered() -> None:
    if not VANE or not NETVANE:
        pytest.exit("set VANE_PROGRAM and NETVANE_PROGRAM", 2)
    subprocess.run([NETVANE, "-RegServer"], check=True)


@pytest.fixture(scope="session")
def features(registered: None) -> str:
    """The engine object's introspection, to skip what this netvane cannot do yet."""
    import dbus  # python3-dbus, Debian's

    bus = dbus.SessionBus()
    name, path = bus.call_blocking("org.netvane.Linkvane", "/org/netvane/Linkvane",
                                   "org.netvane.ClassFactory1", "CreateInstance", "", ())
    xml = str(bus.call_blocking(name, path, "org.freedesktop.DBus.Introspectable",
                                "Introspect", "", ()))
    bus.call_blocking(name, path, "org.netvane.Object1", "Release", "", ())
    return xml


def needs(features: str, member: str, why: str) -> None:
    if f'name="{member}"' not in features:
        pytest.skip(why)


@pytest.fixture(scope="session")
def www(tmp_path_factory: pytest.TempPathFactory) -> str:
    root = str(tmp_path_factory.mktemp("www"))
    for name, size in (("empty.bin", 0), ("small.txt", 1024), ("one.bin", 1 << 20),
                       ("big.bin", 100 << 20)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(os.urandom(size))
    return root


@pytest.fixture(scope="session")
def nginx(www: str, tmp_path_factory: pytest.TempPathFactory):
    peer = Nginx(www, str(tmp_path_factory.mktemp("nginx")))
    yield peer
    peer.stop()


@pytest.fixture(scope="session")
def pyserver(www: str):
    port = free_port()
    process = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(port), "--bind",
                                "127.0.0.1", "--directory", www],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while curl(f"http://127.0.0.1:{port}/small.txt").returncode != 0:
        assert time.monotonic() < deadline, "http.server did not start"
        time.sleep(0.05)
    yield f"http://127.0.0.1:{port}"
    process.kill()
    process.wait()


@pytest.fixture(scope="session")
def site():
    peer = Site()
    yield peer
    peer.close()


# ---- bodies and heads, byte for byte against curl ----

@pytest.mark.parametrize("name", ["empty.bin", "small.txt", "one.bin", "big.bin"])
def test_bodies_match_curl_from_nginx_to_stdout_and_to_a_file(nginx, www, tmp_path, name):
    url = nginx.url("/" + name)
    with open(os.path.join(www, name), "rb") as f:
        expected = f.read()
    to_stdout = vane("get", url)
    assert to_stdout.returncode == 0, to_stdout.stderr
    assert to_stdout.stdout == curl(url).stdout == expected
    target = tmp_path / "out"
    got = vane("get", "-o", str(target), url)
    assert got.returncode == 0 and got.stderr == b""  # no progress bar without a terminal
    assert target.read_bytes() == expected


def test_heads_with_include_match_curl(pyserver):
    url = pyserver + "/small.txt"
    ours, theirs = vane("get", "-i", url).stdout, curl("-i", url).stdout
    head, _, body = ours.partition(b"\r\n\r\n")
    their_head, _, their_body = theirs.partition(b"\r\n\r\n")
    assert body == their_body and len(body) == 1024
    # The same lines in the same order; only the Date may differ between two requests.
    strip = lambda h: [l for l in h.split(b"\r\n") if not l.lower().startswith(b"date:")]  # noqa
    assert strip(head) == strip(their_head)


def test_request_headers_are_sent_as_given(site):
    got = vane("get", "-H", "X-Probe: one two", "-H", "Accept: text/plain", "-H", "User-Agent:",
               site.url("/echo"))
    assert got.returncode == 0, got.stderr
    lines = got.stdout.split(b"\r\n")
    assert b"X-Probe: one two" in lines and b"Accept: text/plain" in lines
    assert b"Accept: */*" not in lines and not any(l.startswith(b"User-Agent") for l in lines)


# ---- redirects ----

def test_redirects_are_followed_as_curl_follows_them(site):
    url = site.url("/redirect/3")
    assert vane("get", "-L", url).stdout == curl("-L", url).stdout == b"arrived"
    unfollowed = vane("get", url)
    assert unfollowed.returncode == 0 and unfollowed.stdout == b""
    heads = vane("get", "-L", "-i", url).stdout
    assert heads.count(b"HTTP/1.1 302") == 3 and heads.endswith(b"\r\n\r\narrived")
    post = vane("post", "-L", "--data", "x=1", site.url("/see-other"))
    assert post.stdout.startswith(b"GET /echo HTTP/1.1")  # 303 goes on with GET


# ---- exit codes, each failure against curl's ----

@pytest.mark.parametrize("case,args,code,curls", [
    ("connect refused", ["http://127.0.0.1:9/"], 7, 7),
    ("--fail on 404", ["--fail", "/nope"], 22, 22),
    ("body cut short", ["/short"], 18, 18),
    ("chunks cut short", ["/chunked-short"], 18, 18),
    ("reset mid-body", ["/reset"], 18, 56),  # curl tells a reset apart; vane: failed response
    ("--max-time", ["--max-time", "1", "/hold"], 28, 28),
    ("too many redirects", ["-L", "/loop"], 47, 47),
])
def test_exit_codes_match_curl(site, features, case, args, code, curls):
    if case == "chunks cut short":
        # Only the engine sees a chunked body's framing.
        needs(features, "LastError", "this netvane reports a chunked body cut short as whole")
    args = [site.url(a) if a.startswith("/") else a for a in args]
    got = vane("get", *args)
    assert got.returncode == code, (case, got.stderr)
    assert curl(*args).returncode == curls, case
    message = got.stderr.decode()
    assert message.startswith("vane: ") and message.count("\n") == 1, message


def test_cut_short_says_how_much_arrived(site):
    got = vane("get", site.url("/short"))
    assert b"30000 of 100000" in got.stderr
    assert got.stdout == b"x" * 30000  # what arrived is kept


def test_usage_errors_exit_2_and_say_what_to_do():
    for args in (["get"], ["get", "ftp://x/"], ["get", "-H", "bad", "http://x/"], ["frob"],
                 ["post", "http://127.0.0.1/"]):
        got = vane(*args)
        assert got.returncode == 2, args
        assert got.stderr.count(b"\n") == 1 and (b"--help" in got.stderr), got.stderr


def test_every_command_has_help():
    for command in ("get", "post", "serve", "cookie", "group", "mail", "md5", "base64",
                    "addresses", "version"):
        got = vane(command, "--help")
        assert got.returncode == 0 and b"usage: vane " + command.encode() in got.stdout
        assert b"xample" in got.stdout or command == "addresses"


def test_an_unregistered_netvane_is_named_with_its_mend(tmp_path, pyserver):
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"))
    # The bus reads service files from where it was started: unregistering is the way.
    subprocess.run([NETVANE, "-UnregServer"], check=True)
    try:
        got = vane("get", pyserver + "/small.txt", env=env)
    finally:
        subprocess.run([NETVANE, "-RegServer"], check=True)
    assert got.returncode == 4
    assert got.stderr == b"vane: netvane is not registered: run netvane -RegServer\n"


# ---- pipes, full disks, signals ----

def test_a_reader_that_closes_early_ends_vane_at_once_without_a_message(nginx):
    shell = subprocess.run(["bash", "-c", f"'{VANE}' get {nginx.url('/big.bin')} | head -c 10 | wc -c;"
                            " echo ${PIPESTATUS[0]}"], capture_output=True, timeout=60)
    count, status = shell.stdout.split()
    assert count == b"10" and shell.stderr == b""
    assert int(status) == 128 + signal.SIGPIPE


def test_dev_full_fails_with_a_clear_message(nginx):
    with open("/dev/full", "wb") as full:
        got = subprocess.run([VANE, "get", nginx.url("/one.bin")], stdout=full,
                             stderr=subprocess.PIPE, timeout=60)
    assert got.returncode == 23
    assert got.stderr == b"vane: cannot write the body to standard output: No space left on device\n"


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_mid_download_leaves_no_engine_behind(site, tmp_path, sig):
    before = engines()
    process = subprocess.Popen([VANE, "get", "-o", str(tmp_path / "t"), site.url("/trickle")],
                               stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while not (tmp_path / "t").exists() or (tmp_path / "t").stat().st_size < 5000:
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.05)
    ours = engines() - before
    assert ours
    process.send_signal(sig)
    assert process.wait(10) == -sig
    assert wait_gone(ours, 5) == set()


# ---- the progress bar ----

def run_on_terminal(args: list[str]) -> tuple[int, bytes]:
    """Runs vane with standard error on a pseudo-terminal; its status and what it drew."""
    leader, follower = pty.openpty()
    process = subprocess.Popen([VANE, *args], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    drawn = b""
    while True:
        ready, _, _ = select.select([leader], [], [], 60)
        try:
            chunk = os.read(leader, 65536) if ready else b""
        except OSError:
            chunk = b""
        if not chunk:
            break
        drawn += chunk
    os.close(leader)
    return process.wait(30), drawn


def test_progress_bar_on_a_terminal_only(nginx, tmp_path):
    status, drawn = run_on_terminal(["get", "-o", str(tmp_path / "p"), nginx.url("/big.bin")])
    assert status == 0
    assert b"100%" in drawn and b"104.9 MB" in drawn and b"/s" in drawn and drawn.endswith(b"\n")
    status, drawn = run_on_terminal(["get", "-s", "-o", str(tmp_path / "q"),
                                     nginx.url("/big.bin")])
    assert status == 0 and drawn == b""
    status, drawn = run_on_terminal(["get", nginx.url("/small.txt")])  # to stdout: no bar
    assert drawn == b""


# ---- post ----

@pytest.mark.parametrize("source", ["file", "stdin-pipe", "text"])
def test_post_bodies_arrive_whole(site, tmp_path, source):
    data = os.urandom(3 << 20) if source != "text" else b"name=vane&x=%20"
    path = tmp_path / "body"
    path.write_bytes(data)
    url = site.url("/upload")
    if source == "file":
        got = vane("post", "--data-binary", f"@{path}", url)
        theirs = curl("--data-binary", f"@{path}", url).stdout
    elif source == "stdin-pipe":
        got = vane("post", "--data-binary", "@-", url, stdin=data)
        theirs = subprocess.run([CURL, "-s", "--data-binary", "@-", url], input=data,
                                capture_output=True).stdout
    else:
        got = vane("post", "--data", data.decode(), url)
        theirs = curl("--data", data.decode(), url).stdout
    assert got.returncode == 0, got.stderr
    assert got.stdout == theirs == f"{len(data)} {hashlib.md5(data).hexdigest()}".encode()


# ---- engine features that land later ----

def test_https_is_never_sent_in_the_clear(site, features):
    if 'interface name="org.netvane.Secure1"' in features:
        pytest.skip("this netvane speaks TLS: the TLS tests cover https")
    before = len(site.requests)
    got = vane("get", "https://127.0.0.1:%d/echo" % site.port)
    assert got.returncode == 7 and b"does not speak TLS" in got.stderr
    assert len(site.requests) == before  # nothing reached the site


def test_the_engines_reason_reaches_standard_error(site, features):
    needs(features, "LastError", "this netvane cannot say why a request failed yet")
    got = vane("get", site.url("/reset"))
    assert got.returncode == 18 and b"this netvane does not say why" not in got.stderr


# ---- the small commands ----

def test_md5_base64_and_addresses(www):
    path = os.path.join(www, "one.bin")
    ours = vane("md5", path).stdout
    assert ours == subprocess.run(["md5sum", path], capture_output=True).stdout
    data = os.urandom(100000)
    encoded = vane("base64", stdin=data).stdout
    assert encoded == subprocess.run(["base64", "-w0"], input=data, capture_output=True).stdout + b"\n"
    assert vane("base64", "-d", stdin=encoded).stdout == data
    assert b"127.0.0.1" in vane("addresses").stdout.split(b"\n")
    version = vane("version").stdout.split(b"\n")
    assert version[0] == b"vane 1.0.0" and version[1] == b"netvane 1.0.0"


def test_cookies_pass_between_vane_processes():
    value = os.urandom(5000)
    holder = subprocess.Popen([VANE, "cookie", "set", "VANE_TEST", "-", "--hold"],
                              stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    holder.stdin.write(value)
    holder.stdin.close()
    assert holder.stderr.readline().startswith(b"vane: holding")
    assert vane("cookie", "get", "VANE_TEST").stdout == value
    holder.send_signal(signal.SIGINT)
    assert holder.wait(10) == -signal.SIGINT
    assert vane("cookie", "get", "NEVER_WRITTEN_BY_ANYONE").stdout == b"\0"


def test_group_messages_carry_their_sender():
    port = str(free_port())
    listener = subprocess.Popen([VANE, "group", "listen", "234.5.6.7", port],
                                stdout=subprocess.PIPE)
    try:
        line = b""
        deadline = time.monotonic() + 30
        while not line and time.monotonic() < deadline:
            assert vane("group", "send", "234.5.6.7", port, "hello, group").returncode == 0
            ready, _, _ = select.select([listener.stdout], [], [], 2)
            if ready:
                line = listener.stdout.readline()
        assert line.startswith(b"127.0.0.1:") and line.endswith(b" hello, group\n")
    finally:
        listener.send_signal(signal.SIGINT)
        assert listener.wait(10) == -signal.SIGINT


def test_serve_a_folder_to_curl(www):
    port = free_port()
    server = subprocess.Popen([VANE, "serve", www, "--port", str(port)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        assert b"serving" in server.stderr.readline()
        got = curl(f"http://127.0.0.1:{port}/one.bin")
        with open(os.path.join(www, "one.bin"), "rb") as f:
            assert got.stdout == f.read()
        assert curl("-o", "/dev/null", "-w", "%{http_code}",
                    f"http://127.0.0.1:{port}/../etc/passwd").stdout == b"404"
        assert b"connection" in server.stdout.readline()
    finally:
        server.send_signal(signal.SIGINT)
        assert server.wait(10) == -signal.SIGINT


def test_mail_reaches_aiosmtpd(tmp_path):
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    peer = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests", "mail", "smtp_peer.py"),
                             "aiosmtpd", "0", str(inbox)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(peer.stdout.readline().split()[1])
        attachment = tmp_path / "figures.csv"
        attachment.write_bytes(b"a,b\n1,2\n" * 100)
        got = vane("mail", "--server", f"127.0.0.1:{port}", "--from", "me@example.com",
                   "--to", "you@example.com", "--subject", "Figures", "--attach", str(attachment),
                   stdin=b"Hello,\nsee attached.\n")
        assert got.returncode == 0, got.stderr
        text = tmp_path / "text"
        text.write_bytes(b"Hello,\r\nsee attached.\r\n")
        check = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests", "mail", "smtp_peer.py"),
                                "check", str(inbox / "1.eml"), str(text),
                                str(attachment)], capture_output=True, text=True)
        assert check.returncode == 0, check.stdout + check.stderr
        refused = vane("mail", "--server", "127.0.0.1:9", "--from", "me@example.com", "--to",
                       "you@example.com", "--subject", "x", stdin=b"x\n", timeout=120)
        assert refused.returncode == 1 and b"was not sent" in refused.stderr
    finally:
        peer.stdin.close()
        peer.wait(10)
