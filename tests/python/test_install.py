"""The package installed as users install it: by cmake --install, and by pip."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

from conftest import ROOT

_CHECK = ("import netvane, os, sys; assert netvane.__file__.startswith(sys.argv[1]), "
          "netvane.__file__; assert os.path.exists(os.path.join(os.path.dirname("
          "netvane.__file__), 'py.typed')); print(netvane.__version__)")


def test_cmake_install_puts_the_package_on_the_prefixs_python_path(tmp_path: str) -> None:
    prefix = os.path.join(str(tmp_path), "prefix")
    subprocess.run(["cmake", "--install", os.environ["NETVANE_BUILD_DIR"], "--prefix", prefix,
                    "--component", "python"], check=True, capture_output=True)
    found = [root for root, _, names in os.walk(prefix) if "py.typed" in names]
    assert len(found) == 1 and found[0].endswith(
        f"lib/python{sys.version_info[0]}.{sys.version_info[1]}/dist-packages/netvane")
    site = os.path.dirname(found[0])
    result = subprocess.run([sys.executable, "-c", _CHECK, site], env=dict(
        os.environ, PYTHONPATH=site), capture_output=True, text=True, cwd=str(tmp_path))
    assert result.returncode == 0 and result.stdout.strip() == "1.0.0", result.stderr


def test_pip_install(tmp_path: str) -> None:
    # A copy of the source: pip builds in the tree it is given.
    source = os.path.join(str(tmp_path), "python")
    shutil.copytree(os.path.join(ROOT, "python"), source,
                    ignore=shutil.ignore_patterns("__pycache__", "CMakeLists.txt"))
    venv = os.path.join(str(tmp_path), "venv")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
    subprocess.run([os.path.join(venv, "bin", "pip"), "install", "--quiet", "--no-index",
                    "--no-build-isolation", source], check=True, capture_output=True)
    result = subprocess.run([os.path.join(venv, "bin", "python"), "-c", _CHECK, venv],
                            capture_output=True, text=True, cwd=str(tmp_path))
    assert result.returncode == 0 and result.stdout.strip() == "1.0.0", result.stderr
