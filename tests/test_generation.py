"""Generation from Python against loopback fake providers: infer and infer_tracked through every
remote source kind with their exact texts, the fallback chain's outcome records and breakers, the
statistics files after each generation, the automatic thinking budget, streaming through a
callback (events in order, failing and blocking callbacks, stalled and broken streams),
classification, reranking and generation with memory context."""
import json
import os
import subprocess
import sys
import threading
import time

import pytest

import vek_native

FAKE = os.path.join(os.path.dirname(__file__), "fakes", "provider_fake.py")
KEY = "VEK_GEN_TEST_KEY"
COMPLEX = "Design a cache for the service"


@pytest.fixture(autouse=True)
def clean_env(monkeypatch, private_home):
    for name in ["OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY", "VLLM_MLX_ENDPOINT",
                 "VEK_BENCHMARK_PRIORS_PATH", KEY]:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HF_HOME", str(private_home / "hf"))
    monkeypatch.setenv(KEY, "sk-test")


class Fake:
    """tests/fakes/provider_fake.py on a free port; `requests()` gives what it received."""

    def __init__(self, tmp_path, routes):
        self.dir = tmp_path / ("fake-%d" % id(self))
        self.dir.mkdir()
        (self.dir / "config.json").write_text(json.dumps({"routes": routes}))
        self.log = self.dir / "log.jsonl"
        self.proc = subprocess.Popen([sys.executable, FAKE, str(self.dir / "config.json"), str(self.log)],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.base = "http://127.0.0.1:%d" % int(line.split()[1])

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def bodies(self):
        return [json.loads(r["body"]) for r in self.requests()]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def fake(tmp_path):
    made = []

    def start(routes):
        f = Fake(tmp_path, routes)
        made.append(f)
        return f

    yield start
    for f in made:
        f.stop()


def vek_dir(home):
    d = home / ".vek"
    (d / "models").mkdir(parents=True, exist_ok=True)
    return d


def register(home, schemas):
    for s in schemas:
        s.setdefault("context_length", 8192)
    (vek_dir(home) / "models.json").write_text(json.dumps(schemas))


def remote(model_id, endpoint, protocol="open_ai_compat", provider="openai", caps=("generate",), **extra):
    s = {"id": model_id, "name": model_id + "-name", "provider": provider, "family": "f",
         "capabilities": list(caps), "context_length": 100000,
         "source": {"type": "remote_api", "endpoint": endpoint, "api_key_env": KEY, "protocol": protocol}}
    s.update(extra)
    return s


def answer(body, status=200):
    return {"status": status, "headers": [["Content-Type", "application/json"]], "body": json.dumps(body)}


def chat(text, usage=None, tool_calls=None):
    message = {"role": "assistant", "content": text}
    if tool_calls:
        message["tool_calls"] = tool_calls
    body = {"choices": [{"message": message}]}
    if usage:
        body["usage"] = usage
    return answer(body)


def sse(events, **extra):
    a = {"headers": [["Content-Type", "text/event-stream"]],
         "chunks": [{"data": "data: %s\n\n" % (e if isinstance(e, str) else json.dumps(e))} for e in events]}
    a.update(extra)
    return a


def delta(**d):
    return {"choices": [{"delta": d}]}


def profiles(home, until=lambda p: True):
    """The saved profiles by model id, once `until` holds of them: a runtime still alive writes
    its statistics off the request's path (one that has ended has written them)."""
    path = home / ".vek" / "models" / "outcome_profiles.json"
    deadline = time.monotonic() + 10
    while True:
        saved = {p["model_id"]: p for p in json.loads(path.read_text())} if path.exists() else None
        if saved is not None and until(saved) or time.monotonic() > deadline:
            return saved
        time.sleep(0.01)


# ---- infer and infer_tracked over every remote source ----

GEMINI = {"candidates": [{"content": {"parts": [{"text": "from gemini"}]}}],
          "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 2, "totalTokenCount": 5}}
ANTHROPIC = {"content": [{"type": "text", "text": "from anthropic"}], "usage": {"input_tokens": 4, "output_tokens": 2}}


@pytest.mark.parametrize("source,path,body,text", [
    ({"type": "remote_api", "protocol": "open_ai_compat"}, "/v1/chat/completions", chat("from compat")["body"],
     "from compat"),
    ({"type": "remote_api", "protocol": "open_ai_responses"}, "/v1/chat/completions",
     chat("from responses")["body"], "from responses"),
    ({"type": "remote_api", "protocol": "anthropic"}, "/v1/messages", json.dumps(ANTHROPIC), "from anthropic"),
    ({"type": "remote_api", "protocol": "google"}, "/v1beta/models/m-name:generateContent", json.dumps(GEMINI),
     "from gemini"),
    ({"type": "remote_api", "protocol": "azure_open_ai", "api_version": "2024-06-01"},
     "/openai/deployments/m-name/chat/completions", chat("from azure")["body"], "from azure"),
    ({"type": "vllm_mlx", "model_name": "served-name"}, "/v1/chat/completions", chat("from vllm")["body"],
     "from vllm"),
])
def test_infer_reaches_every_remote_source(private_home, fake, source, path, body, text):
    f = fake({path: [{"status": 200, "headers": [["Content-Type", "application/json"]], "body": body}]})
    src = dict(source, endpoint=f.base)
    if src["type"] == "remote_api":
        src["api_key_env"] = KEY
    register(private_home, [{"id": "m", "name": "m-name", "provider": "p", "family": "f",
                             "capabilities": ["generate"], "source": src}])
    assert vek_native.VekRuntime().infer("Say hi", model="m", max_tokens=7) == text
    [sent] = f.requests()
    assert sent["path"].split("?")[0] == path
    body = json.loads(sent["body"])
    if source["type"] == "vllm_mlx":
        assert body["model"] == "served-name"
        # Served without a key: the key pool stays empty.
        assert (private_home / ".vek" / "models" / "key_pool_stats.json").read_text() == "{}"
    if source.get("protocol") in ("open_ai_compat", "anthropic"):
        assert body["max_tokens"] == 7 and body["temperature"] == 0.7


def test_ollama_and_proprietary_sources_fail_with_their_texts(private_home):
    register(private_home, [
        {"id": "o", "name": "o-name", "provider": "p", "family": "f", "capabilities": ["generate"],
         "source": {"type": "ollama", "model_tag": "llama3"}},
        {"id": "q", "name": "q-name", "provider": "p", "family": "f", "capabilities": ["generate"],
         "source": {"type": "proprietary", "provider": "acme", "endpoint": "http://127.0.0.1:9",
                    "auth": {"type": "api_key_env", "env_var": KEY}, "protocol": {}}},
    ])
    rt = vek_native.VekRuntime()
    with pytest.raises(RuntimeError) as e:
        rt.infer("hi", model="o")
    assert str(e.value) == ("inference failed: model 'o' has no MLX equivalent; "
                            "the GGUF backend is disabled on Apple Silicon")
    with pytest.raises(RuntimeError, match=r"^inference failed: model q is not remote$"):
        rt.infer("hi", model="q")
    with pytest.raises(RuntimeError, match=r"^model not found: nothing-here$"):
        rt.infer("hi", model="nothing-here")


def test_infer_tracked_gives_the_result_in_key_order(private_home, fake):
    call = {"id": "call_1", "type": "function", "function": {"name": "lookup", "arguments": "{\"q\":\"x\"}"}}
    f = fake({"/v1/chat/completions": [
        chat("two  words\n", usage={"prompt_tokens": 5, "completion_tokens": 17, "total_tokens": 22},
             tool_calls=[call]),
        chat("no usage here")]})
    register(private_home, [remote("m", f.base)])
    rt = vek_native.VekRuntime()
    text = rt.infer_tracked("Say hi", "m")
    result = json.loads(text)
    assert list(result) == ["latency_ms", "model_used", "text", "tool_calls", "trace_id", "usage"]
    assert result["model_used"] == "m" and result["text"] == "two  words\n"
    assert result["tool_calls"] == [{"arguments": {"q": "x"}, "id": "call_1", "name": "lookup"}]
    assert result["usage"] == {"completion_tokens": 17, "context_window": 100000, "prompt_tokens": 5,
                               "total_tokens": 22}
    assert result["trace_id"].startswith("t-") and result["trace_id"].endswith("-1")
    assert text.startswith('{"latency_ms":%d,"model_used":"m",' % result["latency_ms"])
    second = json.loads(rt.infer_tracked("Again", "m"))
    assert second["usage"] is None and second["tool_calls"] == [] and second["trace_id"].endswith("-2")
    # Output tokens: the usage's 17 for the first, the word count (3) for the second.
    p = profiles(private_home, lambda p: p["m"]["total_calls"] == 2)["m"]
    assert (p["total_calls"], p["success_count"], p["fail_count"], p["total_output_tokens"]) == (2, 2, 0, 20)


def test_max_tokens_arguments():
    rt = vek_native.VekRuntime()
    with pytest.raises(OverflowError):
        rt.infer("hi", max_tokens=-1)
    with pytest.raises(TypeError, match="argument 'max_tokens'"):
        rt.infer("hi", max_tokens="10")
    with pytest.raises(TypeError, match="argument 'prompt'"):
        rt.infer_tracked(3)


def test_done_tool_instruction_and_temperature_rule(private_home, fake):
    f = fake({"/v1/chat/completions": [sse([delta(content="ok"), "[DONE]"]), chat("ok")]})
    register(private_home, [remote("m", f.base, supported_params=["max_tokens"])])
    rt = vek_native.VekRuntime()
    done = [{"type": "function", "function": {"name": "search"}}, {"type": "function", "function": {"name": "done"}}]
    rt.infer_stream("go", None, model="m", tools_json=json.dumps(done))  # streams keep the context as given
    rt.infer("go", model="m")
    stream_body, plain_body = f.bodies()
    assert stream_body["messages"][0]["role"] == "user"
    assert "temperature" not in plain_body  # the model's parameters leave it out


def test_a_stream_answered_without_events_is_an_error(private_home, fake):
    # A whole answer, or anything else without one event of the protocol, is no stream.
    for body in [chat("whole"), answer("garbage")]:
        f = fake({"/v1/chat/completions": [body]})
        register(private_home, [remote("m", f.base)])
        seen = []
        with pytest.raises(RuntimeError) as e:
            vek_native.VekRuntime().infer_stream("hi", seen.append, model="m")
        assert str(e.value) == "stream error: inference failed: stream ended without an event of the provider's protocol"
        assert seen == []


# ---- the chain, its records and the statistics files ----

def test_statistics_files_after_a_generation(private_home, fake):
    f = fake({"/v1/chat/completions": [chat("hello world")]})
    register(private_home, [remote("m", f.base)])
    vek_native.VekRuntime().infer("Say hi", model="m")
    models = private_home / ".vek" / "models"
    saved = json.loads((models / "outcome_profiles.json").read_text())
    assert [p["model_id"] for p in saved] == ["m"]
    assert list(saved[0]) == ["model_id", "total_calls", "success_count", "fail_count", "total_latency_ms",
                              "total_input_tokens", "total_output_tokens", "task_stats", "ema_quality",
                              "quality_per_1k_tokens", "updated_at"]
    assert saved[0]["total_output_tokens"] == 2 and list(saved[0]["task_stats"]) == ["generate"]
    keys = json.loads((models / "key_pool_stats.json").read_text())
    assert list(keys) == [f.base]
    [stats] = keys[f.base]
    assert list(stats) == ["env_var", "total_requests", "successes", "failures", "rate_limits", "total_latency_ms",
                           "total_input_tokens", "total_output_tokens", "last_rate_limit_at", "last_success_at"]
    assert (stats["env_var"], stats["successes"], stats["failures"]) == (KEY, 1, 0)
    text = (models / "outcome_profiles.json").read_text()
    assert text.startswith('[\n  {\n    "model_id": "m",\n    "total_calls": 1,') and not text.endswith("\n")
    # No temporary file is left beside them.
    assert sorted(p.name for p in models.iterdir()) == ["key_pool_stats.json", "outcome_profiles.json"]


def test_a_failed_explicit_model_counts_one_failure(private_home, fake):
    f = fake({"/v1/chat/completions": [answer({"error": "bad key"}, status=401)]})
    register(private_home, [remote("m", f.base)])
    with pytest.raises(RuntimeError, match=r"^inference failed: API returned 401 Unauthorized: "):
        vek_native.VekRuntime().infer("hi", model="m")
    p = profiles(private_home)["m"]  # total_calls counts successes only
    assert (p["total_calls"], p["fail_count"], p["success_count"]) == (0, 1, 0)


def frontier_pair(private_home, fake, first_status):
    bad = fake({"/v1/chat/completions": [answer({"error": "nope"}, status=first_status)]})
    good = fake({"/v1/chat/completions": [chat("answer")]})
    register(private_home, [remote("anthropic/a", bad.base, provider="anthropic"),
                            remote("openai/b", good.base, provider="openai")])
    return bad, good


def test_a_fallbacks_answer_is_credited_to_the_model_that_gave_it(private_home, fake, monkeypatch):
    bad, good = frontier_pair(private_home, fake, 401)
    schemas = (vek_dir(private_home) / "models.json").read_text()
    # The router draws the first candidate, and each answer of "openai/b" makes it likelier to
    # come first again: every attempt starts afresh, with a home and a runtime of its own, until
    # "anthropic/a" was drawn first and failed.
    for attempt in range(40):
        home = private_home.parent / f"attempt{attempt}"
        (vek_dir(home) / "models.json").write_text(schemas)
        monkeypatch.setenv("HOME", str(home))
        rt = vek_native.VekRuntime()
        r = json.loads(rt.infer_tracked("What is the capital of France?"))
        assert r["model_used"] == "openai/b" and r["text"] == "answer"
        if bad.requests():
            break
    assert len(bad.requests()) == 1, "the router never drew the failing model first"
    p = profiles(home, lambda p: len(p) == 2)
    a, b = p["anthropic/a"], p["openai/b"]
    # The failure goes to the model that failed, the answer to the model that gave it.
    assert (a["success_count"], a["fail_count"], a["total_calls"]) == (0, 1, 0)
    assert (b["success_count"], b["fail_count"]) == (1, 0)
    # A 401 counts twice against the breaker: one more failure opens it.
    with pytest.raises(RuntimeError, match="API returned 401"):
        rt.infer("hi", model="anthropic/a")
    for _ in range(5):
        assert json.loads(rt.route_model("What is the capital of France?"))["model_id"] == "openai/b"


def test_an_exhausted_chain_counts_one_failure_per_attempt(private_home, fake):
    a = fake({"/v1/chat/completions": [answer({"error": "busy"}, status=500)]})
    b = fake({"/v1/chat/completions": [answer({"error": "busy"}, status=503)]})
    register(private_home, [remote("anthropic/a", a.base, provider="anthropic"),
                            remote("openai/b", b.base, provider="openai")])
    rt = vek_native.VekRuntime()
    with pytest.raises(RuntimeError, match=r"^inference failed: API returned 50[03] "):
        rt.infer("What is the capital of France?")
    p = profiles(private_home, lambda p: len(p) == 2)
    assert {m: (q["success_count"], q["fail_count"]) for m, q in p.items()} == {"anthropic/a": (0, 1),
                                                                               "openai/b": (0, 1)}


def test_route_model_with_open_and_half_open_breakers_and_rate_limits(private_home, fake):
    # Three ordinary failures open the breaker of "openai/b": routing keeps to the other model.
    a = fake({"/v1/chat/completions": [chat("fine")]})
    b = fake({"/v1/chat/completions": [answer({"error": "down"}, status=500)]})
    register(private_home, [remote("anthropic/a", a.base, provider="anthropic"),
                            remote("openai/b", b.base, provider="openai")])
    rt = vek_native.VekRuntime()
    for _ in range(3):
        with pytest.raises(RuntimeError):
            rt.infer("hi", model="openai/b")
    for _ in range(5):
        d = json.loads(rt.route_model("What is the capital of France?"))
        assert d["model_id"] == "anthropic/a" and d["fallbacks"] == []
    # A rate-limited model is left out whatever its breaker says.
    c = fake({"/v1/chat/completions": [answer({"error": {"status": "RESOURCE_EXHAUSTED"}}, status=429)]})
    register(private_home, [remote("anthropic/a", a.base, provider="anthropic"),
                            remote("openai/c", c.base, provider="openai")])
    rt = vek_native.VekRuntime()
    with pytest.raises(RuntimeError, match="API returned 429"):
        rt.infer("hi", model="openai/c")
    for _ in range(5):
        assert json.loads(rt.route_model("What is the capital of France?"))["model_id"] == "anthropic/a"


def test_quality_first_cold_start_then_learning(private_home, fake):
    f = fake({"/v1/chat/completions": [chat("hi there")]})
    local = {"id": "acme/local:4bit", "name": "Acme-Local", "provider": "acme", "family": "f",
             "capabilities": ["generate"], "context_length": 8192, "cost": {"size_mb": 1500},
             "source": {"type": "mlx", "hf_repo": "acme/local"}}
    folder = vek_dir(private_home) / "models" / "Acme-Local"
    folder.mkdir(parents=True)
    (folder / "config.json").write_text("{}")
    register(private_home, [remote("anthropic/a", f.base, provider="anthropic"), local])
    rt = vek_native.VekRuntime()
    # Interactive work goes to the frontier model while the local one has proven nothing.
    d = json.loads(rt.route_model("What is the capital of France?"))
    assert d["model_id"] == "anthropic/a" and d["strategy"] == "schema_based"
    assert json.loads(rt.infer_tracked("What is the capital of France?"))["model_used"] == "anthropic/a"
    assert profiles(private_home, lambda p: "anthropic/a" in p)["anthropic/a"]["success_count"] == 1


def test_automatic_thinking_budget_stays_below_max_tokens(private_home, fake):
    f = fake({"/v1/messages": [answer(ANTHROPIC)]})
    register(private_home, [remote("t", f.base, protocol="anthropic", supported_params=["extended_thinking",
                                                                                          "max_tokens"])])
    rt = vek_native.VekRuntime()
    rt.infer(COMPLEX, model="t")  # 4096 tokens: half of them for thinking
    rt.infer(COMPLEX, model="t", max_tokens=20000)  # the full 8000
    rt.infer(COMPLEX, model="t", max_tokens=1500)  # too small for the providers' minimum: none
    rt.infer("What is the capital of France?", model="t")  # not complex: none
    sent = [(b["max_tokens"], b.get("thinking", {}).get("budget_tokens")) for b in f.bodies()]
    assert sent == [(4096, 2048), (20000, 8000), (1500, None), (4096, None)]


# ---- streaming ----

def stream_model(private_home, fake, answers, protocol="open_ai_compat"):
    path = "/v1/messages" if protocol == "anthropic" else "/v1/chat/completions"
    f = fake({path: answers})
    register(private_home, [remote("s", f.base, protocol=protocol)])
    return f


def test_stream_events_reach_the_callback_in_order(private_home, fake):
    events = [delta(content="Hel"), delta(content="lo"),
              delta(tool_calls=[{"index": 1, "id": "c1", "function": {"name": "second", "arguments": ""}}]),
              delta(tool_calls=[{"index": 0, "function": {"name": "first", "arguments": "{\"a\":"}}]),
              delta(tool_calls=[{"index": 0, "function": {"arguments": "1}"}}]),
              delta(tool_calls=[{"index": 1, "function": {"arguments": "[1]"}}]), "[DONE]"]
    stream_model(private_home, fake, [sse(events)])
    seen = []
    threads = set()

    def on_event(e):
        seen.append(e)
        threads.add(threading.get_ident())

    result = vek_native.VekRuntime().infer_stream("hi", on_event, model="s")
    assert seen == ['{"data":"Hel","type":"text"}', '{"data":"lo","type":"text"}',
                    '{"index":1,"name":"second","type":"tool_start"}',
                    '{"index":0,"name":"first","type":"tool_start"}',
                    '{"data":"{\\"a\\":","index":0,"type":"tool_delta"}',
                    '{"data":"1}","index":0,"type":"tool_delta"}',
                    '{"data":"[1]","index":1,"type":"tool_delta"}']
    assert threads == {threading.get_ident()}
    assert result == ('{"text":"Hello","tool_calls":[{"arguments":{"a":1},"name":"first"},'
                      '{"arguments":{},"id":"c1","name":"second"}]}')


def test_failing_and_blocking_callbacks_do_not_wedge_the_stream(private_home, fake, capfd):
    stream_model(private_home, fake, [sse([delta(content=str(i)) for i in range(5)] + ["[DONE]"])])
    rt = vek_native.VekRuntime()
    calls = []

    def raising(e):
        calls.append(e)
        raise ValueError("callback broke")

    assert json.loads(rt.infer_stream("hi", raising, model="s"))["text"] == "01234"
    assert len(calls) == 5
    assert capfd.readouterr().err.count("ValueError: callback broke") == 5

    nested = []

    def blocking(e):
        try:
            rt.infer("inner", model="s")
        except RuntimeError as exc:  # the nested wait is refused
            nested.append(str(exc))
        rt.state_set("k", "1")  # methods that do not wait still work here

    assert json.loads(rt.infer_stream("hi", blocking, model="s"))["text"] == "01234"
    assert len(nested) == 5 and rt.state_get("k") == "1"
    assert all(n.startswith("Cannot start a runtime from within a runtime.") for n in nested)
    assert json.loads(rt.infer_stream("hi", None, model="s"))["text"] == "01234"
    assert capfd.readouterr().err.count("TypeError") == 5


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(3)], ids=type)
def test_a_stream_callback_raising_what_is_not_an_exception_ends_the_stream(private_home, fake, raised):
    stream_model(private_home, fake, [sse([delta(content=str(i)) for i in range(5)] + ["[DONE]"])])
    rt = vek_native.VekRuntime()
    calls = []

    def stop(e):
        calls.append(e)
        raise raised

    with pytest.raises(type(raised)) as e:
        rt.infer_stream("hi", stop, model="s")
    assert e.value is raised and len(calls) == 1
    assert json.loads(rt.infer_stream("hi", None, model="s"))["text"] == "01234"


