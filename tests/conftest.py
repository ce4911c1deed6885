"""Shared pytest setup: the built module on the path and a private HOME per test."""
import os
import sys

import pytest

BUILD_DIR = os.environ.get("VEK_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "build")
sys.path.insert(0, os.path.abspath(BUILD_DIR))


@pytest.fixture(autouse=True)
def private_home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home
