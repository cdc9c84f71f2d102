#!/usr/bin/python3
"""The Python package against Python's own clients, in the same run, from the same nginx:

  python_download_512MB   engine.download into a file, against urllib writing the same
                          file in this script (goal 1.0); also the growth of this
                          process's resident memory during the download (flat: < 64 MB)
  python_get_1KB_x1000    1000 GETs of a 1 KB file, 10 at a time, against aiohttp doing
                          the same (goal 0.5)

Speaks Google Benchmark's command line and JSON (--benchmark_filter, --benchmark_out), so
bench/run runs it as bench_python and prints the ratios with the others.

    python_bench.py NETVANE_PROGRAM [--benchmark_filter=REGEX] [--benchmark_out=FILE ...]
"""

import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import aiohttp  # noqa: E402

import netvane  # noqa: E402
from site_peer import Nginx  # noqa: E402

DOWNLOAD = 512 << 20


def resident() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def case(name, seconds, **counters):
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": 1,
            "real_time": seconds * 1e9, "cpu_time": seconds * 1e9, "time_unit": "ns",
            **counters}


async def download_netvane(url, target):
    async with netvane.Engine() as engine:
        before, peak = resident(), 0

        def progress(done, total):
            nonlocal peak
            peak = max(peak, resident() - before)

        start = time.perf_counter()
        await engine.download(url, target, progress=progress)
        seconds = time.perf_counter() - start
    assert os.path.getsize(target) == DOWNLOAD
    return case("python_download_512MB/netvane", seconds, bytes_per_second=DOWNLOAD / seconds,
                goal=1.0, report_rss_growth_MB=peak / 1e6)


def download_urllib(url, target):
    start = time.perf_counter()
    with urllib.request.urlopen(url) as response, open(target, "wb") as f:
        shutil.copyfileobj(response, f, 1 << 20)
    seconds = time.perf_counter() - start
    assert os.path.getsize(target) == DOWNLOAD
    return case("python_download_512MB/urllib", seconds, bytes_per_second=DOWNLOAD / seconds)


async def gets_netvane(url, count):
    async with netvane.Engine(keep_alive=15) as engine:
        await engine.get(url)
        limit = asyncio.Semaphore(10)

        async def one():
            async with limit:
                assert len((await engine.get(url)).body) == 1024

        start = time.perf_counter()
        await asyncio.gather(*(one() for _ in range(count)))
        seconds = time.perf_counter() - start
    return case("python_get_1KB_x1000/netvane", seconds, items_per_second=count / seconds,
                goal=0.5)


async def gets_aiohttp(url, count):
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=10)) as session:
        async def one():
            async with session.get(url) as response:
                assert len(await response.read()) == 1024

        await one()
        start = time.perf_counter()
        await asyncio.gather(*(one() for _ in range(count)))
        seconds = time.perf_counter() - start
    return case("python_get_1KB_x1000/aiohttp", seconds, items_per_second=count / seconds)


def main():
    program = sys.argv[1]
    options = dict(a[2:].split("=", 1) for a in sys.argv[2:] if a.startswith("--") and "=" in a)
    wanted = re.compile(options.get("benchmark_filter", "."))
    subprocess.run([program, "-RegServer"], check=True)
    folder = tempfile.mkdtemp(prefix="netvane-python-bench-", dir=os.environ.get("NETVANE_TEST_TMP"))
    www = os.path.join(folder, "www")
    os.makedirs(www)
    with open(os.path.join(www, "big.bin"), "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(DOWNLOAD >> 20):
            f.write(block[i:] + block[:i])
    with open(os.path.join(www, "small.bin"), "wb") as f:
        f.write(os.urandom(1024))
    web = Nginx(www, os.path.join(folder, "nginx"))
    results = []
    try:
        big, small = web.url("/big.bin"), web.url("/small.bin")
        target = os.path.join(folder, "copy.bin")
        if wanted.search("python_download_512MB/"):
            results.append(download_urllib(big, target))
            os.unlink(target)
            results.append(asyncio.run(download_netvane(big, target)))
            os.unlink(target)
        if wanted.search("python_get_1KB_x1000/"):
            results.append(asyncio.run(gets_aiohttp(small, 1000)))
            results.append(asyncio.run(gets_netvane(small, 1000)))
    finally:
        web.stop()
        shutil.rmtree(folder, ignore_errors=True)
    report = {"context": {"executable": "bench_python"}, "benchmarks": results}
    if "benchmark_out" in options:
        with open(options["benchmark_out"], "w") as f:
            json.dump(report, f)
    if options.get("benchmark_format") != "json" or "benchmark_out" not in options:
        for r in results:
            rate = r.get("bytes_per_second", r.get("items_per_second"))
            print(f"{r['name']:<36} {rate:14.1f}/s")


if __name__ == "__main__":
    main()
