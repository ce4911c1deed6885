"""The multi-agent patterns from Python: run_swarm, run_pipeline, run_supervisor, run_map_reduce
and run_vote, checked against their exact result text with deterministic agent callbacks."""
import json
import os
import subprocess
import sys
import threading
import time

import pytest

import vek_native

NO_RUNNER = "no agent runner: pass agent_fn or call register_agent_runner() first"


def spec(name, system_prompt="", tools=(), **extra):
    return {"name": name, "system_prompt": system_prompt, "tools": list(tools), "max_turns": 3, "metadata": {}, **extra}


def specs(*names):
    return json.dumps([spec(n) for n in names])


def out(name, answer, error=None, duration=1.0):
    """An AgentOutput as the system writes it."""
    return {"name": name, "answer": answer, "turns": 1, "tool_calls": 0, "duration_ms": duration, "error": error}


def failed(name, error, duration=0.0):
    return {"name": name, "answer": "", "turns": 0, "tool_calls": 0, "duration_ms": duration, "error": error}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Agents:
    """An agent callback answering from a table: name -> answer text, a callable of the input, or an
    exception to raise. Records every call as (spec, input) and the times each run was in progress."""

    def __init__(self, answers=None, default=None, delay=0.0):
        self.answers = answers or {}
        self.default = default
        self.delay = delay
        self.calls = []
        self.spans = []
        self.lock = threading.Lock()

    def __call__(self, spec_json, task):
        start = time.monotonic()
        spec = json.loads(spec_json)
        with self.lock:
            self.calls.append((spec, task))
        if self.delay:
            time.sleep(self.delay)
        answer = self.answers.get(spec["name"], self.default)
        if answer is None:
            answer = f"{spec['name']} says {task.splitlines()[0]}"
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer):
            answer = answer(task)
        with self.lock:
            self.spans.append((start, time.monotonic()))
        if isinstance(answer, dict):
            return json.dumps(answer)
        return json.dumps({"name": spec["name"], "answer": answer, "turns": 1, "tool_calls": 0, "duration_ms": 1.0})

    def inputs(self, name):
        return [task for s, task in self.calls if s["name"] == name]

    def most_at_once(self):
        events = sorted([(s, 1) for s, _ in self.spans] + [(e, -1) for _, e in self.spans])
        now = best = 0
        for _, d in events:
            now += d
            best = max(best, now)
        return best


# ---- runner resolution and argument errors (shared by all five) ----

def test_missing_runner_is_reported_before_the_json():
    # The runner slot cannot be emptied once filled, so this runs in a fresh interpreter.
    script = f"""
import vek_native
calls = [
    lambda: vek_native.run_swarm("parallel", "not json", "t"),
    lambda: vek_native.run_pipeline("not json", "t"),
    lambda: vek_native.run_supervisor("not json", "{{}}", "t", 1),
    lambda: vek_native.run_map_reduce("not json", "{{}}", "t", "[]"),
    lambda: vek_native.run_vote("not json", "t", None),
]
for call in calls:
    try:
        call()
    except RuntimeError as e:
        assert str(e) == {NO_RUNNER!r}, str(e)
    else:
        raise AssertionError("no error")
print("ok")
"""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(vek_native.__file__)))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert done.stdout.strip() == "ok", done.stderr


@pytest.mark.parametrize("name,call,prefix", [
    ("swarm", lambda: vek_native.run_swarm("parallel", "[{}]", "t", Agents()), "invalid agents JSON: "),
    ("swarm mode", lambda: vek_native.run_swarm("Parallel", "[]", "t", Agents()), "invalid mode 'Parallel': "),
    ("swarm synth", lambda: vek_native.run_swarm("parallel", "[]", "t", Agents(), ""), "invalid synthesizer JSON: "),
    ("pipeline", lambda: vek_native.run_pipeline('[{"name":"a"}]', "t", Agents()), "invalid stages JSON: "),
    ("workers", lambda: vek_native.run_supervisor("x", "x", "t", 1, Agents()), "invalid workers JSON: "),
    ("supervisor", lambda: vek_native.run_supervisor("[]", "[]", "t", 1, Agents()), "invalid supervisor JSON: "),
    ("mapper", lambda: vek_native.run_map_reduce("x", "x", "t", "[1]", Agents()), "invalid mapper JSON: "),
    ("reducer", lambda: vek_native.run_map_reduce(json.dumps(spec("m")), "x", "t", "[]", Agents()),
     "invalid reducer JSON: "),
    ("items", lambda: vek_native.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "t", "[1]", Agents()),
     "invalid items JSON: "),
    ("items object", lambda: vek_native.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "t", "{}",
                                                       Agents()), "invalid items JSON: "),
    ("vote", lambda: vek_native.run_vote("x", "t", Agents(), "x"), "invalid agents JSON: "),
    ("vote synth", lambda: vek_native.run_vote("[]", "t", Agents(), ""), "invalid synthesizer JSON: "),
])
def test_unreadable_arguments_raise_runtime_error_in_check_order(name, call, prefix):
    with pytest.raises(RuntimeError) as e:
        call()
    assert str(e.value).startswith(prefix), str(e.value)


