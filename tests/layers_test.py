#!/usr/bin/python3
"""Checks the arrows between Netvane's modules.

    layers_test.py SOURCE_DIR

The root CMakeLists.txt lists the modules (NETVANE_MODULES) in dependency order: a
module's sources may include headers of its own folder and of modules listed before it,
never of one listed after it (which would be an upward arrow, or half of a cycle).
The netvane program's desktop side (app/desktop/, the dialogs in a module loaded only where
something is shown) sits on top of its bus side: nothing else in app/ includes it.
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
    desktop = root / "app" / "desktop"
    desktop_include = re.compile(r'^\s*#\s*include\s+"app/desktop/', re.M)
    wrong = []
    for module in modules:
        for path in sorted((root / module).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            text = path.read_text(errors="replace")
            for used in include.findall(text):
                if used in rank and rank[used] > rank[module]:
                    wrong.append(f"{path.relative_to(root)} includes {used}/, listed after {module}/")
            if module == "app" and desktop not in path.parents and desktop_include.search(text):
                wrong.append(f"{path.relative_to(root)} includes app/desktop/, the desktop side")
    for line in wrong:
        print(line)
    if wrong:
        sys.exit(1)
    print(f"{len(modules)} modules, no upward include")


if __name__ == "__main__":
    main(sys.argv[1])
