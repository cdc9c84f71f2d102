"""Prints Netvane's rate over its peer's for every benchmark case pair.

A case is registered twice, as "<case>/netvane" and "<case>/<peer>". The rate is
bytes per second when the benchmark counts bytes, else items per second, else
the inverse of the real time. A counter named "goal" on the netvane side gives
the ratio it should reach; the line then says whether it does.
"""
import json
import re
import sys

# Suffixes Google Benchmark appends to a case's name for its run options.
OPTION = re.compile(r"^(real_time|process_time|manual_time|iterations:\d+|"
                    r"min_time:[\d.]+s?|repeats:\d+|threads:\d+)$")


def split_name(full):
    parts = [p for p in full.split("/") if not OPTION.match(p)]
    if len(parts) < 2:
        return "", ""
    return "/".join(parts[:-1]), parts[-1]


def rate(b):
    for key in ("bytes_per_second", "items_per_second"):
        if key in b:
            return b[key], key.replace("_per_second", "/s")
    return 1.0 / b["real_time"], "runs/s"


def human(v):
    for unit in ("", "k", "M", "G"):
        if abs(v) < 1000:
            return f"{v:.1f}{unit}"
        v /= 1000
    return f"{v:.1f}T"


def main(paths):
    cases = {}
    for path in paths:
        with open(path) as f:
            text = f.read()
        if not text.strip():  # a program whose cases the filter left out
            continue
        for b in json.loads(text)["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            name, side = split_name(b.get("run_name", b["name"]))
            if not name:
                continue
            cases.setdefault(name, {})[side] = b
    width = max((len(n) for n in cases), default=10)
    for name, sides in cases.items():
        ours = sides.pop("netvane", None)
        if ours is None:
            continue
        # A side that failed (SkipWithError) has no rate: its message is the result.
        failed = [(side, b) for side, b in [("netvane", ours), *sides.items()]
                  if b.get("error_occurred")]
        if failed:
            for side, b in failed:
                print(f"{name:<{width}}  {side} failed: {b.get('error_message', '')}")
            continue
        for peer, theirs in sides.items():
            r_ours, unit = rate(ours)
            r_theirs, _ = rate(theirs)
            ratio = r_ours / r_theirs if r_theirs else float("inf")
            line = (f"{name:<{width}}  netvane {human(r_ours):>8} {unit:<7} "
                    f"{peer} {human(r_theirs):>8}  ratio {ratio:5.2f}")
            goal = ours.get("goal")
            if goal:
                line += f"  (goal {goal:.2f}: {'met' if ratio >= goal else 'NOT met'})"
            print(line)
        # Figures a case reports beside its rate (e.g. CPU use), paired or not.
        for key, value in ours.items():
            if key.startswith("report_"):
                print(f"{name:<{width}}  {key[7:]} {value:.4g}")


if __name__ == "__main__":
    main(sys.argv[1:])
