"""Ctrl-C during a long call: infer, infer_stream, pull_model and browser_run against slow loopback
servers, and generations on an in-process tiny model, raise KeyboardInterrupt as soon as the wait
looks for signals; the work they started stops (a download keeps its part for the next pull to
resume, a generation lets go of its model), and the same runtime serves the next call."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

import vek_native
from fakes.fake_hub import FakeHub

FAKE = os.path.join(os.path.dirname(__file__), "fakes", "provider_fake.py")
KEY = "VEK_INTERRUPT_TEST_KEY"
WAIT_FOREVER = {"operations": [{"op": "wait", "condition": "element_with_name:never", "timeout_ms": 20000}]}
WAIT_NOT = {"operations": [{"op": "wait", "condition": "element_with_name:never", "timeout_ms": 0}]}

REPO_4B, FILE_4B = "Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf"
GGUF = bytes(range(256)) * 1024
LONG = 1_000_000  # tokens: far longer than any test waits

# Prints "ready" and makes the slow call; then "rest" with the models listed as downloaded, and
# after a line on its input the fast call on the same runtime. Ends itself after 60 s, so work
# that never stops fails the test instead of holding it.
CHILD = """
import json, os, sys, threading, vek_native
watchdog = threading.Timer(60, os._exit, (3,))
watchdog.daemon = True
watchdog.start()
which = sys.argv[1]
rt = vek_native.VekRuntime()
local = lambda n: rt.infer("go", model="tiny/long", max_tokens=n)
calls = {
    "infer": (lambda: rt.infer("slow", model="m"), lambda: rt.infer("fast", model="m")),
    "infer_stream": (lambda: rt.infer_stream("slow", lambda e: None, model="m"), lambda: rt.infer("fast", model="m")),
    "pull_model": (lambda: rt.pull_model("qwen/qwen3-4b:q4_k_m"), lambda: rt.pull_model("qwen/qwen3-0.6b:q8_0")),
    "pull_again": (lambda: rt.pull_model("qwen/qwen3-4b:q4_k_m"), lambda: rt.pull_model("qwen/qwen3-4b:q4_k_m")),
    "infer_local": (lambda: local(%(long)d), lambda: local(2)),
    "infer_stream_local": (lambda: rt.infer_stream("go", lambda e: None, model="tiny/long", max_tokens=%(long)d),
                           lambda: local(2)),
    "browser_run": (lambda: rt.browser_run(sys.argv[2]), lambda: rt.browser_run(sys.argv[3])),
}
slow, fast = calls[which]
print("ready", flush=True)
try:
    slow()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("rest " + json.dumps([m["name"] for m in json.loads(rt.list_models()) if m["downloaded"]]), flush=True)
sys.stdin.readline()
print("next " + json.dumps(fast()), flush=True)
rt.browser_close()
""" % {"long": LONG}


def chat(text, **extra):
    body = json.dumps({"choices": [{"message": {"role": "assistant", "content": text}}]})
    return {"status": 200, "headers": [["Content-Type", "application/json"]], "body": body, **extra}


def stalled_stream():
    first = "data: %s\n\n" % json.dumps({"choices": [{"delta": {"content": "slo"}}]})
    return {"headers": [["Content-Type", "text/event-stream"]],
            "chunks": [{"data": first}, {"data": "data: [DONE]\n\n", "delay": 30}]}


@pytest.fixture
def provider(tmp_path, private_home):
    """A provider whose first answer comes after 30 s (or stalls mid-stream); the next at once."""
    procs = []

    def start(first):
        (tmp_path / "config.json").write_text(json.dumps({"routes": {"/v1/chat/completions": [first, chat("fast")]}}))
        proc = subprocess.Popen([sys.executable, FAKE, str(tmp_path / "config.json"), str(tmp_path / "log.jsonl")],
                                stdout=subprocess.PIPE, text=True)
        procs.append(proc)
        port = int(proc.stdout.readline().split()[1])
        vek = private_home / ".vek"
        (vek / "models").mkdir(parents=True)
        (vek / "models.json").write_text(json.dumps([{
            "id": "m", "name": "m-name", "provider": "openai", "family": "f", "capabilities": ["generate"],
            "context_length": 8192, "source": {"type": "remote_api", "endpoint": "http://127.0.0.1:%d" % port,
                                               "api_key_env": KEY, "protocol": "open_ai_compat"}}]))
        return {KEY: "sk-test"}

    yield start
    for p in procs:
        p.kill()
        p.wait()


@pytest.fixture
def hub(private_home):
    """Both models whole on the hub, each with its tokenizer; a test makes one slow or silent."""
    h = FakeHub()
    h.add(REPO_4B, FILE_4B, GGUF, lfs=True)
    h.add("Qwen/Qwen3-4B", "tokenizer.json", b'{"model": {"type": "BPE"}}')
    h.add("Qwen/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q8_0.gguf", b"gguf-small", lfs=True)
    h.add("Qwen/Qwen3-0.6B", "tokenizer.json", b'{"model": {"type": "BPE"}}')
    h.start()
    (private_home / ".vek" / "models").mkdir(parents=True)
    h.env = {"HF_HOME": str(private_home / "hf"), "HF_ENDPOINT": h.url}
    yield h
    h.stop()


def interrupt(which, env, *argv, at_rest=None):
    """The fast call's answer; `at_rest(listed)` looks around a second after the interrupt,
    before the fast call starts."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(vek_native.__file__)), **env)
    proc = subprocess.Popen([sys.executable, "-c", CHILD, which, *argv], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.7)  # inside the slow call by now
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline().strip()
        took = time.monotonic() - sent
        rest = proc.stdout.readline().strip()
        assert rest.startswith("rest "), proc.stderr.read()
        if at_rest:
            time.sleep(1.0)  # time enough for work that was not stopped to show itself
            at_rest(json.loads(rest[5:]))
        proc.stdin.write("\n")
        proc.stdin.flush()
        after = proc.stdout.readline().strip()
        assert proc.wait(timeout=60) == 0, proc.stderr.read()
    finally:
        proc.kill()
        proc.wait()
    assert line == "interrupted", proc.stderr.read()
    assert took < 2.0  # the wait looks for signals every 100 ms; the slow calls take 3 s or far more
    assert after.startswith("next "), proc.stderr.read()
    return json.loads(after[5:])


