"""A first agent session: a model plans, the runtime checks and runs the plan, memory keeps what
happened, and two agents build on it.

Run it from the repository root after building:

    PYTHONPATH=build python3 examples/agent_session.py

With a provider key (ANTHROPIC_API_KEY, OPENAI_API_KEY or GOOGLE_API_KEY) one of that provider's
models writes the plan. Without one, a tiny in-process checkpoint answers (one token repeated,
so it writes no plan) and the session says so and goes on with the example plan below.
"""
import json
import os
import sys

import vek_native

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from generation import PROVIDER_KEYS, local_tiny_model, remote_model  # noqa: E402

TASK = "Look up the weather in Lisbon and send a summary to ana@example.com."
PROMPT = f"""You plan tasks as JSON proposals for a runtime. Task: {TASK}
Tools: lookup_weather(city), send_summary(to). Answer with one JSON object only:
{{"id": "...", "source": "model", "actions": [{{"id": "...", "type": "tool_call", "tool": "...",
"parameters": {{...}}}}, {{"id": "...", "type": "state_write", "parameters": {{"key": "...", "value": "..."}}}}]}}"""

EXAMPLE_PLAN = {
    "id": "weather-summary",
    "source": "example",
    "actions": [
        {"id": "set-city", "type": "state_write", "parameters": {"key": "city", "value": "Lisbon"}},
        {"id": "lookup", "type": "tool_call", "tool": "lookup_weather", "parameters": {"city": "Lisbon"},
         "state_dependencies": ["city"], "expected_effects": {"forecast": "known"}},
        {"id": "summary", "type": "tool_call", "tool": "send_summary", "parameters": {"to": "ana@example.com"},
         "state_dependencies": ["forecast"]},
    ],
}


def tools(name, params_json):
    params = json.loads(params_json)
    if name == "lookup_weather":
        return json.dumps({"city": params.get("city"), "forecast": "sunny", "high_c": 24})
    if name == "send_summary":
        return json.dumps({"sent_to": params.get("to")})
    raise ValueError(f"no such tool: {name}")


def first_json_object(text):
    """The first JSON object in a model's text (models wrap plans in prose or code fences)."""
    decoder = json.JSONDecoder()
    for start in (i for i, c in enumerate(text) if c == "{"):
        try:
            value, _ = decoder.raw_decode(text, start)
        except ValueError:
            continue
        if isinstance(value, dict) and isinstance(value.get("actions"), list):
            return value
    return None


def choose_model():
    local = None if any(os.environ.get(var) for var in PROVIDER_KEYS) else local_tiny_model()
    if local:
        # A runtime reads the registry once, at its first model call: register, then start anew.
        vek_native.VekRuntime().register_model(json.dumps(local))
    rt = vek_native.VekRuntime()
    return rt, (local["id"] if local else remote_model(rt)), local is not None


def main():
    rt, model, local = choose_model()
    for tool in ("lookup_weather", "send_summary"):
        rt.register_tool(tool)

    print(f"== 1. {model} plans: {TASK}")
    answer = rt.infer(PROMPT, model=model, max_tokens=12 if local else 600) if model else ""
    print("   answer:", (answer[:200] + "...") if len(answer) > 200 else answer)
    plan = first_json_object(answer)
    if plan is None:
        print("   (no plan in that answer: going on with the example plan)")
        plan = EXAMPLE_PLAN

    print("\n== 2. the runtime checks the plan, then runs it level by level")
    check = json.loads(rt.verify_proposal(json.dumps(plan)))
    print("   verified:", json.dumps(check)[:200])
    result = json.loads(rt.execute_proposal(json.dumps(plan), tools))
    for r in result["results"]:
        print(f"   {r['action_id']:<12} {r['status']:<10} {json.dumps(r.get('output', r.get('error')))[:80]}")

    print("\n== 3. memory keeps what happened")
    outcome = "; ".join(f"{r['action_id']} {r['status']}" for r in result["results"])
    rt.add_fact("weather-summary", f"Ran the plan for: {TASK} Outcome: {outcome}.", "observation")
    rt.add_fact("ana@example.com", "Ana receives the Lisbon weather summaries.", "preference")
    print(rt.build_context("What did we send to Ana about Lisbon?")[:400])

    print("\n== 4. two agents build on it (an agent function stands in for their model)")

    def agent(spec_json, task):
        spec = json.loads(spec_json)
        says = {"writer": "Lisbon today: sunny, 24 C.", "editor": "Sunny Lisbon, 24 C: enjoy the day, Ana!"}
        return json.dumps({"name": spec["name"], "answer": says[spec["name"]], "turns": 1, "tool_calls": 0,
                           "duration_ms": 1.0})

    stages = [{"name": n, "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}} for n in ("writer", "editor")]
    pipeline = json.loads(vek_native.run_pipeline(json.dumps(stages), "Write Ana's summary", agent))
    print("   pipeline:", pipeline["final_answer"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
