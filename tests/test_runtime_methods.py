"""State, tool, policy and event methods, the verification functions and the agent runner slot."""
import json
import threading
import time

import pytest

import vek_native


@pytest.fixture
def rt():
    return vek_native.VekRuntime()


def test_fresh_runtime(rt):
    assert rt.state_keys() == []
    assert rt.state_snapshot() == "{}"
    assert rt.event_count() == 0
    assert rt.state_get("anything") == "null"


@pytest.mark.parametrize("text", ["1", '"on"', "null", "1.0", "[1,{\"a\":true}]", '{"b":1,"a":2}'])
def test_state_round_trip(rt, text):
    rt.state_set("k", text)
    assert json.loads(rt.state_get("k")) == json.loads(text)
    assert rt.state_exists("k")


def test_state_keeps_number_kinds_and_sorts_objects(rt):
    rt.state_set("f", "1.0")
    rt.state_set("o", '{"b":1,"a":2}')
    assert rt.state_get("f") == "1.0"
    assert rt.state_get("o") == '{"a":2,"b":1}'
    rt.state_set("n", "null")
    assert rt.state_get("n") == "null" and rt.state_exists("n")
    assert not rt.state_exists("missing")
    assert json.loads(rt.state_snapshot()) == {"f": 1.0, "o": {"a": 2, "b": 1}, "n": None}
    assert sorted(rt.state_keys()) == ["f", "n", "o"]


def test_state_set_refuses_bad_json_and_keeps_the_old_value(rt):
    rt.state_set("k", "1")
    with pytest.raises(ValueError) as e:
        rt.state_set("k", "{")
    assert str(e.value) == "EOF while parsing an object at line 1 column 1"
    assert type(e.value) is ValueError
    assert rt.state_get("k") == "1"


@pytest.mark.parametrize("call", [
    lambda r: r.state_get(5),
    lambda r: r.state_get(),
    lambda r: r.state_get("a", "b"),
    lambda r: r.state_get(key="a", other=1),
    lambda r: r.state_set("a", value_json="1", key="b"),
    lambda r: r.state_keys(1),
    lambda r: vek_native.VekRuntime.state_get(object(), "a"),
])
def test_argument_errors_are_type_errors(rt, call):
    with pytest.raises(TypeError):
        call(rt)


class ClaimsHugeLength(list):
    def __len__(self):
        return 2 ** 62


class ClaimsUnreadableLength(list):
    def __len__(self):
        return 2 ** 64


class BreaksWhenIterated(list):
    def __iter__(self):
        raise TypeError("no items for you")


@pytest.mark.parametrize("names, outcome", [
    (ClaimsHugeLength(["t"]), None),
    (ClaimsUnreadableLength(["t"]), None),
    (BreaksWhenIterated(["t"]), TypeError),
    (["t", 5], TypeError),
])
def test_a_list_argument_is_read_by_its_items_not_its_claimed_length(names, outcome):
    proposal = json.dumps({"id": "p", "actions": [{"id": "c", "type": "tool_call", "tool": "t", "parameters": {}}]})
    if outcome is None:
        assert json.loads(vek_native.verify(proposal, None, names))["valid"] is True
    else:
        with pytest.raises(outcome):
            vek_native.verify(proposal, None, names)


def test_receiver_error_names_the_class():
    with pytest.raises(TypeError, match="VekRuntime"):
        vek_native.VekRuntime.state_get(object(), "a")


def test_text_signatures():
    assert vek_native.VekRuntime.state_set.__text_signature__ == "($self, key, value_json)"
    assert vek_native.VekRuntime.register_policy.__text_signature__ == (
        "($self, name, rule, target=None, key=None, pattern=None, value_json=None)")
    assert vek_native.VekRuntime.event_count.__doc__ == "Count of events in the runtime's execution log."
    assert vek_native.verify.__text_signature__ == "(proposal_json, initial_state_json=None, tool_names=None, max_actions=None)"


def test_objects_are_independent():
    a, b = vek_native.VekRuntime(), vek_native.VekRuntime()
    a.state_set("k", "1")
    a.register_tool("t")
    assert b.state_get("k") == "null"
    proposal = json.dumps({"id": "p", "actions": [{"id": "a1", "type": "tool_call", "tool": "t", "parameters": {}}]})
    assert json.loads(a.verify_proposal(proposal))["valid"]
    assert not json.loads(b.verify_proposal(proposal))["valid"]


def test_register_policy_rules(rt):
    with pytest.raises(ValueError) as e:
        rt.register_policy("p", "deny_everything")
    assert str(e.value) == "unknown rule type: deny_everything"
    rt.register_policy("p1", "deny_tool", target="rm")
    rt.register_policy("p2", "deny_tool_param", target="fetch", key="url", pattern="internal")
    rt.register_policy("p3", "require_state", key="mode", value_json='"on"')
    for tool in ("rm", "fetch"):
        rt.register_tool(tool)
    calls = [("rm", "rm", {}), ("inside", "fetch", {"url": "http://internal/x"}),
             ("outside", "fetch", {"url": "http://example.org"})]
    proposal = json.dumps({"id": "p", "actions": [
        {"id": i, "type": "tool_call", "tool": t, "parameters": p} for i, t, p in calls]})

    def outcomes():
        result = json.loads(rt.execute_proposal(proposal, lambda name, params: '"ran"'))
        return {r["action_id"]: (r["status"], r.get("error", r.get("output"))) for r in result["results"]}

    rt.state_set("mode", '"on"')
    assert outcomes() == {
        "rm": ("rejected", "policy 'p1': tool 'rm' denied by policy"),
        "inside": ("rejected", "policy 'p2': param 'url' matches denied pattern 'internal'"),
        "outside": ("succeeded", "ran"),
    }
    rt.state_set("mode", '"off"')
    assert outcomes()["outside"] == ("rejected", "policy 'p3': state['mode'] must be \"on\"")


