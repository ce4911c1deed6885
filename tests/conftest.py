"""Shared pytest setup: the built module on the path and a private HOME per test."""
import os
import sys

import pytest

# CTest names the build folder whose module it tests; by hand, PYTHONPATH or the default build/.
BUILD_DIR = os.environ.get("VEK_BUILD_DIR")
if BUILD_DIR is None and not os.environ.get("PYTHONPATH"):
    BUILD_DIR = os.path.join(os.path.dirname(__file__), "..", "build")
if BUILD_DIR is not None:
    sys.path.insert(0, os.path.abspath(BUILD_DIR))


@pytest.fixture(autouse=True)
def private_home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home
