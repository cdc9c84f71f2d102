#!/usr/bin/python3
"""vane against curl, whole commands, in the same run, from the same nginx:

  vane_get_512MB   vane get -o of 512 MB against curl -o (goal 0.9)
  vane_get_1KB     vane get of a 1 KB page, the whole command (process start, engine
                   activation over the bus, request, release), against curl; the median
                   of 30 runs each (goal 0.25: at most 4 times curl's time)

Speaks Google Benchmark's command line and JSON (--benchmark_filter, --benchmark_out), so
bench/run runs it as bench_vane and prints the ratios with the others.

    vane_bench.py NETVANE_PROGRAM VANE_PROGRAM [--benchmark_filter=REGEX] [--benchmark_out=FILE]
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))

from site_peer import Nginx  # noqa: E402

BIG = 512 << 20


def case(name, seconds, **counters):
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": 1,
            "real_time": seconds * 1e9, "cpu_time": seconds * 1e9, "time_unit": "ns",
            **counters}


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main(netvane, vane, args):
    pattern = re.compile(next((a.split("=", 1)[1] for a in args
                               if a.startswith("--benchmark_filter=")), "."))
    out = next((a.split("=", 1)[1] for a in args if a.startswith("--benchmark_out=")), None)
    subprocess.run([netvane, "-RegServer"], check=True)
    results = []
    with tempfile.TemporaryDirectory() as scratch:
        www = os.path.join(scratch, "www")
        os.makedirs(www)
        with open(os.path.join(www, "big.bin"), "wb") as f:
            f.truncate(BIG)  # sparse: nginx's sendfile reads zero pages from the cache
        with open(os.path.join(www, "page.html"), "wb") as f:
            f.write(os.urandom(1024))
        nginx = Nginx(www, os.path.join(scratch, "nginx"))
        try:
            target = os.path.join(scratch, "out.bin")
            if pattern.search("vane_get_512MB"):
                timed(["curl", "-s", "-o", target, nginx.url("/big.bin")])  # warm the cache
                ours = min(timed([vane, "get", "-s", "-o", target, nginx.url("/big.bin")])
                           for _ in range(3))
                assert os.path.getsize(target) == BIG
                theirs = min(timed(["curl", "-s", "-o", target, nginx.url("/big.bin")])
                             for _ in range(3))
                results += [case("vane_get_512MB/netvane", ours, bytes_per_second=BIG / ours,
                                 goal=0.9),
                            case("vane_get_512MB/curl", theirs, bytes_per_second=BIG / theirs)]
            if pattern.search("vane_get_1KB"):
                url = nginx.url("/page.html")
                ours = statistics.median(timed([vane, "get", url]) for _ in range(30))
                theirs = statistics.median(timed(["curl", "-s", url]) for _ in range(30))
                results += [case("vane_get_1KB/netvane", ours, goal=0.25),
                            case("vane_get_1KB/curl", theirs)]
        finally:
            nginx.stop()
    report = {"context": {"executable": "bench_vane"}, "benchmarks": results}
    if out:
        with open(out, "w") as f:
            json.dump(report, f, indent=1)
    for r in results:
        print(f"{r['name']:28} {r['real_time'] / 1e6:10.2f} ms")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
