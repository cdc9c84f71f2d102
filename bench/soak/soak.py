#!/usr/bin/python3
"""Ten minutes of everything at once against Netvane engines, checked as it goes.

    scripts/testenv bench/soak/soak.py [--seconds 600] [--build build]
        [--request-corpus DIR] [--response-corpus DIR] [--patience F] [--keep]

All at once, on loopback inside the test environment's network namespace: downloads and
uploads of 1 to 200 MB (into and from descriptors, and through ReadData/WriteData) against
nginx and Servlet.cHttp in an engine, each checked byte for byte; wrk kept-alive and with
"Connection: close" against Servlet.cHttp; hostile peers on the web server and the request
fuzz corpus, while a probe checks that well-behaved clients are served; hostile servers
and the response fuzz corpus for the HTTP client; a multicast chat between two engines;
four processes sharing cookies; mail to aiosmtpd; engines created and released in a loop.

It samples the resident memory, threads and descriptors of every long-lived engine process
and fails (exit status 1, every problem on its own line) on a wrong byte, a lost mail or
message, growth after the warm-up (see sampling.py), an engine process left running after
its release, or a sanitizer report in any engine's stderr. Exit status 2: it could not
start (not inside scripts/testenv, no netvane in the build folder).
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
from typing import Any, Awaitable, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, HERE)

import netvane  # noqa: E402

import corpus  # noqa: E402
import environment  # noqa: E402
import hostile  # noqa: E402
import sampling  # noqa: E402
import workloads  # noqa: E402

MIB = environment.MIB
#: The files transferred, in MiB (with a few odd bytes, so no size is round).
FILE_MIB = [1, 3, 8, 20, 50, 120, 200]
ATTACHMENT_BYTES = [1000, 40_000, 300_000, 1_000_000]
SANITIZER_REPORT = re.compile(
    r"ERROR: (AddressSanitizer|LeakSanitizer|MemorySanitizer)|WARNING: ThreadSanitizer|"
    r"ThreadSanitizer:|runtime error:|SUMMARY: \w+Sanitizer")
COOKIE_WORKERS = 4
CHURN_LANES = 3  # activations take turns; the rest of each engine's life overlaps


class Soak:
    """What every workload shares: the clock, the peers and engines, counts, failures."""

    def __init__(self, args: argparse.Namespace, work: str) -> None:
        self.seconds = float(args.seconds)
        self.patience = args.patience
        self.judge_memory = args.judge_memory
        self.churn_target = args.engines
        self.work = work
        self.counts: collections.Counter[str] = collections.Counter()
        self.failures: list[str] = []
        self.stop = asyncio.Event()
        self.creation = asyncio.Lock()  # one engine activation at a time (see run_churn)
        self.exits: list[tuple[int, Optional[int], float]] = []
        self.long_lived_pids: set[int] = set()
        self.t0 = 0.0
        self.files: dict[str, tuple[int, str]] = {}
        self.attachments: dict[str, bytes] = {}
        # Set up by main():
        self.bus: Any = None
        self.nginx: Any = None
        self.smtp: Any = None
        self.chttp_port = 0
        self.fd_engine: Any = None
        self.stream_engine: Any = None
        self.uploader: Any = None
        self.mail: Any = None

    def elapsed(self) -> float:
        return time.monotonic() - self.t0 if self.t0 else 0.0

    def running(self) -> bool:
        return not self.stop.is_set()

    async def pause(self, seconds: float) -> bool:
        """Waits `seconds`; False (at once) when the run ends meanwhile."""
        try:
            await asyncio.wait_for(self.stop.wait(), seconds)
            return False
        except asyncio.TimeoutError:
            return self.running()

    def fail(self, what: str) -> None:
        line = f"[{self.elapsed():6.1f} s] {what}"
        self.failures.append(line)
        print("FAILURE " + line, flush=True)


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="example: scripts/testenv bench/soak/soak.py --seconds 600 --build build-bench")
    parser.add_argument("--seconds", type=float, default=600, help="length of the load")
    parser.add_argument("--build", default="build",
                        help="the build folder whose app/netvane is tested (default build)")
    parser.add_argument("--request-corpus",
                        default=os.path.join(ROOT, "fuzz", "corpus", "request_protocol_fuzz"),
                        help="inputs of fuzz/request_protocol_fuzz (default: fuzz/corpus/...;"
                             " a few of the soak's own when the folder is missing)")
    parser.add_argument("--response-corpus",
                        default=os.path.join(ROOT, "fuzz", "corpus", "response_reader_fuzz"),
                        help="inputs of fuzz/response_reader_fuzz (likewise)")
    parser.add_argument("--max-mib", type=int, default=200,
                        help="largest file transferred, in MiB (default 200)")
    parser.add_argument("--engines", type=int, default=None,
                        help="engines to create and release over the run (default 1000 per "
                             "10 minutes, pro rata)")
    parser.add_argument("--patience", type=float, default=None,
                        help="factor on every time bound (default 1; 3 for an AddressSanitizer"
                             " build, 6 for a ThreadSanitizer one, from the build's type)")
    parser.add_argument("--sample-every", type=float, default=None,
                        help="seconds between samples (default 2, 5 for runs of 5 minutes and "
                             "more)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--curves", default=None,
                        help="also write every sample to this CSV file")
    args = parser.parse_args()
    if args.engines is None:
        args.engines = math.ceil(args.seconds * 1000 / 600 * 1.05)
    if args.sample_every is None:
        args.sample_every = 5.0 if args.seconds >= 300 else 2.0
    return args


def build_flavour(build: str) -> str:
    """The build's type from its CMake cache, for the default patience."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip().lower()
    except OSError:
        pass
    return ""


