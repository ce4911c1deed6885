"""A first look at vek_native: a runtime, a Python tool, and two proposals.

Run it from the repository root after building:

    PYTHONPATH=build python3 examples/quickstart.py

A proposal is a plan of actions: state writes and reads, assertions about the state, and tool
calls. The runtime orders the actions by what they depend on and runs each group of independent
actions together, then reports what every action did.
"""
import json

import vek_native


def weather_tool(name, params_json):
    """Every tool call of a proposal comes here, the runtime's built-in tools (read_file,
    calculate, ...) included: its name and its parameters as JSON text. The answer is the
    tool's result as JSON text; an exception fails the action."""
    params = json.loads(params_json)
    if name == "lookup_weather":
        return json.dumps({"city": params["city"], "forecast": "sunny", "high_c": 24})
    if name == "send_summary":
        return json.dumps({"sent_to": params["to"]})
    raise ValueError(f"no such tool: {name}")


def show(title, result_json):
    print(f"\n== {title}")
    result = json.loads(result_json)
    for r in result["results"]:
        detail = r.get("output", r.get("error"))
        print(f"  {r['action_id']:<10} {r['status']:<10} {json.dumps(detail)}")
    print("  cost:", json.dumps(result["cost"]))


runtime = vek_native.VekRuntime()
for tool in ("lookup_weather", "send_summary"):
    runtime.register_tool(tool)

# Three dependency levels: the two writes are independent and run together; the tool call and
# the assertion need the city; the summary needs the forecast the lookup declares it writes.
plan = {
    "id": "trip-plan",
    "source": "quickstart",
    "actions": [
        {"id": "set-city", "type": "state_write", "parameters": {"key": "city", "value": "Lisbon"},
         "failure_behavior": "skip"},
        {"id": "set-user", "type": "state_write", "parameters": {"key": "user", "value": "ana@example.com"},
         "failure_behavior": "skip"},
        {"id": "lookup", "type": "tool_call", "tool": "lookup_weather", "parameters": {"city": "Lisbon"},
         "state_dependencies": ["city"], "expected_effects": {"forecast": "known"}, "failure_behavior": "retry"},
        {"id": "check", "type": "assertion", "parameters": {"key": "city", "expected": "Lisbon"},
         "state_dependencies": ["city"], "failure_behavior": "skip"},
        {"id": "summary", "type": "tool_call", "tool": "send_summary", "parameters": {"to": "ana@example.com"},
         "state_dependencies": ["forecast", "user"]},
    ],
}
first = runtime.execute_proposal(json.dumps(plan), weather_tool)
show("first proposal", first)
print("  the result as returned:", first[:160] + "...")
print("  state:", runtime.state_snapshot())
print("  events logged so far:", runtime.event_count())

# A failing assertion whose failure behaviour is "abort" stops the proposal: the actions after
# it are skipped and every state change the proposal made is rolled back.
risky = {
    "id": "change-city",
    "source": "quickstart",
    "actions": [
        {"id": "move", "type": "state_write", "parameters": {"key": "city", "value": "Porto"}},
        {"id": "verify", "type": "assertion", "parameters": {"key": "city", "expected": "Madrid"},
         "state_dependencies": ["city"]},
        {"id": "notify", "type": "tool_call", "tool": "send_summary", "parameters": {"to": "ana@example.com"},
         "state_dependencies": ["city"], "failure_behavior": "skip"},
    ],
}
show("second proposal (assertion fails, state rolls back)", runtime.execute_proposal(json.dumps(risky), weather_tool))
print("  state:", runtime.state_snapshot())
print("  city is still", runtime.state_get("city"))
print("  events logged in total:", runtime.event_count())
