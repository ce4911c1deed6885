"""Model management: list_models, list_models_unified, register_model, remove_model and
pull_model against a fake Hugging Face Hub on 127.0.0.1."""
import contextlib
import hashlib
import json
import os
import threading
import time

import pytest

import vek_native
from fakes.fake_hub import COMMIT, FakeHub

# The catalog's ids in ascending byte order, as the unified listing gives them.
CATALOG_IDS = sorted([
    "qwen/qwen3-embedding-0.6b:q8_0", "qwen/qwen3-reranker-0.6b:q8_0", "qwen/qwen3-0.6b:q8_0",
    "qwen/qwen3-1.7b:q8_0", "qwen/qwen3-4b:q4_k_m", "qwen/qwen3-8b:q4_k_m", "qwen/qwen3-30b-a3b:q4_k_m",
    "mlx/qwen3-embedding-0.6b:mxfp8", "mlx/qwen3-reranker-0.6b:bf16", "mlx/qwen3-0.6b:6bit", "mlx/qwen3-1.7b:3bit",
    "mlx/qwen3-4b:4bit", "mlx/qwen3-8b:4bit", "mlx/qwen3-30b-a3b:4bit", "mlx/qwen2.5-vl-3b:4bit",
    "mlx/qwen2.5-vl-7b:4bit", "vllm-mlx/qwen2.5-vl-3b:4bit", "vllm-mlx/gemma-4-e2b-it", "vllm-mlx/gemma-4-e4b-it",
    "vllm-mlx/gemma-4-26b-a4b-it", "mlx/parakeet-tdt-0.6b-v3:default", "mlx/kokoro-82m:6bit", "mlx/kokoro-82m:bf16",
    "mlx/qwen3-tts-1.7b:5bit", "elevenlabs/scribe-v1:latest", "elevenlabs/eleven-flash-v2.5:latest",
    "anthropic/claude-opus-4-6:latest", "anthropic/claude-sonnet-4-6:latest", "anthropic/claude-haiku-4-5:latest",
    "openai/gpt-5.4:latest", "openai/gpt-5.4-mini:latest", "openai/o3:latest", "openai/o4-mini:latest",
    "openai/gpt-5.3-codex:latest", "openai/gpt-4.1-mini:latest", "google/gemini-2.5-pro:latest",
    "google/gemini-2.5-flash:latest", "mlx/flux-1-lite-8b:q4", "mlx/ltx-2.3:q4",
])

MINIMAL = {"id": "me/tiny:1", "name": "Tiny", "provider": "me", "family": "tiny", "capabilities": ["generate"],
           "context_length": 4096, "source": {"type": "ollama", "model_tag": "tiny"}}

MINIMAL_FILE = """[
  {
    "id": "me/tiny:1",
    "name": "Tiny",
    "provider": "me",
    "family": "tiny",
    "version": "",
    "capabilities": [
      "generate"
    ],
    "context_length": 4096,
    "param_count": "",
    "quantization": null,
    "performance": {
      "latency_p50_ms": null,
      "latency_p99_ms": null,
      "tokens_per_second": null
    },
    "cost": {
      "input_per_mtok": null,
      "output_per_mtok": null,
      "size_mb": null,
      "ram_mb": null
    },
    "source": {
      "type": "ollama",
      "model_tag": "tiny",
      "host": "http://localhost:11434"
    },
    "tags": [],
    "supported_params": []
  }
]"""


@pytest.fixture
def models_dir(private_home):
    d = private_home / ".vek" / "models"
    d.mkdir(parents=True)
    return d