async def guard(soak: Soak, name: str, work: Awaitable[Any]) -> None:
    """Runs one workload; an exception it did not expect is a failure of the soak."""
    try:
        await work
    except asyncio.CancelledError:
        raise
    except Exception as error:  # noqa: BLE001 - every escape is reported
        soak.fail(f"{name} stopped: {type(error).__name__}: {error}\n"
                  + "".join(traceback.format_exception(error)[-4:]))


async def sampler(soak: Soak, curves: list[sampling.Curve], every: float) -> None:
    ended: set[str] = set()
    next_report = 60.0
    while soak.running():
        t = soak.elapsed()
        for curve in curves:
            taken = sampling.sample(curve.pid, t)
            if taken is None or not sampling.is_running(curve.pid, curve.started):
                if curve.name not in ended:
                    ended.add(curve.name)
                    soak.fail(f"the process of the long-lived engine {curve.name} "
                              f"(pid {curve.pid}) has ended")
                continue
            curve.samples.append(taken)
        if t >= next_report:
            next_report += 60
            print(f"[{t:6.1f} s] " + ", ".join(f"{k} {v}" for k, v in sorted(soak.counts.items())
                                               if not k.startswith("hostile")), flush=True)
        await soak.pause(every)


async def start_cookie_workers(soak: Soak, seconds: float
                               ) -> list[tuple[asyncio.subprocess.Process, int]]:
    workers = []
    for index in range(COOKIE_WORKERS):
        process = await asyncio.create_subprocess_exec(
            sys.executable, os.path.join(HERE, "cookie_worker.py"), str(index), str(seconds),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        assert process.stdout is not None
        line = (await asyncio.wait_for(process.stdout.readline(), 60)).decode()
        if not line.startswith("engine "):
            raise RuntimeError(f"cookie process {index} did not start: {line!r}")
        workers.append((process, int(line.split()[1])))
    return workers


async def finish_cookie_workers(soak: Soak,
                                workers: list[tuple[asyncio.subprocess.Process, int]]) -> None:
    import json

    for index, (process, _) in enumerate(workers):
        assert process.stdin is not None and process.stdout is not None
        process.stdin.close()
        try:
            out = await asyncio.wait_for(process.stdout.read(), 60 * soak.patience)
            await process.wait()
            result = json.loads(out.decode().strip().splitlines()[-1])
        except (asyncio.TimeoutError, ValueError, IndexError) as error:
            soak.fail(f"cookie process {index} gave no result ({type(error).__name__})")
            process.kill()
            continue
        for name, count in result["counts"].items():
            soak.counts[f"cookie {name}"] += count
        for problem in result["problems"]:
            soak.fail(f"cookies: {problem}")


async def wait_gone(soak: Soak, pids: dict[str, tuple[int, Optional[int]]]) -> None:
    loop = asyncio.get_running_loop()
    give_up = loop.time() + 30 * soak.patience
    while loop.time() < give_up and any(sampling.is_running(*p) for p in pids.values()):
        await asyncio.sleep(0.2)
    for name, (pid, started) in pids.items():
        if sampling.is_running(pid, started):
            soak.fail(f"the process of {name} (pid {pid}) still runs 30 s after its release")


def sanitizer_reports(path: str) -> tuple[list[str], list[str]]:
    """The lines of the engines' stderr that report a sanitizer finding, and the other
    lines (the bus daemon's own notices aside)."""
    reports, others = [], []
    with open(path, errors="replace") as log:
        for line in log:
            line = line.rstrip("\n")
            if SANITIZER_REPORT.search(line):
                reports.append(line)
            elif line and not line.startswith("dbus-daemon["):
                others.append(line)
    return reports, others


async def run(args: argparse.Namespace) -> int:
    build = os.path.abspath(args.build)
    program = os.path.join(build, "app", "netvane")
    if not os.environ.get("NETVANE_IN_NETNS"):
        print("soak: run me through scripts/testenv (a private network namespace and bus), "
              "e.g. scripts/testenv bench/soak/soak.py --seconds 60", file=sys.stderr)
        return 2
    if not os.access(program, os.X_OK):
        print(f"soak: no netvane program at {program} (build it, or give --build)",
              file=sys.stderr)
        return 2
    flavour = build_flavour(build) + " " + os.path.basename(build).lower()
    # A sanitizer's allocator keeps freed memory in quarantine and shadows every byte:
    # resident memory then says nothing about the engine's own, and is shown, not judged.
    args.judge_memory = "tsan" not in flavour and "asan" not in flavour
    if args.patience is None:
        args.patience = 6.0 if "tsan" in flavour else 3.0 if "asan" in flavour else 1.0
    work = tempfile.mkdtemp(prefix="netvane-soak.", dir=os.environ.get("NETVANE_TEST_TMP"))
    soak = Soak(args, work)
    print(f"soak: {args.seconds:g} s against {program} (patience x{args.patience:g}), "
          f"work folder {work}", flush=True)
    stack: list[Any] = []  # what to stop at the end, last first
    engines: dict[str, Any] = {}
    status = 1
    try:
        status = await _run(soak, args, program, stack, engines)
    except (OSError, RuntimeError, subprocess.SubprocessError, netvane.NetvaneError) as error:
        if soak.t0:
            raise
        print(f"soak: could not set up: {type(error).__name__}: {error}", file=sys.stderr)
        status = 2
    finally:
        for name, engine in reversed(list(engines.items())):
            try:
                await asyncio.wait_for(engine.close(), 30)
            except Exception:  # noqa: BLE001 - closing what is left, whatever state it is in
                pass
        for item in reversed(stack):
            try:
                result = item()
                if asyncio.iscoroutine(result):
                    await result
            except Exception:  # noqa: BLE001
                pass
        if args.keep:
            print(f"soak: kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return status


async def _run(soak: Soak, args: argparse.Namespace, program: str, stack: list[Any],
               engines: dict[str, Any]) -> int:
    bus = soak.bus = environment.PrivateBus(os.path.join(soak.work, "bus"), program)
    stack.append(bus.stop)
    os.makedirs(os.path.join(soak.work, "downloads"))
    os.makedirs(os.path.join(soak.work, "attachments"))
    sizes = {f"file{m}.bin": m * MIB + 4321 * (i + 1)
             for i, m in enumerate(FILE_MIB) if m <= args.max_mib}
    soak.files = await asyncio.to_thread(environment.make_files, bus.www, sizes, 27)
    index = b"<html><body>" + b"netvane soak " * 150 + b"</body></html>\n"
    with open(os.path.join(bus.www, "index.html"), "wb") as f:
        f.write(index)
    for size in ATTACHMENT_BYTES:
        name = f"attachment-{size}.bin"
        data = os.urandom(size)
        with open(os.path.join(soak.work, "attachments", name), "wb") as f:
            f.write(data)
        soak.attachments[name] = data

    soak.nginx = environment.Nginx(bus.www, os.path.join(soak.work, "nginx"))
    stack.append(soak.nginx.stop)
    soak.smtp = environment.MailSink()
    stack.append(soak.smtp.stop)
    peer = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "http", "http_peer.py")],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    stack.append(peer.kill)
    assert peer.stdout is not None
    peer_port = int(peer.stdout.readline())

    tokens = corpus.request_tokens(os.path.join(ROOT, "fuzz", "request_protocol_fuzz.cpp"))
    requests_in = corpus.read_folder(args.request_corpus)
    responses_in = corpus.read_folder(args.response_corpus)
    print(f"soak: request corpus {len(requests_in)} inputs"
          f"{'' if requests_in else ' (none found: the soak own few)'}, response corpus "
          f"{len(responses_in)}{'' if responses_in else ' (likewise)'}", flush=True)
    requests_in = requests_in or corpus.own_request_inputs(tokens)
    responses_in = responses_in or corpus.own_response_inputs()
    corpus_server = hostile.CorpusServer(responses_in)
    await corpus_server.start()
    stack.append(corpus_server.stop)

    # The long-lived engines, one activation at a time.
    server = engines["server"] = await netvane.Engine().open()
    soak.chttp_port = environment.free_port()
    await server.serve(soak.chttp_port, "Servlet.cHttp")
    soak.fd_engine = engines["descriptors"] = await netvane.Engine().open()
    soak.stream_engine = engines["stream"] = await netvane.Engine().open()
    soak.uploader = engines["writedata"] = await workloads.StreamUploader().open()
    client = engines["hostile-cli"] = await netvane.Engine().open()
    chat = {b"A": await netvane.Engine().open(), b"B": await netvane.Engine().open()}
    engines["chat-A"], engines["chat-B"] = chat[b"A"], chat[b"B"]
    soak.mail = engines["mail"] = await netvane.Mail().open()
    pids = {name: await engine._engine_pid() for name, engine in engines.items()}
    # They work until their stdin closes (after the load); the time is only a backstop.
    cookie_workers = await start_cookie_workers(soak, soak.seconds + 3600)

    def kill_cookie_workers() -> None:
        for process, _ in cookie_workers:
            if process.returncode is None:
                process.kill()

    stack.append(kill_cookie_workers)
    for i, (_, pid) in enumerate(cookie_workers):
        pids[f"cookies-{i}"] = pid
    if len(set(pids.values())) != len(pids):
        soak.fail(f"two long-lived engines share a process: {pids}")
    soak.long_lived_pids = set(pids.values())
    curves = [sampling.Curve(name, pid, sampling.start_time(pid)) for name, pid in pids.items()]

    soak.t0 = time.monotonic()
    asyncio.get_running_loop().call_later(soak.seconds, soak.stop.set)
    biggest = max(soak.files, key=lambda n: soak.files[n][0])
    attack = hostile.ServerAttack(soak, soak.chttp_port, biggest)
    jobs = {
        "transfers 1": workloads.run_transfers(soak, 1),
        "transfers 2": workloads.run_transfers(soak, 2),
        "wrk": workloads.run_wrk(soak),
        "hostile peers": attack.run(),
        "request corpus 1": hostile.run_request_corpus(soak, soak.chttp_port, requests_in,
                                                       tokens, 0),
        "request corpus 2": hostile.run_request_corpus(soak, soak.chttp_port, requests_in,
                                                       tokens, 1),
        "probe": hostile.run_probe(soak, soak.chttp_port, index),
        "hostile servers": hostile.run_peer_cases(soak, client, peer_port),
        "response corpus": hostile.run_response_corpus(soak, client, corpus_server),
        "chat": workloads.run_chat(soak, chat, environment.free_port()),
        "mail": workloads.run_mail(soak),
        **{f"churn {lane}": workloads.run_churn(soak, CHURN_LANES)
           for lane in range(1, CHURN_LANES + 1)},
        "exits": workloads.watch_exits(soak),
        "sampler": sampler(soak, curves, args.sample_every),
    }
    tasks = {asyncio.ensure_future(guard(soak, name, job)): name for name, job in jobs.items()}
    await soak.stop.wait()
    drain = 300 * soak.patience
    print(f"[{soak.elapsed():6.1f} s] the load ends; waiting for what is under way "
          f"(at most {drain:.0f} s)", flush=True)
    done, pending = await asyncio.wait(tasks, timeout=drain)
    for task in pending:
        soak.fail(f"{tasks[task]} did not finish within {drain:.0f} s after the end")
        task.cancel()
    await finish_cookie_workers(soak, cookie_workers)

    # Quiet: parked select threads leave after 10 s, kept-alive connections after 5 s.
    await asyncio.sleep(13)
    for curve in curves:
        curve.quiet = sampling.sample(curve.pid, soak.elapsed())
    for curve in curves:
        for problem in curve.check(soak.seconds, soak.judge_memory):
            soak.fail(problem)

    for name, engine in list(engines.items()):
        await engine.close()
        del engines[name]
    await wait_gone(soak, {c.name: (c.pid, c.started) for c in curves})
    for process, _ in cookie_workers:
        await process.wait()

    bus.stop()
    reports, others = sanitizer_reports(bus.engine_log)
    for line in reports[:40]:
        soak.fail(f"sanitizer: {line}")
    report(soak, curves, others)
    if args.curves:
        with open(args.curves, "w") as out:
            out.write("engine,pid,seconds,rss_kib,threads,fds\n")
            for curve in curves:
                for s in curve.samples + ([curve.quiet] if curve.quiet else []):
                    out.write(f"{curve.name},{curve.pid},{s.t:.1f},{s.rss},{s.threads},"
                              f"{s.fds}\n")
    return 1 if soak.failures else 0


def report(soak: Soak, curves: list[sampling.Curve], others: list[str]) -> None:
    print("\nCurves (resident MiB, threads, descriptors): the first sample, the lower "
          "quartiles after the warm-up (warm) and of the last stretch (end), the sample after "
          "the load settled, and samples between:")
    for curve in curves:
        print("\n".join(curve.rows(soak.seconds)))
    print("\nCounts:")
    for name, count in sorted(soak.counts.items()):
        shown = f"{count / MIB:.0f} MiB" if name == "transfer bytes" else str(count)
        print(f"  {name:<48} {shown}")
    if others:
        print(f"\nThe engines wrote {len(others)} other lines to stderr; the first:")
        for line in others[:10]:
            print("  " + line)
    if soak.failures:
        print(f"\nsoak: FAILED, {len(soak.failures)} problems:")
        for line in soak.failures:
            print("  " + line)
    else:
        print("\nsoak: passed")


def main() -> None:
    args = parse_arguments()
    sys.exit(asyncio.run(run(args)))


if __name__ == "__main__":
    main()