@pytest.mark.parametrize("which,first", [("infer", chat("slow", delay=30)), ("infer_stream", stalled_stream())])
def test_ctrl_c_ends_a_generation(provider, which, first):
    assert interrupt(which, provider(first)) == "fast"


def test_ctrl_c_ends_a_model_download(hub, private_home):
    hub.silent.add(REPO_4B)
    assert interrupt("pull_model", hub.env) == str(private_home / ".vek" / "models" / "Qwen3-0.6B")


def test_ctrl_c_stops_a_transfer_and_the_next_pull_resumes_it(hub, private_home):
    hub.slow_transfer(REPO_4B, FILE_4B, 3.0)
    model = private_home / ".vek" / "models" / "Qwen3-4B"
    blobs = private_home / "hf" / "hub" / "models--Qwen--Qwen3-4B-GGUF" / "blobs"
    sha = hashlib.sha256(GGUF).hexdigest()
    content = lambda: [r for r in hub.requests if r["server"] == "content"]

    def at_rest(listed):
        assert "Qwen3-4B" not in listed and not (model / "model.gguf").exists()
        # The transfer ended when the call did: the client left before the body was whole and
        # asked for nothing since; the part stays for the next pull, nothing else is there. The
        # hub sees the client leave only at its next write, later still on a loaded machine.
        deadline = time.monotonic() + 10
        while len(content()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        first, end = content()
        assert end["left"] and 0 < end["sent"] < len(GGUF)
        assert sorted(os.listdir(blobs)) == [sha + ".incomplete", sha + ".lock"]

    assert interrupt("pull_again", hub.env, at_rest=at_rest) == str(model)
    first, end, resumed = content()
    assert first["range"] is None and resumed["range"].startswith("bytes=")
    assert 0 < int(resumed["range"][6:-1]) <= end["sent"]
    assert (model / "model.gguf").read_bytes() == GGUF
    assert sorted(os.listdir(blobs)) == [sha, sha + ".lock"]
    assert sorted(os.listdir(model)) == ["model.gguf", "tokenizer.json"]


@pytest.mark.parametrize("which", ["infer_local", "infer_stream_local"])
def test_ctrl_c_stops_a_local_generation(tiny_qwen3, which):
    tiny_qwen3.add("tiny/long", "Tiny-Long", max_positions=1 << 20)
    # The next call waits for the model the stopped generation held: it is answered only when
    # that generation let go of it, not a million tokens later.
    assert interrupt(which, {}) == " yes yes"


@pytest.mark.skipif(shutil.which("chromium") is None, reason="needs chromium")
def test_ctrl_c_ends_a_browser_script():
    steps = json.loads(interrupt("browser_run", {}, json.dumps(WAIT_FOREVER), json.dumps(WAIT_NOT)))["steps"]
    assert [s["status"] for s in steps] == ["ok"]