@pytest.mark.parametrize("tail,message", [
    ({"abort": True}, "stream error: inference failed: "),
    ({"chunks": [{"data": "data: {\"error\": {\"message\": \"overloaded\"}}\n\n"}]}, "stream error: inference failed: "),
])
def test_a_broken_stream_ends_with_an_error(private_home, fake, tail, message):
    a = sse([delta(content="part")])
    if "chunks" in tail:
        a["chunks"] += tail["chunks"]
    else:
        a.update(tail)
    stream_model(private_home, fake, [a])
    seen = []
    with pytest.raises(RuntimeError) as e:
        vek_native.VekRuntime().infer_stream("hi", seen.append, model="s")
    assert str(e.value).startswith(message)
    assert seen == ['{"data":"part","type":"text"}']


def test_stream_errors_before_the_start(private_home, fake):
    f = stream_model(private_home, fake, [answer({"error": "no"}, status=400)])
    register(private_home, [remote("s", f.base), {"id": "o", "name": "o-name", "provider": "p", "family": "f",
                                                  "capabilities": ["generate"],
                                                  "source": {"type": "ollama", "model_tag": "x"}}])
    rt = vek_native.VekRuntime()
    seen = []
    with pytest.raises(RuntimeError, match=r"^stream error: model not found: nope$"):
        rt.infer_stream("hi", seen.append, model="nope")
    with pytest.raises(RuntimeError, match=r"^stream error: inference failed: model 'o' has no MLX equivalent;"):
        rt.infer_stream("hi", seen.append, model="o")
    with pytest.raises(RuntimeError, match=r"^stream error: inference failed: API returned 400 Bad Request: "):
        rt.infer_stream("hi", seen.append, model="s")
    for bad in ["{}", "[1] x", "not json"]:
        with pytest.raises(ValueError, match="^invalid tools JSON: "):
            rt.infer_stream("hi", seen.append, model="s", tools_json=bad)
    assert seen == []
    # Streams record no outcome and save nothing.
    assert not (private_home / ".vek" / "models" / "outcome_profiles.json").exists()