def touch(path, data=b"x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


# ---- list_models ----

def test_list_models_reports_the_six_gguf_rows_and_their_download_state(models_dir):
    rt = vek_native.VekRuntime()
    rows = json.loads(rt.list_models())
    assert [r["name"] for r in rows] == ["Qwen3-Embedding-0.6B", "Qwen3-0.6B", "Qwen3-1.7B", "Qwen3-4B", "Qwen3-8B",
                                         "Qwen3-30B-A3B"]
    assert not any(r["downloaded"] for r in rows)
    assert rt.list_models().startswith(
        '[{"name":"Qwen3-Embedding-0.6B","hf_repo":"Qwen/Qwen3-Embedding-0.6B-GGUF",'
        '"hf_filename":"Qwen3-Embedding-0.6B-Q8_0.gguf","tokenizer_repo":"Qwen/Qwen3-Embedding-0.6B",'
        '"role":"embedding","param_count":"0.6B","quantized_size_mb":639,"downloaded":false},')
    four = rows[3]
    assert (four["role"], four["param_count"], four["quantized_size_mb"]) == ("medium", "4B", 2500)
    touch(models_dir / "Qwen3-0.6B" / "model.gguf")
    assert [r["downloaded"] for r in json.loads(rt.list_models())] == [False, True, False, False, False, False]


# ---- list_models_unified ----

def test_unified_listing_of_the_catalog(models_dir, monkeypatch):
    for var in ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY", "ELEVENLABS_API_KEY", "VLLM_MLX_ENDPOINT"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("OPENAI_API_KEY", "")
    text = vek_native.VekRuntime().list_models_unified()
    items = json.loads(text)
    assert [i["id"] for i in items] == CATALOG_IDS
    assert text.startswith(
        '[{"id":"anthropic/claude-haiku-4-5:latest","name":"claude-haiku-4-5","provider":"anthropic",'
        '"capabilities":["generate","code","tool_use","multi_tool_call","summarize","vision"],"param_count":"",'
        '"size_mb":0,"context_length":200000,"available":false,"is_local":false},')
    by_id = {i["id"]: i for i in items}
    assert by_id["openai/o3:latest"]["available"] is True  # an empty key value counts as set
    assert by_id["vllm-mlx/gemma-4-e2b-it"]["is_local"] is True
    assert by_id["vllm-mlx/gemma-4-e2b-it"]["available"] is False
    assert by_id["mlx/kokoro-82m:6bit"]["available"] is True
    assert by_id["qwen/qwen3-4b:q4_k_m"]["size_mb"] == 2500
    assert all(i["size_mb"] == 0 and not i["is_local"] for i in items if i["provider"] in ("openai", "anthropic"))


# ---- register_model ----

def test_register_model_refuses_a_schema_that_does_not_read(models_dir):
    rt = vek_native.VekRuntime()
    bad = dict(MINIMAL)
    del bad["source"]
    text = json.dumps(bad, separators=(",", ":"))
    with pytest.raises(ValueError) as e:
        rt.register_model(text)
    assert e.value.args == ("invalid model schema: missing field `source` at line 1 column %d" % len(text),)
    with pytest.raises(ValueError) as e:
        rt.register_model('{"id": "x", "capabilities": ["Generate"]}')
    assert str(e.value).startswith("invalid model schema: unknown variant `Generate`, expected one of `generate`, `embed`")
    assert not (models_dir.parent / "models.json").exists()


def test_register_model_writes_the_file_and_shows_in_a_later_runtime(models_dir, monkeypatch):
    monkeypatch.setenv("MY_TEST_KEY", "k")
    rt = vek_native.VekRuntime()
    before = rt.list_models_unified()
    assert rt.register_model(json.dumps(MINIMAL)) is None
    path = models_dir.parent / "models.json"
    assert path.read_text() == MINIMAL_FILE
    assert rt.list_models_unified() == before  # the running registry does not change

    remote = dict(MINIMAL, id="me/remote:1", name="Remote",
                  source={"type": "remote_api", "endpoint": "http://x", "api_key_env": "MY_TEST_KEY",
                          "protocol": "open_ai_compat"})
    rt.register_model(json.dumps(remote))
    rt.register_model(json.dumps(dict(MINIMAL, name="Tiny2")))  # same id: replaced and moved last
    stored = json.loads(path.read_text())
    assert [(s["id"], s["name"]) for s in stored] == [("me/remote:1", "Remote"), ("me/tiny:1", "Tiny2")]
    assert not [p for p in os.listdir(models_dir.parent) if p not in ("models", "models.json")]

    fresh = {i["id"]: i for i in json.loads(vek_native.VekRuntime().list_models_unified())}
    assert len(fresh) == 41
    assert fresh["me/remote:1"]["available"] is True
    assert fresh["me/tiny:1"]["available"] is False  # ollama from the user file
    assert fresh["me/tiny:1"]["name"] == "Tiny2"


def test_register_model_never_replaces_a_file_it_cannot_read(models_dir, private_home):
    path = models_dir.parent / "models.json"
    path.write_text('[{"id": "broken"}]')
    rt = vek_native.VekRuntime()
    with pytest.raises(RuntimeError) as e:
        rt.register_model(json.dumps(MINIMAL))
    assert e.value.args == ("parse models.json: missing field `name` at line 1 column 17",)
    assert path.read_text() == '[{"id": "broken"}]'
    # The broken file hides nothing but itself: a runtime loads the catalog alone.
    assert len(json.loads(vek_native.VekRuntime().list_models_unified())) == 39

    path.unlink()
    path.mkdir()
    with pytest.raises(RuntimeError) as e:
        rt.register_model(json.dumps(MINIMAL))
    assert e.value.args == ("Is a directory",)


def test_register_model_on_a_new_machine_creates_the_vek_folder(private_home):
    assert not (private_home / ".vek").exists()
    vek_native.VekRuntime().register_model(json.dumps(MINIMAL))
    assert (private_home / ".vek" / "models.json").read_text() == MINIMAL_FILE


@contextlib.contextmanager
def writer_after(path, seconds):
    """Opens the FIFO at `path` for writing after `seconds`, so a reader that blocks on it ends."""
    done = threading.Event()

    def unblock():
        if done.wait(seconds):
            return
        while not done.is_set():
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:  # no reader yet
                pass
            time.sleep(0.05)

    t = threading.Thread(target=unblock)
    t.start()
    try:
        yield
    finally:
        done.set()
        t.join()


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_a_user_model_file_that_is_not_a_regular_file_is_refused_at_once(models_dir, kind):
    path = models_dir.parent / "models.json"
    if kind == "fifo":
        os.mkfifo(path)
    else:
        os.symlink("/dev/zero", path)
    with writer_after(path, 10):
        rt = vek_native.VekRuntime()
        # The file holds nothing usable: the catalog alone is listed.
        assert len(json.loads(rt.list_models_unified())) == 39
        with pytest.raises(RuntimeError) as e:
            rt.register_model(json.dumps(MINIMAL))
    assert e.value.args == ("not a regular file",)


# ---- remove_model ----

def test_remove_model_resolves_id_then_name_and_deletes_only_the_folder(models_dir, private_home):
    for name in ("Qwen3-4B", "Qwen3-4B-MLX", "Qwen3-0.6B", "Qwen3-8B"):
        touch(models_dir / name / "model.gguf")
    outside = private_home / "keep.txt"
    touch(outside, b"keep")
    os.symlink(outside, models_dir / "Qwen3-8B" / "link")
    rt = vek_native.VekRuntime()
    assert rt.remove_model("Qwen3-4B") is None  # the exact name wins over the MLX twin
    assert not (models_dir / "Qwen3-4B").exists()
    assert (models_dir / "Qwen3-4B-MLX").exists()
    rt.remove_model("qwen3-0.6b")
    assert not (models_dir / "Qwen3-0.6B").exists()
    rt.remove_model("qwen/qwen3-8b:q4_k_m")
    assert not (models_dir / "Qwen3-8B").exists()
    assert outside.read_bytes() == b"keep"  # links are removed, not followed
    assert rt.remove_model("qwen/qwen3-8b:q4_k_m") is None  # gone already: nothing to do
    with pytest.raises(RuntimeError) as e:
        rt.remove_model("no-such-model")
    assert e.value.args == ("model not found: no-such-model",)
    assert "qwen/qwen3-8b:q4_k_m" in rt.list_models_unified()


def test_remove_model_never_leaves_the_models_folder(models_dir, private_home):
    (models_dir.parent / "models.json").write_text(json.dumps([dict(MINIMAL, id="evil", name="..")]))
    touch(models_dir / "survivor")
    rt = vek_native.VekRuntime()
    with pytest.raises(RuntimeError):
        rt.remove_model("evil")
    assert models_dir.is_dir() and (models_dir / "survivor").exists()


# ---- pull_model against the fake hub ----

GGUF = bytes(range(256)) * 800  # 204800 bytes
TOKENIZER = b'{"model": {"type": "BPE"}}'


@pytest.fixture
def hub(monkeypatch, private_home):
    h = FakeHub(token="hf_secret")
    h.add("Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", GGUF, lfs=True)
    h.add("Qwen/Qwen3-4B", "tokenizer.json", TOKENIZER)
    h.add("Qwen/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q8_0.gguf", b"gguf-small", lfs=True)
    for f, data in (("config.json", b"{}"), ("tokenizer.json", TOKENIZER), ("model.safetensors", b"w" * 5000)):
        h.add("mlx-community/Qwen3-4B-4bit", f, data, lfs=f.endswith("safetensors"))
    h.start()
    hf_home = private_home / "hf"
    hf_home.mkdir()
    (hf_home / "token").write_text("hf_secret\n")
    monkeypatch.setenv("HF_HOME", str(hf_home))
    monkeypatch.setenv("HF_ENDPOINT", h.url)
    yield h
    h.stop()


def test_pull_model_fetches_a_gguf_model_by_id(models_dir, hub):
    rt = vek_native.VekRuntime()
    path = rt.pull_model("qwen/qwen3-4b:q4_k_m")
    assert path == str(models_dir / "Qwen3-4B")
    assert (models_dir / "Qwen3-4B" / "model.gguf").read_bytes() == GGUF
    assert (models_dir / "Qwen3-4B" / "tokenizer.json").read_bytes() == TOKENIZER
    assert os.path.islink(models_dir / "Qwen3-4B" / "model.gguf")
    blob = os.path.realpath(models_dir / "Qwen3-4B" / "model.gguf")
    assert blob.endswith("/hf/hub/models--Qwen--Qwen3-4B-GGUF/blobs/" + hashlib.sha256(GGUF).hexdigest())
    assert (hub.requests_for("Qwen3-4B-Q4_K_M.gguf", "hub")[0]["auth"]) == "Bearer hf_secret"
    content = [r for r in hub.requests if r["server"] == "content"]
    assert content and all(r["auth"] is None for r in content)  # the token stays with the hub
    assert json.loads(rt.list_models())[3]["downloaded"] is True
    # An engine made after the download counts the model available; this one keeps the flags it
    # was made with.
    def available(runtime):
        return {i["id"]: i["available"] for i in json.loads(runtime.list_models_unified())}["qwen/qwen3-4b:q4_k_m"]
    assert (available(vek_native.VekRuntime()), available(rt)) == (True, False)

    count = len(hub.requests)
    assert rt.pull_model("qwen/qwen3-4b:q4_k_m") == path  # present: nothing fetched
    assert len(hub.requests) == count


def test_pull_model_by_name_prefers_the_mlx_twin(models_dir, hub):
    path = vek_native.VekRuntime().pull_model("Qwen3-4B")
    assert path == str(models_dir / "Qwen3-4B-MLX")
    assert (models_dir / "Qwen3-4B-MLX" / "model.safetensors").read_bytes() == b"w" * 5000
    assert not (models_dir / "Qwen3-4B").exists()
    # The twin is another model: the GGUF row of its name stays not downloaded, and both listings
    # say so of the GGUF model, while the twin is available.
    rt = vek_native.VekRuntime()
    row = json.loads(rt.list_models())[3]
    assert (row["name"], row["downloaded"]) == ("Qwen3-4B", False)
    available = {i["id"]: i["available"] for i in json.loads(rt.list_models_unified())}
    assert (available["mlx/qwen3-4b:4bit"], available["qwen/qwen3-4b:q4_k_m"]) == (True, False)
    # tokenizer_config.json is not in the repository: asked for, and its absence ignored.
    assert hub.requests_for("mlx-community/Qwen3-4B-4bit/resolve/main/tokenizer_config.json")


def test_a_broken_transfer_is_resumed(models_dir, hub):
    rt = vek_native.VekRuntime()
    # Every transfer breaks after a third of the file: three attempts in one call leave it short.
    third = len(GGUF) // 3
    hub.break_transfer("Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", 20000, 20000, 20000)
    with pytest.raises(RuntimeError) as e:
        rt.pull_model("qwen/qwen3-4b:q4_k_m")
    assert str(e.value).startswith(
        "model download failed: Qwen3-4B-Q4_K_M.gguf: transfer broke after 60000 of 204800 bytes")
    assert not (models_dir / "Qwen3-4B" / "model.gguf").exists()
    assert json.loads(rt.list_models())[3]["downloaded"] is False
    assert '"id":"qwen/qwen3-4b:q4_k_m"' in vek_native.VekRuntime().list_models_unified()
    fresh = {i["id"]: i for i in json.loads(vek_native.VekRuntime().list_models_unified())}
    assert fresh["qwen/qwen3-4b:q4_k_m"]["available"] is False

    # The next pull carries on from byte 60000; one more break within it is resumed at once.
    hub.break_transfer("Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", third)
    assert rt.pull_model("qwen/qwen3-4b:q4_k_m") == str(models_dir / "Qwen3-4B")
    assert (models_dir / "Qwen3-4B" / "model.gguf").read_bytes() == GGUF
    ranges = [r["range"] for r in hub.requests if r["server"] == "content"]
    assert ranges == [None, "bytes=20000-", "bytes=40000-", "bytes=60000-", "bytes=%d-" % (60000 + third)]
    blobs = os.listdir(models_dir.parent.parent / "hf" / "hub" / "models--Qwen--Qwen3-4B-GGUF" / "blobs")
    assert not [b for b in blobs if b.endswith(".incomplete")]


def test_pull_model_failures(models_dir, hub, monkeypatch):
    rt = vek_native.VekRuntime()
    with pytest.raises(RuntimeError) as e:
        rt.pull_model("nope")
    assert e.value.args == ("model not found: nope",)
    with pytest.raises(RuntimeError) as e:
        rt.pull_model("gpt-5.4")
    # The store is asked with the id the name resolved to, and names it.
    assert e.value.args == ("inference failed: model openai/gpt-5.4:latest is not local",)
    # The weights arrive, the tokenizer is missing on the hub: a 404, and the folder stays incomplete.
    with pytest.raises(RuntimeError) as e:
        rt.pull_model("qwen/qwen3-0.6b:q8_0")
    assert e.value.args == (
        "model download failed: tokenizer.json: 404 Not Found from %s/Qwen/Qwen3-0.6B/resolve/main/tokenizer.json"
        % hub.url,)
    fresh = {i["id"]: i for i in json.loads(vek_native.VekRuntime().list_models_unified())}
    assert fresh["qwen/qwen3-0.6b:q8_0"]["available"] is False
    # A private repository without the token.
    hub.private.add("Qwen/Qwen3-0.6B")
    hub.add("Qwen/Qwen3-0.6B", "tokenizer.json", TOKENIZER)
    (models_dir.parent.parent / "hf" / "token").unlink()
    with pytest.raises(RuntimeError) as e:
        rt.pull_model("qwen/qwen3-0.6b:q8_0")
    assert str(e.value).startswith("model download failed: tokenizer.json: 401 Unauthorized from ")
    (models_dir.parent.parent / "hf" / "token").write_text("hf_secret")
    assert rt.pull_model("qwen/qwen3-0.6b:q8_0") == str(models_dir / "Qwen3-0.6B")


def test_pull_model_uses_a_ready_snapshot_in_the_cache(models_dir, hub):
    repo = models_dir.parent.parent / "hf" / "hub" / "models--mlx-community--Qwen3-4B-4bit"
    touch(repo / "refs" / "main", COMMIT.encode())
    touch(repo / "snapshots" / COMMIT / "config.json", b"{}")
    touch(repo / "snapshots" / COMMIT / "model.safetensors", b"w")
    path = vek_native.VekRuntime().pull_model("qwen3-4b-mlx")
    assert path == str(repo / "snapshots" / COMMIT)
    assert hub.requests == []
    assert not (models_dir / "Qwen3-4B-MLX").exists()
