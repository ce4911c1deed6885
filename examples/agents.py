"""Agents over the agent runner: a swarm, a pipeline, a vote and a task loop.

Run it from the repository root after building:

    PYTHONPATH=build python3 examples/agents.py

The runtime never runs a model for these: each agent run calls the agent function you give it
with the agent's description (JSON text) and its input, and reads its answer (JSON text). Here
the function answers from a small script; a real one would ask a model. Agents that run in
parallel overlap: each call runs on a thread of its own while the others wait.
"""
import json
import time

import vek_native


def agent(spec_json, task):
    spec = json.loads(spec_json)
    role = spec["metadata"].get("role", "")
    time.sleep(0.2)  # stands in for the model's time; the interpreter lock is free meanwhile
    answers = {
        "weather": "Lisbon: sunny, 24 C.",
        "transport": "Metro line blue runs every 6 minutes.",
        "food": "Try the pasteis de nata in Belem.",
        "outline": "1. weather 2. getting around 3. food",
        "writer": "A short guide: sunny days, blue metro line, pastries in Belem.",
        "editor": "Sunny Lisbon: take the blue metro line to Belem for pastries.",
    }
    answer = answers.get(role) or ("Lisbon" if "capital" in task else f"checked at {time.strftime('%X')}")
    return json.dumps({"name": spec["name"], "answer": answer, "turns": 1, "tool_calls": 0, "duration_ms": 200.0})


def spec(name, role="", prompt=""):
    return {"name": name, "system_prompt": prompt, "tools": [], "max_turns": 4, "metadata": {"role": role}}


vek_native.register_agent_runner(agent)

# Three researchers at once, then their answers as one summary (sections, no synthesizer).
researchers = [spec("weather", "weather"), spec("transport", "transport"), spec("food", "food")]
started = time.monotonic()
swarm = json.loads(vek_native.run_swarm("parallel", json.dumps(researchers), "Plan a day in Lisbon"))
print(f"== swarm of 3 in {time.monotonic() - started:.2f} s (each agent takes 0.2 s)")
print(swarm["final_summary"])

# Stages one after another: each sees the task and what the stages before it found.
stages = [spec("outline", "outline"), spec("writer", "writer"), spec("editor", "editor")]
pipeline = json.loads(vek_native.run_pipeline(json.dumps(stages), "Write a one-line Lisbon guide"))
print("\n== pipeline:", pipeline["final_answer"])

# Five voters; answers compared trimmed and lower-cased.
vote = json.loads(vek_native.run_vote(json.dumps([spec(f"v{i}") for i in range(5)]), "What is the capital of Portugal?"))
print(f"\n== vote: {vote['winner']} (agreement {vote['agreement_ratio']:.0%})")

# A task that runs every 0.3 s; three runs, then the loop returns their records.
task = vek_native.create_task("check-in", "Report the time", trigger="interval", schedule="0.3s")
for run in json.loads(vek_native.run_task_loop(task, max_iterations=3)):
    print(f"== task run {run['execution_id']}: {run['status']}, {run['answer']}")
