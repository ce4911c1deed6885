"""The examples of docs/formats.md, run through the module: every block marked `json <name>`
there is read here and used the way that page says, so the page cannot drift from the code."""
import json
import os
import re
import shutil
import threading
from http.server import ThreadingHTTPServer

import pytest

import vek_native
from test_generation import KEY, Fake, answer, chat  # noqa: F401  (the loopback provider fake)

PAGE = os.path.join(os.path.dirname(__file__), "..", "docs", "formats.md")


def examples():
    with open(PAGE, encoding="utf-8") as f:
        text = f.read()
    found = {}
    for name, body in re.findall(r"^```json (\S+)\n(.*?)^```$", text, re.S | re.M):
        assert name not in found, f"two examples named {name}"
        found[name] = body
    return found


EXAMPLES = examples()


def example(name):
    return json.loads(EXAMPLES[name])


def test_the_page_has_every_example():
    assert sorted(EXAMPLES) == sorted(["proposal", "initial-state", "model-openai", "model-anthropic",
                                       "model-gemini", "tools-openai", "agent-spec", "agent-output", "task",
                                       "browse-script", "memory-file"])


def weather_tool(name, params_json):
    params = json.loads(params_json)
    if name == "lookup_weather":
        return json.dumps({"city": params["city"], "forecast": "sunny"})
    return json.dumps({"sent_to": params["to"]})


def test_proposal_verifies_and_runs():
    text = EXAMPLES["proposal"]
    rt = vek_native.VekRuntime()
    for tool in ("lookup_weather", "send_summary"):
        rt.register_tool(tool)
    verdict = json.loads(rt.verify_proposal(text))
    assert verdict["valid"], verdict["issues"]
    result = json.loads(rt.execute_proposal(text, weather_tool))
    assert result["proposal_id"] == "weather-summary"
    assert [r["status"] for r in result["results"]] == ["succeeded"] * 5
    assert json.loads(rt.state_get("city")) == "Lisbon"
    # The module functions take the same text, and the initial state example.
    state = EXAMPLES["initial-state"]
    assert json.loads(vek_native.verify(text, state, ["lookup_weather", "send_summary"]))["valid"]
    assert json.loads(vek_native.simulate(text, state)) == {"city": "Lisbon", "visits": 2}
    assert json.loads(vek_native.execute(text, ["lookup_weather", "send_summary"], weather_tool))["results"]


REMOTE = {  # example -> the path the fake answers and its reply body
    "model-openai": ("/v1/chat/completions", chat("from compat")["body"], "from compat"),
    "model-anthropic": ("/v1/messages",
                        json.dumps({"content": [{"type": "text", "text": "from anthropic"}],
                                    "usage": {"input_tokens": 4, "output_tokens": 2}}), "from anthropic"),
    "model-gemini": ("/v1beta/models/gemini-2.5-flash:generateContent",
                     json.dumps({"candidates": [{"content": {"parts": [{"text": "from gemini"}]}}]}), "from gemini"),
}


@pytest.mark.parametrize("name", sorted(REMOTE))
def test_remote_model_schemas_register_and_answer(name, private_home, tmp_path, monkeypatch):
    path, body, text = REMOTE[name]
    fake = Fake(tmp_path, {path: [answer(json.loads(body))]})
    try:
        schema = example(name)
        schema["source"]["endpoint"] = fake.base
        monkeypatch.setenv(schema["source"]["api_key_env"], "sk-example")
        vek_native.VekRuntime().register_model(json.dumps(schema))
        rt = vek_native.VekRuntime()
        [listed] = [m for m in json.loads(rt.list_models_unified()) if m["id"] == schema["id"]]
        assert listed["available"]
        assert rt.infer("Say hi", model=schema["id"], max_tokens=8) == text
        [sent] = fake.requests()
        assert sent["path"].split("?")[0] == path
        assert "sk-example" in json.dumps(sent["headers"]) + sent["path"]
    finally:
        fake.stop()


def test_tools_reach_the_provider_unchanged(private_home, tmp_path, monkeypatch):
    events = [{"choices": [{"delta": {"content": "ok"}}]}]
    stream = {"headers": [["Content-Type", "text/event-stream"]],
              "chunks": [{"data": "data: %s\n\n" % json.dumps(e)} for e in events] + [{"data": "data: [DONE]\n\n"}]}
    fake = Fake(tmp_path, {"/v1/chat/completions": [stream]})
    try:
        schema = example("model-openai")
        schema["source"]["endpoint"] = fake.base
        monkeypatch.setenv(schema["source"]["api_key_env"], "sk-example")
        vek_native.VekRuntime().register_model(json.dumps(schema))
        seen = []
        result = vek_native.VekRuntime().infer_stream("Weather in Lisbon?", seen.append, model=schema["id"],
                                                      tools_json=EXAMPLES["tools-openai"])
        assert json.loads(result)["text"] == "ok"
        assert json.loads(seen[0]) == {"type": "text", "data": "ok"}
        [sent] = fake.requests()
        assert json.loads(sent["body"])["tools"] == example("tools-openai")
    finally:
        fake.stop()


