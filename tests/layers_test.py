#!/usr/bin/python3
"""Checks the arrows between Netvane's modules.

    layers_test.py SOURCE_DIR

The root CMakeLists.txt lists the modules (NETVANE_MODULES) in dependency order: a
module's sources may include headers of its own folder and of modules listed before it,
never of one listed after it (which would be an upward arrow, or half of a cycle).
Prints every include that breaks the order and fails if there is one.
"""
import pathlib
import re
import sys


def main(root):
    root = pathlib.Path(root)
    listing = re.search(r"set\(NETVANE_MODULES\s+([^)]*)\)", (root / "CMakeLists.txt").read_text())
    modules = listing.group(1).split()
    rank = {m: i for i, m in enumerate(modules)}
    include = re.compile(r'^\s*#\s*include\s+"([^/"]+)/', re.M)
    wrong = []
    for module in modules:
        for path in sorted((root / module).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for used in include.findall(path.read_text(errors="replace")):
                if used in rank and rank[used] > rank[module]:
                    wrong.append(f"{path.relative_to(root)} includes {used}/, listed after {module}/")
    for line in wrong:
        print(line)
    if wrong:
        sys.exit(1)
    print(f"{len(modules)} modules, no upward include")


if __name__ == "__main__":
    main(sys.argv[1])