def test_argument_kinds():
    with pytest.raises(TypeError):
        vek_native.run_swarm("parallel", 5, "t", Agents())
    with pytest.raises(TypeError):
        vek_native.run_supervisor("[]", json.dumps(spec("s")), "t", 2.5, Agents())
    with pytest.raises(OverflowError):
        vek_native.run_supervisor("[]", json.dumps(spec("s")), "t", -1, Agents())


def test_registered_runner_is_used_when_no_agent_fn():
    agents = Agents({"a": "from the slot"})
    vek_native.register_agent_runner(agents)
    result = json.loads(vek_native.run_pipeline(specs("a"), "t", None))
    assert result["final_answer"] == "from the slot"


# ---- swarm ----

def test_parallel_swarm_exact_result_and_overlap():
    agents = Agents({"b": "beta"}, delay=0.3)
    text = vek_native.run_swarm("parallel", specs("a", "b", "c"), "task", agents)
    assert text == compact({"task": "task", "outputs": [out("a", "a says task"), out("b", "beta"),
                                                        out("c", "c says task")],
                            "final_summary": "## a\na says task\n\n## b\nbeta\n\n## c\nc says task"})
    assert agents.most_at_once() == 3


def test_parallel_outputs_keep_list_order_when_finishing_in_reverse():
    delays = {"a": 0.3, "b": 0.15, "c": 0.0}

    def slow(name):
        def answer(task):
            time.sleep(delays[name])
            return name
        return answer

    agents = Agents({n: slow(n) for n in delays})
    result = json.loads(vek_native.run_swarm("parallel", specs("a", "b", "c"), "t", agents))
    assert [o["name"] for o in result["outputs"]] == ["a", "b", "c"]


def test_swarm_failures_and_synthesizer_fallback():
    agents = Agents({"a": ValueError("boom"), "b": "x", "c": {"name": "c", "answer": "y"}, "s": KeyError("syn")})
    result = json.loads(vek_native.run_swarm("parallel", specs("a", "b", "c", "b"), "t", agents,
                                             json.dumps(spec("s"))))
    assert result["outputs"][0] == failed("a", "agent 'a' failed: Python agent error: ValueError: boom")
    assert result["outputs"][2]["error"].startswith("agent 'c' failed: invalid AgentOutput JSON: ")
    # The synthesizer raised: the sections of the usable outputs.
    assert result["final_summary"] == "## b\nx\n\n## b\nx"
    assert len(agents.inputs("s")) == 1


@pytest.mark.parametrize("run,in_turn", [
    (lambda agents: vek_native.run_pipeline(specs("a", "b", "c"), "t", agents), True),
    (lambda agents: vek_native.run_swarm("parallel", specs("a", "b", "c"), "t", agents), False),
    (lambda agents: vek_native.run_vote(specs("a", "b", "c"), "t", agents), False),
], ids=["pipeline", "swarm", "vote"])
@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(3)], ids=type)
def test_an_agent_raising_what_is_not_an_exception_ends_the_call(run, in_turn, raised):
    agents = Agents({"b": raised})
    with pytest.raises(type(raised)) as e:
        run(agents)
    assert e.value is raised
    called = [s["name"] for s, _ in agents.calls]
    assert called == ["a", "b"] if in_turn else {"a", "b"} <= set(called)  # a pipeline's next stage never starts
    assert json.loads(run(Agents()))  # the next call runs as usual