def test_agent_spec_and_output_drive_the_patterns():
    spec_text = EXAMPLES["agent-spec"]
    output = example("agent-output")
    received = []

    def agent(spec_json, task):
        received.append(json.loads(spec_json))
        return json.dumps(output)

    swarm = json.loads(vek_native.run_swarm("parallel", f"[{spec_text}]", "Plan a day in Lisbon", agent))
    assert swarm["task"] == "Plan a day in Lisbon"
    assert swarm["outputs"][0]["answer"] == output["answer"]
    assert swarm["outputs"][0]["tokens"] == output["tokens"]
    assert received[0]["name"] == "weather" and received[0]["metadata"] == {"role": "weather"}
    vote = json.loads(vek_native.run_vote(f"[{spec_text}, {spec_text}]", "Weather?", agent))
    assert vote["winner"] == output["answer"] and vote["agreement_ratio"] == 1.0


def test_task_runs_and_create_task_writes_the_same_form():
    task = EXAMPLES["task"]

    def agent(spec_json, prompt):
        assert json.loads(spec_json)["metadata"] == {"role": "clock"}
        return json.dumps({"name": "clock", "answer": "noon " + prompt, "turns": 1, "tool_calls": 0,
                           "duration_ms": 1.0})

    run = json.loads(vek_native.run_task(task, agent))
    assert run["status"] == "completed" and run["answer"] == "noon Report the time"
    assert sorted(run) == sorted(["execution_id", "started_at", "finished_at", "status", "answer", "error",
                                  "duration_ms"])
    made = json.loads(vek_native.create_task("check-in", "Report the time", "interval", "30s"))
    assert list(made) == list(example("task"))


def test_memory_file_loads_and_is_written_back(tmp_path):
    path = tmp_path / "memory.json"
    path.write_text(EXAMPLES["memory-file"])
    rt = vek_native.VekRuntime()
    assert rt.load_memory(str(path)) == 2
    out = tmp_path / "again.json"
    rt.persist_memory(str(out))
    assert json.loads(out.read_text()) == example("memory-file")


def test_context_delivers_each_fact_once():
    rt = vek_native.VekRuntime()
    rt.add_fact("lisbon", "Lisbon is the capital of Portugal", "pattern")
    rt.add_fact("tone", "Answer in one sentence", "constraint")
    first = rt.build_context("capital of Portugal")
    second = rt.build_context("capital of Portugal")
    assert "Lisbon is the capital" in first and "Lisbon is the capital" not in second
    assert "Answer in one sentence" in first and "Answer in one sentence" in second


@pytest.mark.skipif(shutil.which("chromium") is None, reason="needs chromium")
def test_browse_script_runs_every_operation():
    from test_browser import Site

    server = ThreadingHTTPServer(("127.0.0.1", 0), Site)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    rt = vek_native.VekRuntime()
    try:
        script = EXAMPLES["browse-script"].replace("http://127.0.0.1:8000", base)
        steps = json.loads(rt.browser_run(script))["steps"]
        ops = [op["op"] for op in json.loads(script)["operations"]]
        assert [s["op"] for s in steps] == ops
        assert {s["op"] for s in steps} >= {"navigate", "observe", "click", "type", "scroll", "keypress", "wait",
                                           "set_cookies", "set_extra_headers", "set_local_storage"}
        assert [s["error"] for s in steps if s["status"] != "ok"] == []
        assert all(s["data"]["success"] for s in steps if s["op"] == "wait")
        assert Site.seen["/form.html"]["x-demo"] == "1"
        assert "session=abc" in Site.seen["/form.html"].get("cookie", "")
        # A condition outside the four fails its step with the text the page quotes.
        [bad] = json.loads(rt.browser_run('{"operations": [{"op": "wait", "condition": "idle"}]}'))["steps"]
        assert bad["error"] == "unknown wait condition: idle"
        # An id no observation gave fails with the internal remedy the page explains.
        [lost] = json.loads(rt.browser_run('{"operations": [{"op": "click", "element_id": "el_99"}]}'))["steps"]
        assert lost["error"] == "Element not found: No cached BackendNodeId for 'el_99'. Call get_accessibility_tree() first."
    finally:
        rt.browser_close()
        server.shutdown()
