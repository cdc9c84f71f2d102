#!/usr/bin/python3
"""A download straight into a file with the netvane package: the engine writes the body,
this program only awaits the outcome (docs/examples/download_to_file.py does the same
with raw D-Bus calls).

    download.py URL FILE

Needs netvane registered for this user once (netvane -RegServer) and the package
(pip install ./python; Debian: python3-dbus-fast).
"""
import asyncio
import sys

import netvane


async def main(url: str, path: str) -> int:
    async with netvane.Engine() as engine:
        try:
            response = await engine.download(
                url, path, progress=lambda done, total: print(f"\r{done} of {total}", end=""))
        except netvane.NetvaneError as error:
            print(f"\n{error}", file=sys.stderr)
            return 1
    print(f"\n{response.status} {response.reason}: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2])))