def test_anthropic_stream(private_home, fake):
    events = [{"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
              {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hi"}},
              {"type": "message_stop"}]
    chunks = [{"data": "event: %s\ndata: %s\n\n" % (e["type"], json.dumps(e))} for e in events]
    stream_model(private_home, fake, [{"headers": [["Content-Type", "text/event-stream"]], "chunks": chunks}],
                 protocol="anthropic")
    seen = []
    assert vek_native.VekRuntime().infer_stream("hi", seen.append, model="s") == '{"text":"Hi","tool_calls":[]}'
    assert seen == ['{"data":"Hi","type":"text"}']


# ---- classification and reranking ----

def test_classify_scores_labels_against_the_answer(private_home, fake):
    f = fake({"/v1/chat/completions": [chat("Positive."), chat("learning"), chat("  ")]})
    register(private_home, [remote("c", f.base)])
    rt = vek_native.VekRuntime()
    assert rt.classify("great film", ["negative", "Positive"], model="c") == (
        '[{"label":"Positive","score":1.0},{"label":"negative","score":0.0}]')
    body = f.bodies()[0]
    assert body["messages"][-1]["content"] == (
        "Classify the following text into one of these categories:\n1. negative\n2. Positive\n\n"
        "Text: great film\n\nRespond with ONLY the category name, nothing else.")
    assert body["max_tokens"] == 32 and body["temperature"] == 0.0
    assert json.loads(rt.classify("t", ["machine learning", "art"], model="c")) == [
        {"label": "machine learning", "score": 1.0}, {"label": "art", "score": 0.0}]
    # Nothing matched: the scores stay as computed, in label order.
    assert json.loads(rt.classify("t", ["a", "b"], model="c")) == [{"label": "a", "score": 0.0},
                                                                     {"label": "b", "score": 0.0}]
    with pytest.raises(RuntimeError, match="^model not found: missing$"):
        rt.classify("t", ["a"], model="missing")
    with pytest.raises(TypeError, match="argument 'labels'"):
        rt.classify("t", "a")


def test_rerank_orders_documents_by_the_judgement(private_home, fake):
    f = fake({"/v1/chat/completions": [chat("no"), chat("Yes."), chat("maybe so"), chat("yes")]})
    register(private_home, [remote("r", f.base, caps=["rerank"]), remote("g", f.base)])
    rt = vek_native.VekRuntime()
    docs = ["d0", "d1", "d2", "d3"]
    assert rt.rerank("q", docs, model="r") == (
        '{"ranked":[{"index":1,"score":1.0,"document":"d1"},{"index":3,"score":1.0,"document":"d3"},'
        '{"index":2,"score":0.5,"document":"d2"},{"index":0,"score":0.0,"document":"d0"}],"model_used":"r-name"}')
    prompt = f.bodies()[0]["messages"][-1]["content"]
    assert prompt.startswith("<|im_start|>system\nJudge whether the Document meets the requirements")
    assert "<Instruct>: Given a web search query, retrieve relevant passages that answer the query\n<Query>: q\n" \
           "<Document>: d0<|im_end|>" in prompt
    assert f.bodies()[0]["max_tokens"] == 3
    top = json.loads(rt.rerank("q", ["x"], model="r-name", top_n=0, instruction=""))
    assert top == {"ranked": [], "model_used": "r-name"}
    assert rt.rerank("q", [], model=None) == '{"ranked":[]}'
    with pytest.raises(RuntimeError, match="^inference failed: no reranker model available \u2014 pull"):
        rt.rerank("q", ["x"])
    with pytest.raises(RuntimeError, match="^inference failed: rerank: unknown reranker model zz$"):
        rt.rerank("q", ["x"], model="zz")
    with pytest.raises(RuntimeError, match="^inference failed: model g-name does not declare the Rerank capability$"):
        rt.rerank("q", ["x"], model="g")


# ---- generation with memory context ----

def test_infer_with_context_sends_the_memory_context(private_home, fake):
    f = fake({"/v1/chat/completions": [chat("grounded"), chat("tracked")]})
    register(private_home, [remote("m", f.base)])
    rt = vek_native.VekRuntime()
    assert rt.infer_with_context("What about the cache?", "m") == "grounded"
    assert f.bodies()[0]["messages"][0]["role"] == "user"  # an empty memory gives no context
    rt.add_fact("cache", "The cache keeps 100 entries", "fact")
    tracked = json.loads(rt.infer_with_context_tracked("What about the cache?", model="m", max_tokens=9))
    assert tracked["text"] == "tracked" and tracked["model_used"] == "m"
    system = f.bodies()[1]["messages"][0]
    assert system["role"] == "system" and "The cache keeps 100 entries" in system["content"]
    with pytest.raises(RuntimeError, match="^model not found: x$"):
        rt.infer_with_context("q", model="x")


# ---- breakers over time: open, passable again after the cooldown, the probe ----

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"

BREAKER_SCRIPT = r'''
import json, sys, vek_native
clock = sys.argv[1]
def at(offset):
    open(clock, "w").write("+%d" % offset)
rt = vek_native.VekRuntime()
prompt = "What is the capital of France?"
def routed():
    d = json.loads(rt.route_model(prompt))
    return [d["model_id"]] + d["fallbacks"]
def fails():
    try:
        rt.infer("hi", model="openai/b")
        return False
    except RuntimeError:
        return True
out = {}
out["before"] = sorted(routed())
out["three_failures"] = [fails() for _ in range(3)]
out["open"] = [routed() for _ in range(3)]
at(400)  # past the 300 s cooldown: passable, and looking changes nothing
out["cooled"] = [sorted(routed()) for _ in range(2)]
out["probe_fails"] = fails()  # the probe's failure opens it again at once
out["reopened"] = routed()
at(800)
out["probe_succeeds"] = not fails()
out["closed"] = sorted(routed())
print(json.dumps(out))
'''


@pytest.mark.skipif(not os.path.exists(FAKETIME), reason="libfaketime is not installed (scripts/setup)")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="libfaketime's clock hooks hang while the AddressSanitizer runtime starts")
def test_route_model_follows_breakers_open_half_open_and_closed(private_home, fake, tmp_path):
    a = fake({"/v1/chat/completions": [chat("fine")]})
    down = answer({"error": "down"}, status=500)
    b = fake({"/v1/chat/completions": [down, down, down, down, chat("back")]})
    register(private_home, [remote("anthropic/a", a.base, provider="anthropic"),
                            remote("openai/b", b.base, provider="openai")])
    clock = tmp_path / "clock"
    clock.write_text("+0")
    env = dict(os.environ, FAKETIME_TIMESTAMP_FILE=str(clock), FAKETIME_NO_CACHE="1", DONT_FAKE_MONOTONIC="1",
               LD_PRELOAD=" ".join(p for p in [os.environ.get("LD_PRELOAD"), FAKETIME] if p),
               PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", BREAKER_SCRIPT, str(clock)], env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    both = ["anthropic/a", "openai/b"]
    assert out["before"] == both
    assert out["three_failures"] == [True, True, True]
    assert out["open"] == [["anthropic/a"]] * 3
    assert out["cooled"] == [both, both]
    assert out["probe_fails"] is True
    assert out["reopened"] == ["anthropic/a"]
    assert out["probe_succeeds"] is True
    assert out["closed"] == both


def test_generation_and_streaming_release_the_interpreter_lock(private_home, fake):
    from test_runtime_methods import ticks_during

    slow_chunks = [{"data": "data: %s\n\n" % json.dumps(delta(content="x")), "delay": 0.05} for _ in range(5)]
    f = fake({"/v1/chat/completions": [dict(chat("late"), delay=0.2),
                                       {"headers": [["Content-Type", "text/event-stream"]], "chunks": slow_chunks}]})
    register(private_home, [remote("m", f.base)])
    rt = vek_native.VekRuntime()
    _, _, inside = ticks_during(lambda: rt.infer("hi", model="m"))
    assert inside >= 5
    seen = []
    _, _, inside = ticks_during(lambda: rt.infer_stream("hi", seen.append, model="m"))
    assert inside >= 5 and len(seen) == 5