def test_verification_functions_answer_json():
    proposal = json.dumps({"id": "p", "actions": [
        {"id": "w", "type": "state_write", "parameters": {"key": "x", "value": 1}},
        {"id": "w2", "type": "state_write", "parameters": {"key": "x", "value": 1}},
    ]})
    report = json.loads(vek_native.verify(proposal))
    assert set(report) == {"conflicts", "execution_levels", "issues", "simulated_state", "valid"}
    assert json.loads(vek_native.simulate(proposal, '{"y":2}')) == {"x": 1, "y": 2}
    assert vek_native.equivalent(proposal, proposal) is True
    assert json.loads(vek_native.optimize(proposal))["id"] == "p"
    ranked = json.loads(vek_native.rank_proposals(json.dumps([json.loads(proposal)])))
    assert isinstance(ranked, list) and len(ranked) == 1
    with pytest.raises(ValueError, match="^invalid proposal JSON: "):
        vek_native.verify("{")


def test_many_threads_calling_one_runtime_all_finish(rt):
    errors = []

    def work():
        try:
            for _ in range(50):
                rt.register_tool("t")
                rt.event_count()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors and not any(t.is_alive() for t in threads)


def ticks_during(call):
    """Runs `call` while another Python thread ticks every millisecond; returns the call's start
    and end and how many ticks fell well inside it (with the interpreter lock held throughout,
    the ticker could run only around the call)."""
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(0.01)
        start = time.monotonic()
        call()
        end = time.monotonic()
    finally:
        stop.set()
        ticker.join()
    return start, end, sum(start + 0.005 < t < end - 0.005 for t in ticks)


def test_verification_runs_without_the_interpreter_lock(rt):
    # A thread that needs the lock keeps ticking while a long verification runs; with the lock
    # held it could tick only at the call's edges.
    proposal = json.dumps({"id": "big", "actions": [
        {"id": f"w{i}", "type": "state_write", "parameters": {"key": f"k{i % 500}", "value": i}}
        for i in range(20000)]})
    start, end, inside = ticks_during(lambda: rt.verify_proposal(proposal))
    assert end - start > 0.05, "the proposal verified too fast to tell"
    assert inside >= 5


def test_agent_runner_slot_accepts_any_object_and_replaces():
    assert vek_native.register_agent_runner(lambda spec, task: "{}") is None
    assert vek_native.register_agent_runner(42) is None


def _failing_retry_proposal():
    return json.dumps({"id": "p", "actions": [{
        "id": "a", "type": "tool_call", "tool": "flaky", "parameters": {},
        "failure_behavior": "retry", "max_retries": 3}]})


def test_another_thread_runs_while_a_proposal_waits(rt):
    # The retry back-off (100 + 200 + 400 ms) waits with the interpreter lock released.
    rt.register_tool("flaky")
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.005)

    def flaky(name, params):
        raise RuntimeError("down")

    t = threading.Thread(target=count)
    t.start()
    try:
        before = len(ticks)
        rt.execute_proposal(_failing_retry_proposal(), flaky)
        during = len(ticks) - before
    finally:
        stop.set()
        t.join()
    assert during > 20


def test_the_runtime_lets_go_of_the_tool_function_after_the_proposal(rt):
    import gc
    import weakref

    class Tool:
        def __call__(self, name, params):
            return "1"

    tool = Tool()
    ref = weakref.ref(tool)
    rt.register_tool("t")
    rt.execute_proposal(json.dumps({"id": "p", "actions": [
        {"id": "a", "type": "tool_call", "tool": "t", "parameters": {}}]}), tool)
    del tool
    gc.collect()
    assert ref() is None


def test_a_callback_that_refers_to_its_runtime_does_not_keep_it_alive():
    import gc
    import weakref

    class Holder:
        pass

    holder = Holder()
    holder.rt = vek_native.VekRuntime()
    holder.rt.register_tool("t")
    holder.fn = lambda name, params: (holder.rt.state_get("x"), "2")[1]
    holder.rt.execute_proposal(json.dumps({"id": "p", "actions": [
        {"id": "a", "type": "tool_call", "tool": "t", "parameters": {}}]}), holder.fn)
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert ref() is None


def test_verifying_a_large_proposal_is_bounded_and_lets_other_threads_run():
    # 3,000 writers of one key: a bounded list of pairs and one warning counting the rest.
    same_key = json.dumps({"id": "k", "actions": [
        {"id": f"w{i}", "type": "state_write", "parameters": {"key": "x", "value": i}} for i in range(3000)]})
    report = json.loads(vek_native.verify(same_key, None, None, 100000))
    assert len(report["conflicts"]) == 100
    assert report["issues"][-1] == {"action_id": "proposal", "severity": "warning",
                                    "message": f"write conflicts on 'x': {3000 * 2999 // 2 - 100} more pairs not listed"}

    # While a long verification runs, another Python thread keeps running: with the interpreter
    # lock held it could tick only around the call, not all through it.
    big = json.dumps({"id": "big", "actions": [
        {"id": f"a{i}", "type": "state_write", "parameters": {"key": f"k{i}", "value": i},
         "state_dependencies": [f"k{i // 2}"]} for i in range(100000)]})
    start, end, inside = ticks_during(lambda: vek_native.verify(big, None, None, 100000))
    assert inside >= 5, (end - start, inside)
