"""Ctrl-C during a long call: infer, infer_stream, pull_model and browser_run against slow loopback
servers raise KeyboardInterrupt as soon as the wait looks for signals, and the same runtime serves
the next call."""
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

# Prints "ready", makes the slow call, then the fast one on the same runtime.
CHILD = """
import json, sys, vek_native
which = sys.argv[1]
rt = vek_native.VekRuntime()
calls = {
    "infer": (lambda: rt.infer("slow", model="m"), lambda: rt.infer("fast", model="m")),
    "infer_stream": (lambda: rt.infer_stream("slow", lambda e: None, model="m"), lambda: rt.infer("fast", model="m")),
    "pull_model": (lambda: rt.pull_model("qwen/qwen3-4b:q4_k_m"), lambda: rt.pull_model("qwen/qwen3-0.6b:q8_0")),
    "browser_run": (lambda: rt.browser_run(sys.argv[2]), lambda: rt.browser_run(sys.argv[3])),
}
slow, fast = calls[which]
print("ready", flush=True)
try:
    slow()
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("next " + json.dumps(fast()), flush=True)
rt.browser_close()
"""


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
    """A hub whose 4B repository never answers; the 0.6B model is whole."""
    h = FakeHub()
    h.add("Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", b"gguf" * 100, lfs=True)
    h.silent.add("Qwen/Qwen3-4B-GGUF")
    h.add("Qwen/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q8_0.gguf", b"gguf-small", lfs=True)
    h.add("Qwen/Qwen3-0.6B", "tokenizer.json", b'{"model": {"type": "BPE"}}')
    h.start()
    (private_home / ".vek" / "models").mkdir(parents=True)
    yield {"HF_HOME": str(private_home / "hf"), "HF_ENDPOINT": h.url}
    h.stop()


def interrupt(which, env, *argv):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(vek_native.__file__)), **env)
    proc = subprocess.Popen([sys.executable, "-c", CHILD, which, *argv], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.7)  # inside the slow call by now
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline().strip()
        took = time.monotonic() - sent
        after = proc.stdout.readline().strip()
        assert proc.wait(timeout=60) == 0, proc.stderr.read()
    finally:
        proc.kill()
    assert line == "interrupted", proc.stderr.read()
    assert took < 2.0  # the wait looks for signals every 100 ms; the slow call would take 20 s or more
    assert after.startswith("next "), proc.stderr.read()
    return json.loads(after[5:])


@pytest.mark.parametrize("which,first", [("infer", chat("slow", delay=30)), ("infer_stream", stalled_stream())])
def test_ctrl_c_ends_a_generation(provider, which, first):
    assert interrupt(which, provider(first)) == "fast"


def test_ctrl_c_ends_a_model_download(hub, private_home):
    assert interrupt("pull_model", hub) == str(private_home / ".vek" / "models" / "Qwen3-0.6B")


@pytest.mark.skipif(shutil.which("chromium") is None, reason="needs chromium")
def test_ctrl_c_ends_a_browser_script():
    steps = json.loads(interrupt("browser_run", {}, json.dumps(WAIT_FOREVER), json.dumps(WAIT_NOT)))["steps"]
    assert [s["status"] for s in steps] == ["ok"]