def test_an_agent_raising_keyboard_interrupt_does_not_wait_for_the_others():
    release = threading.Event()
    finished = []

    def agent(spec_json, task):
        name = json.loads(spec_json)["name"]
        if name == "b":
            raise KeyboardInterrupt
        release.wait(20)
        finished.append(name)
        return json.dumps({"name": name, "answer": "late", "turns": 0, "tool_calls": 0, "duration_ms": 0.0})

    try:
        with pytest.raises(KeyboardInterrupt):
            vek_native.run_swarm("parallel", specs("a", "b", "c"), "t", agent)
        assert finished == []  # the call ended while the other agents were still inside
    finally:
        release.set()


def test_synthesizer_prompt_and_single_answer_skips_it():
    agents = Agents({"a": "A" * 600, "b": "short", "s": "merged"})
    result = json.loads(vek_native.run_swarm("parallel", specs("a", "b"), "t", agents, json.dumps(spec("s"))))
    assert result["final_summary"] == "merged"
    assert agents.inputs("s") == [
        "Original task: t\n\nAgent outputs:\n- a: " + "A" * 500 + "\n- b: short\n\n"
        "Synthesize these into a single coherent answer."]
    one = Agents({"a": "only", "b": ""})
    result = json.loads(vek_native.run_swarm("parallel", specs("a", "b"), "t", one, json.dumps(spec("s"))))
    assert result["final_summary"] == "only" and not one.inputs("s")


def test_empty_swarm_in_every_mode():
    for mode in ["parallel", "sequential", "debate"]:
        agents = Agents()
        assert vek_native.run_swarm(mode, "[]", "t", agents, json.dumps(spec("s"))) == compact(
            {"task": "t", "outputs": [], "final_summary": "[no agent produced an answer]"})
        assert agents.calls == []


def test_sequential_findings_cut_at_a_character_boundary():
    long = "x" * 299 + "é" + "tail"  # the two-byte character spans the 300-byte mark
    agents = Agents({"a": long, "b": ValueError("no"), "c": "done"})
    result = json.loads(vek_native.run_swarm("sequential", specs("a", "b", "c"), "t", agents))
    assert agents.inputs("a") == ["t"]
    assert agents.inputs("b") == ["t\n\nPrior agents' findings:\n- a: " + "x" * 299]
    assert agents.inputs("c") == agents.inputs("b")
    assert result["outputs"][1]["duration_ms"] > 0  # the sequential failure keeps its elapsed time
    assert result["final_summary"] == f"## a\n{long}\n\n## c\ndone"


def test_debate_rounds_and_critic_prompts():
    agents = Agents({"a": "A1", "b": "B1", "a_critique": "A2", "b_critique": "B2"})
    s = [spec("a", "be a"), spec("b", "be b")]
    result = json.loads(vek_native.run_swarm("debate", json.dumps(s), "t", agents))
    assert [o["name"] for o in result["outputs"]] == ["a", "b", "a_critique", "b_critique"]
    critic_a = next(sp for sp, _ in agents.calls if sp["name"] == "a_critique")
    assert critic_a["system_prompt"] == ("be a\n\nOriginal task: t\n\nOther agents' answers:\n- b: B1\n\n"
                                         "Critique these answers and provide your improved response.")
    assert agents.inputs("a_critique") == ["t"]
    assert result["final_summary"] == "## a\nA1\n\n## b\nB1\n\n## a_critique\nA2\n\n## b_critique\nB2"


def test_agent_spec_json_handed_to_the_callback():
    agents = Agents()
    vek_native.run_pipeline(json.dumps([spec("a", tools=["t1", "t1"])]), "t", agents)
    assert agents.calls[0][0] == {"name": "a", "system_prompt": "", "tools": ["t1", "t1"], "max_turns": 3,
                                  "metadata": {}, "cache_control": False}


# ---- pipeline ----

