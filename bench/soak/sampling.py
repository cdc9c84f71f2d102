"""Resident memory, threads and descriptors of engine processes, from /proc, and the
flatness rule the soak holds them to.

Under load a sample lands in or between transfers: an engine reading a body through
ReadData holds up to 16 MiB queued and an 8 MiB reply for a moment, a connection a thread
and a few descriptors, so single samples swing widely. What a leak raises is the floor
under those swings. Flat therefore means two things:

- after the warm-up (the first minute, or the first third of a shorter run), the lower
  quartile of the samples of the run's last stretch is at most 10 % above the lower
  quartile of the samples of the stretch just after the warm-up, plus a small absolute
  slack for small values (memory in runs of 5 minutes and more only: a shorter run's
  stretches hold too few samples to see past one large transfer);
- once the load has stopped and the engine has settled, its sample is at most 10 % above
  the higher of its first sample and that early lower quartile, plus the slack: what the
  run took, it gave back.
"""

from __future__ import annotations

import os
import statistics
from dataclasses import dataclass, field
from typing import Optional

GROWTH = 0.10
SHORT_RUN = 300.0
#: Absolute slack per quantity: resident KiB, threads, descriptors.
SLACK = {"rss": 4096, "threads": 3, "fds": 6}
UNITS = {"rss": "MiB", "threads": "", "fds": ""}


@dataclass
class Sample:
    t: float
    rss: int  # KiB
    threads: int
    fds: int


def start_time(pid: int) -> Optional[int]:
    """The process's start time in clock ticks (field 22 of /proc/pid/stat); None when
    there is no such process or it has exited (a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    if fields[0] in ("Z", "X"):
        return None
    return int(fields[19])


def is_running(pid: int, started: Optional[int]) -> bool:
    """Whether the process `pid` that started at `started` still runs (a reused number is
    another process)."""
    now = start_time(pid)
    return now is not None and now == started


def sample(pid: int, t: float) -> Optional[Sample]:
    try:
        rss = threads = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, ValueError):
        return None
    return Sample(t, rss, threads, fds)


@dataclass
class Curve:
    """The samples of one long-lived engine process."""

    name: str
    pid: int
    started: Optional[int]
    samples: list[Sample] = field(default_factory=list)
    quiet: Optional[Sample] = None  # after the load stopped and the engine settled

    def windows(self, duration: float) -> tuple[list[Sample], list[Sample]]:
        """The samples just after the warm-up, and those of the run's last stretch."""
        warm = min(60.0, duration / 3)
        stretch = max(20.0, duration / 6)
        early = [s for s in self.samples if warm <= s.t <= warm + stretch]
        late = [s for s in self.samples if s.t >= duration - stretch]
        return early, late

    def check(self, duration: float, judge_memory: bool = True) -> list[str]:
        early, late = self.windows(duration)
        if len(early) < 3 or len(late) < 3:
            return [f"{self.name}: too few samples to judge ({len(early)} early, "
                    f"{len(late)} late)"]
        problems = []
        for quantity in ("rss", "threads", "fds") if judge_memory else ("threads", "fds"):
            before = floor(early, quantity)
            after = floor(late, quantity)
            bound = before * (1 + GROWTH) + SLACK[quantity]
            # In a run under 5 minutes a stretch holds a handful of samples, which one
            # 200 MB transfer through ReadData (16 MiB queued) can fill: memory is then
            # judged by the settled sample alone.
            if after > bound and (quantity != "rss" or duration >= SHORT_RUN):
                problems.append(
                    f"{self.name} (pid {self.pid}): {quantity} grew from {show(quantity, before)}"
                    f" after the warm-up to {show(quantity, after)} at the end (lower "
                    f"quartiles; allowed {show(quantity, bound)})")
            if self.quiet is None:
                continue
            settled = getattr(self.quiet, quantity)
            bound = max(before, getattr(self.samples[0], quantity)) * (1 + GROWTH) + \
                SLACK[quantity]
            if settled > bound:
                problems.append(
                    f"{self.name} (pid {self.pid}): {quantity} stayed at "
                    f"{show(quantity, settled)} after the load had stopped (allowed "
                    f"{show(quantity, bound)})")
        if any(" rss " in problem for problem in problems):
            problems.append(f"{self.name} (pid {self.pid}): resident MiB by kind: "
                            f"{where(self.pid)}")
        return problems

    def rows(self, duration: float, points: int = 8) -> list[str]:
        """The curve of each quantity: start, after the warm-up (median), evenly spaced
        points, the end (median) and the quiet sample."""
        if not self.samples:
            return [f"{self.name}: no samples"]
        early, late = self.windows(duration)
        out = []
        for quantity in ("rss", "threads", "fds"):
            values = [getattr(s, quantity) for s in self.samples]
            step = max(1, len(values) // points)
            middle = " ".join(show(quantity, v) for v in values[step:-1:step][:points])
            warm = floor(early, quantity) if early else None
            end = floor(late, quantity) if late else None
            quiet = show(quantity, getattr(self.quiet, quantity)) if self.quiet else "-"
            out.append(f"  {self.name:<12} {quantity:<7} start {show(quantity, values[0]):>7}"
                       f"  warm {show(quantity, warm):>7}  end {show(quantity, end):>7}"
                       f"  quiet {quiet:>7}   [{middle}]")
        return out


#: glibc reserves each thread heap (arena) at an address aligned to its largest size.
_ARENA_ALIGN = 64 << 20


def where(pid: int) -> str:
    """Where a process's resident memory lies, from /proc/PID/smaps, in MiB: the main heap,
    the thread heaps (glibc arenas), 8 MiB thread stacks, other anonymous memory and
    mapped files. Said with a memory problem, so that a growth names its kind."""
    kinds: dict[str, int] = {}
    kind = ""
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if "-" in head[0] and len(head) >= 5 and not line[0].isupper():
                    start, end = (int(x, 16) for x in head[0].split("-"))
                    path = head[5] if len(head) > 5 else ""
                    if path == "[heap]":
                        kind = "main heap"
                    elif path == "[stack]" or abs(end - start - (8 << 20)) <= 64 << 10:
                        kind = "stacks"
                    elif path.startswith("/"):
                        kind = "files"
                    elif start % _ARENA_ALIGN == 0:
                        kind = "thread heaps"
                    else:
                        kind = "other anonymous"
                elif head[0] == "Rss:":
                    kinds[kind] = kinds.get(kind, 0) + int(head[1])
    except (OSError, ValueError, IndexError):
        return "its memory map could not be read"
    return ", ".join(f"{name} {kib / 1024:.1f}" for name, kib in
                     sorted(kinds.items(), key=lambda item: -item[1]) if kib >= 512)


def floor(samples: list[Sample], quantity: str) -> float:
    """The lower quartile of one quantity over `samples`."""
    values = [getattr(s, quantity) for s in samples]
    return statistics.quantiles(values, n=4)[0] if len(values) > 1 else float(values[0])


def show(quantity: str, value: Optional[float]) -> str:
    if value is None:
        return "-"
    if quantity == "rss":
        return f"{value / 1024:.1f}"
    return f"{value:g}"
