"""Shared pytest setup: the built module on the path, a private TMPDIR per run and a private HOME
per test."""
import atexit
import os
import shutil
import sys
import tempfile

import pytest

# A TMPDIR of this run's own (short: Unix socket paths live in it): the C++ tests run beside
# pytest and make and remove their own browser folders in the shared one, which the tests here
# count as theirs.
_TMP = tempfile.mkdtemp(prefix="vt-", dir="/tmp")
os.environ["TMPDIR"] = _TMP
tempfile.tempdir = _TMP
atexit.register(shutil.rmtree, _TMP, True)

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


class TinyQwen3:
    """Writes constant tiny Qwen3 checkpoints (tests/tiny_qwen3.py) into the private HOME's
    models folder and registers them in ~/.vek/models.json. Register before the runtime's first
    inference call: the engine reads the registry once.

        def test_x(tiny_qwen3):
            tiny_qwen3.add("tiny/yes", "Tiny-Yes")              # answers " yes" each token
            tiny_qwen3.add("tiny/stop", "Tiny-Stop", answer="<|im_end|>", max_positions=16)
            rt = vek_native.VekRuntime()

    `context_length` is the registry's window (default: the checkpoint's own positions).
    `flip=True` gives other embeddings (`tiny_qwen3.expected_embedding(text, flip)`).
    `folder(name)` is where a checkpoint lives; `add(..., schema=False)` only writes the folder
    (a catalog model's, say: "Qwen3-Embedding-0.6B-MLX" serves `embed` without a name).
    The fixture also points HF_HOME and HF_ENDPOINT away from any real hub.
    """

    def __init__(self, home):
        self.models_dir = home / ".vek" / "models"
        self.schemas = []

    def folder(self, name):
        return self.models_dir / name

    def add(self, model_id, name, answer=" yes", max_positions=4096, capabilities=("generate", "embed", "rerank"),
            schema=True, flip=False, context_length=None):
        import json
        import tiny_qwen3
        tiny_qwen3.write_constant_model(str(self.folder(name)), answer, max_positions, flip)
        if schema:
            self.schemas.append(tiny_qwen3.mlx_schema(model_id, name, capabilities,
                                                     max_positions if context_length is None else context_length))
            (self.models_dir.parent / "models.json").write_text(json.dumps(self.schemas))
        return self.folder(name)


@pytest.fixture
def tiny_qwen3(private_home, monkeypatch):
    # Nothing may come from a hub: every model is written here.
    monkeypatch.setenv("HF_HOME", str(private_home / "hf"))
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")
    return TinyQwen3(private_home)