def test_pipeline_exact_result_and_findings():
    agents = Agents({"one": "first", "two": RuntimeError("x"), "three": "third"})
    text = vek_native.run_pipeline(specs("one", "two", "three"), "job", agents)
    elapsed = json.loads(text)["stages"][1]["duration_ms"]
    assert elapsed > 0
    assert text == compact({"task": "job", "stages": [
        out("one", "first"), failed("two", "agent 'two' failed: Python agent error: RuntimeError: x", elapsed),
        out("three", "third")], "final_answer": "third"})
    assert agents.inputs("three") == ["job\n\nPrior agents' findings:\n- one: first"]


def test_pipeline_final_answer_empty_when_last_stage_unusable():
    for last in [ValueError("x"), "", {"name": "b", "answer": "a", "turns": 0, "tool_calls": 0, "duration_ms": 0.0,
                                       "error": "own"}]:
        result = json.loads(vek_native.run_pipeline(specs("a", "b"), "t", Agents({"a": "A", "b": last})))
        assert result["final_answer"] == ""
    assert vek_native.run_pipeline("[]", "t", Agents()) == '{"task":"t","stages":[],"final_answer":""}'


def test_uncallable_agent_fn_fails_each_stage():
    result = json.loads(vek_native.run_pipeline(specs("a", "b"), "t", 42))
    assert [o["error"] for o in result["stages"]] == [
        "agent 'a' failed: Python agent error: TypeError: 'int' object is not callable",
        "agent 'b' failed: Python agent error: TypeError: 'int' object is not callable"]


# ---- supervisor ----

@pytest.mark.parametrize("reply,approved,final", [
    ("Approved: all good ", True, "all good"),
    ("APPROVED", True, "APPROVED"),
    ("APPROVED!great", True, "APPROVED!great"),
    ("approved.\n\nsummary", True, "summary"),
    ("  \n APPROVED: indented", True, "indented"),
    ("not approved: fix it", False, None),
    ("disapproved", False, None),
    ("", False, None),
])
def test_supervisor_approval(reply, approved, final):
    agents = Agents({"w": "work", "boss": reply})
    result = json.loads(vek_native.run_supervisor(specs("w"), json.dumps(spec("boss")), "t", 1, agents))
    assert result["approved"] is approved
    assert result["final_answer"] == (final if approved else "[max supervision rounds reached] " + reply)
    assert result["supervisor_feedback"] == [reply]


def test_supervisor_rounds_feedback_and_review_text():
    replies = iter(["more detail", "still no"])
    agents = Agents({"w1": "W" * 1000, "w2": ValueError("x"), "boss": lambda task: next(replies)})
    text = vek_native.run_supervisor(specs("w1", "w2"), json.dumps(spec("boss")), "goal", 2, agents)
    result = json.loads(text)
    assert len(result["rounds"]) == 2 and [len(r) for r in result["rounds"]] == [2, 2]
    assert result["rounds"][0][0]["answer"] == "W" * 1000
    assert result["supervisor_feedback"] == ["more detail", "still no"]
    assert result["final_answer"] == "[max supervision rounds reached] still no"
    assert result["approved"] is False
    assert agents.inputs("w1") == ["goal", "goal\n\nSupervisor feedback from round 1:\nmore detail"]
    assert agents.inputs("boss")[1] == (
        "Original task: goal\n\nRound 2 results:\n- w1: " + "W" * 300 + "\n\nReview these results. If they are "
        "satisfactory, respond with APPROVED followed by a final summary. Otherwise, provide specific feedback "
        "for improvement.")


def test_supervisor_zero_rounds_and_failing_supervisor():
    agents = Agents()
    assert vek_native.run_supervisor("[]", json.dumps(spec("boss")), "t", 0, agents) == compact(
        {"task": "t", "rounds": [], "supervisor_feedback": [], "final_answer": "[max supervision rounds reached] ",
         "approved": False})
    assert agents.calls == []
    with pytest.raises(RuntimeError) as e:
        vek_native.run_supervisor("[]", json.dumps(spec("boss")), "t", 3, Agents({"boss": OSError("down")}))
    assert str(e.value) == "supervisor error: agent 'boss' failed: Python agent error: OSError: down"


# ---- map-reduce ----

def test_map_reduce_exact_result_and_texts():
    agents = Agents({"m_1": ValueError("bad item"), "r": "reduced"})
    text = vek_native.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "sum", '["x","y","z"]', agents)
    assert text == compact({"task": "sum", "map_outputs": [
        out("m_0", "m_0 says sum"),
        failed("m_1", "agent 'm_1' failed: Python agent error: ValueError: bad item"),
        out("m_2", "m_2 says sum")], "reduced_answer": "reduced"})
    assert sorted(agents.inputs("m_0") + agents.inputs("m_2")) == ["sum\n\nProcess this item: x",
                                                                   "sum\n\nProcess this item: z"]
    assert agents.inputs("r") == ["Original task: sum\n\nResults from 3 sub-agents:\n- [m_0] m_0 says sum\n"
                                  "- [m_2] m_2 says sum\n\nCombine these into a single coherent result."]


def test_map_reduce_runs_at_most_five_at_once():
    agents = Agents(delay=0.15)
    items = json.dumps([str(i) for i in range(12)])
    result = json.loads(vek_native.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "t", items, agents))
    assert [o["name"] for o in result["map_outputs"]] == [f"m_{i}" for i in range(12)]
    assert agents.most_at_once() == 5


def test_map_reduce_empty_items_and_failing_reducer():
    agents = Agents({"r": KeyError("x")})
    assert vek_native.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "t", "[]", agents) == compact(
        {"task": "t", "map_outputs": [], "reduced_answer": ""})
    assert agents.inputs("r") == ["Original task: t\n\nResults from 0 sub-agents:\n\n\n"
                                  "Combine these into a single coherent result."]


# ---- vote ----

def test_vote_majority_exact_result():
    agents = Agents({"a": "Paris", "b": " paris\u00a0\n", "c": "London"})
    text = vek_native.run_vote(specs("a", "b", "c"), "capital?", agents)
    assert text == compact({"task": "capital?", "votes": [out("a", "Paris"), out("b", " paris\u00a0\n"),
                                                          out("c", "London")],
                            "winner": "Paris", "agreement_ratio": 2 / 3})


def test_vote_uncounted_votes_and_empty():
    agents = Agents({"a": ValueError("x"), "b": "", "c": "Yes", "d": "yes"})
    result = json.loads(vek_native.run_vote(specs("a", "b", "c", "d"), "t", agents))
    assert len(result["votes"]) == 4 and result["winner"] == "Yes" and result["agreement_ratio"] == 1.0
    assert vek_native.run_vote("[]", "t", Agents(), json.dumps(spec("s"))) == compact(
        {"task": "t", "votes": [], "winner": "", "agreement_ratio": 0.0})
    result = json.loads(vek_native.run_vote(specs("a", "b"), "t", Agents({"a": "one", "b": "two  words"})))
    assert result["agreement_ratio"] == 0.5 and result["winner"] in ("one", "two  words")


def test_vote_synthesizer_input_and_fallback():
    agents = Agents({"a": "x" * 250, "b": "other", "s": "picked"})
    result = json.loads(vek_native.run_vote(specs("a", "b"), "t", agents, json.dumps(spec("s"))))
    assert result["winner"] == "picked" and result["agreement_ratio"] == 1.0
    assert agents.inputs("s") == ["Task: t\n\nVotes:\n- a: " + "x" * 200 + "\n- b: other\n\n"
                                  "Pick the best answer or synthesize a consensus."]
    result = json.loads(vek_native.run_vote(specs("a", "b"), "t", Agents({"a": "first", "s": ValueError("x")}),
                                            json.dumps(spec("s"))))
    assert result["winner"] == "first" and result["agreement_ratio"] == 1.0


def test_vote_voters_overlap():
    agents = Agents(delay=0.3)
    vek_native.run_vote(specs("a", "b", "c", "d"), "t", agents)
    assert agents.most_at_once() == 4


def test_callback_may_not_block_on_the_runtime():
    def agent(spec_json, task):
        try:
            vek_native.run_pipeline("[]", "inner", lambda s, t: "{}")
            answer = "nested wait ran"
        except RuntimeError as e:  # refused, as an ordinary Exception
            answer = str(e)
        return json.dumps({"name": "a", "answer": answer, "turns": 0, "tool_calls": 0, "duration_ms": 0.0})

    result = json.loads(vek_native.run_pipeline(specs("a"), "t", agent))
    assert result["final_answer"].startswith("Cannot start a runtime from within a runtime.")
