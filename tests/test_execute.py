"""Running proposals from Python: execute_proposal, execute, set_replan_config and
register_agent_basics, checked against the exact result text (times and durations normalised)."""
import json
import re
import threading
import time

import pytest

import vek_native

T = '"timestamp":"T"'


def norm(text):
    """The result text with each timestamp replaced by T and each measured duration by D."""
    for stamp in re.findall(r'"timestamp":"([^"]+)"', text):
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z", stamp), stamp
    text = re.sub(r'"timestamp":"[^"]+"', T, text)
    return re.sub(r'"(duration_ms|total_duration_ms)":(?!0\.0[,}])[0-9.e+-]+', r'"\1":D', text)


def ok(action_id, output, changes="{}"):
    return f'{{"action_id":"{action_id}","status":"succeeded","output":{output},"state_changes":{changes},"duration_ms":D,{T}}}'


def not_run(action_id, status, error):
    return f'{{"action_id":"{action_id}","status":"{status}","error":{json.dumps(error)},"state_changes":{{}},{T}}}'


def result(pid, results, tool_calls, executed, skipped, retries=0, duration="D"):
    return (f'{{"proposal_id":"{pid}","results":[{",".join(results)}],"cost":{{"tool_calls":{tool_calls},'
            f'"actions_executed":{executed},"actions_skipped":{skipped},"total_duration_ms":{duration},'
            f'"retries":{retries}}}}}')


def proposal(pid, *actions, source="test"):
    return json.dumps({"id": pid, "source": source, "actions": list(actions)})


def write(aid, key, value, **extra):
    return {"id": aid, "type": "state_write", "parameters": {"key": key, "value": value}, **extra}


def call(aid, tool, params=None, **extra):
    return {"id": aid, "type": "tool_call", "tool": tool, "parameters": params or {}, **extra}


class Tools:
    """A tool function that records its calls and answers from a table of callables."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = answers
        self.lock = threading.Lock()

    def __call__(self, name, params_json):
        with self.lock:
            self.calls.append((name, json.loads(params_json)))
        return json.dumps(self.answers.get(name, lambda p: {"tool": name})(json.loads(params_json)))


@pytest.fixture
def rt():
    runtime = vek_native.VekRuntime()
    for name in ("search", "summarize", "flaky", "broken"):
        runtime.register_tool(name)
    return runtime


def test_three_levels_with_writes_an_assertion_and_tool_calls(rt):
    tools = Tools(search=lambda p: {"hits": [p["q"]]}, summarize=lambda p: "short")
    text = rt.execute_proposal(proposal(
        "p1",
        write("w1", "topic", "cats", failure_behavior="skip"),
        write("w2", "lang", "en", failure_behavior="skip"),
        call("s", "search", {"q": "cats"}, state_dependencies=["topic"], expected_effects={"found": True},
             failure_behavior="retry"),
        {"id": "chk", "type": "assertion", "parameters": {"key": "lang", "expected": "en"},
         "state_dependencies": ["lang"], "failure_behavior": "skip"},
        call("sum", "summarize", {"n": 1}, state_dependencies=["found"]),
    ), tools)
    assert norm(text) == result("p1", [
        ok("w1", '"written: topic"', '{"topic":"cats"}'),
        ok("w2", '"written: lang"', '{"lang":"en"}'),
        ok("s", '{"hits":["cats"]}', '{"found":true}'),
        ok("chk", '{"asserted":"lang","value":"en"}'),
        ok("sum", '"short"'),
    ], tool_calls=2, executed=5, skipped=0)
    assert tools.calls == [("search", {"q": "cats"}), ("summarize", {"n": 1})]
    assert json.loads(rt.state_snapshot()) == {"topic": "cats", "lang": "en", "found": True}
    # Per action: validated, executing, succeeded, and state_changed for the three that wrote.
    assert rt.event_count() == 1 + 5 * 3 + 3


def test_abort_skips_the_rest_and_rolls_the_state_back(rt):
    rt.state_set("balance", "10")
    tools = Tools(broken=lambda p: (_ for _ in ()).throw(RuntimeError("offline")))
    text = rt.execute_proposal(proposal(
        "p2",
        write("debit", "balance", 0),
        call("pay", "broken", state_dependencies=["balance"], expected_effects={"paid": True}),
        call("log", "search", state_dependencies=["balance"], failure_behavior="skip"),
        call("notify", "summarize", state_dependencies=["paid"], failure_behavior="skip"),
    ), tools)
    assert norm(text) == result("p2", [
        ok("debit", '"written: balance"', '{"balance":0}'),
        not_run("pay", "failed", "Python tool error: RuntimeError: offline"),
        not_run("log", "skipped", "skipped due to abort"),
        not_run("notify", "skipped", "skipped due to earlier abort"),
    ], tool_calls=0, executed=2, skipped=2)
    assert rt.state_get("balance") == "10"


def test_retry_waits_and_counts_its_retries(rt):
    seen = []

    def flaky(name, params_json):
        seen.append(time.monotonic())
        if len(seen) < 3:
            raise ConnectionError("try again")
        return '{"ok":true}'

    text = rt.execute_proposal(proposal("p3", call("f", "flaky", failure_behavior="retry", max_retries=3)), flaky)
    assert norm(text) == result("p3", [ok("f", '{"ok":true}')], tool_calls=1, executed=1, skipped=0, retries=2)
    assert seen[1] - seen[0] >= 0.1 and seen[2] - seen[1] >= 0.2


def test_retries_exhausted_fail_with_the_last_error(rt):
    n = []

    def failing(name, params_json):
        n.append(1)
        raise ValueError(f"attempt {len(n)}")

    text = rt.execute_proposal(proposal("p4", call("f", "flaky", failure_behavior="retry", max_retries=1)), failing)
    assert norm(text) == result("p4", [not_run("f", "failed", "Python tool error: ValueError: attempt 2")],
                                tool_calls=0, executed=1, skipped=0, retries=1, duration="0.0")


def test_skip_makes_one_attempt_and_the_proposal_goes_on(rt):
    tools = Tools(broken=lambda p: (_ for _ in ()).throw(KeyError("k")))
    text = rt.execute_proposal(proposal(
        "p5", call("b", "broken", failure_behavior="skip", max_retries=5), write("w", "after", 1)), tools)
    assert norm(text) == result("p5", [
        not_run("b", "skipped", "Python tool error: KeyError: 'k'"),
        ok("w", '"written: after"', '{"after":1}'),
    ], tool_calls=0, executed=1, skipped=1)
    assert len(tools.calls) == 1


def test_preconditions_and_validation_reject_without_running(rt):
    rt.state_set("mode", '"test"')
    tools = Tools()
    text = rt.execute_proposal(proposal(
        "p6",
        call("a", "search", preconditions=[{"key": "mode", "operator": "eq", "value": "live"}]),
        call("b", "search", preconditions=[{"key": "ready", "operator": "exists"}], state_dependencies=["gone"]),
        call("c", "unknown_tool"),
    ), tools)
    assert norm(text) == result("p6", [
        not_run("a", "rejected", "'mode' is String(\"test\"), need String(\"live\")"),
        not_run("b", "rejected", "key 'ready' does not exist; state dependency 'gone' not found"),
        not_run("c", "rejected", "tool 'unknown_tool' is not registered"),
    ], tool_calls=0, executed=3, skipped=0, duration="0.0")
    assert tools.calls == []


def test_policies_reject_and_never_abort(rt):
    rt.register_policy("no_broken", "deny_tool", target="broken")
    rt.register_policy("need_auth", "require_state", key="auth", value_json="true")
    text = rt.execute_proposal(proposal("p7", call("x", "broken"), write("w", "k", 1)), Tools())
    assert norm(text) == result("p7", [
        not_run("x", "rejected",
                "policy 'no_broken': tool 'broken' denied by policy; policy 'need_auth': state['auth'] must be true"),
        not_run("w", "rejected", "policy 'need_auth': state['auth'] must be true"),
    ], tool_calls=0, executed=2, skipped=0, duration="0.0")


def test_timeout_cuts_a_slow_tool_off_and_drops_its_late_answer(rt):
    # The Python tool runs on the blocking pool, so the action's limit applies to it: the action
    # fails at its deadline and the answer that comes later is dropped.
    release = threading.Event()
    answered = []

    def slow(name, params_json):
        release.wait(10)
        answered.append(name)
        return '"late"'

    text = rt.execute_proposal(proposal("p8", call("s", "search", timeout_ms=50, failure_behavior="skip"),
                                        write("w", "k", 1, timeout_ms=0)), slow)
    release.set()
    assert norm(text) == result("p8", [not_run("s", "skipped", "action timed out after 50ms"),
                                       ok("w", '"written: k"', '{"k":1}')],
                                tool_calls=0, executed=1, skipped=1)
    for _ in range(1000):
        if answered:
            break
        time.sleep(0.01)
    assert answered == ["search"]


def test_the_tools_of_one_level_overlap(rt):
    # Four tools that each wait for all four to be inside: they meet only if they run at once.
    meeting = threading.Barrier(4, timeout=10)

    def meet(name, params_json):
        meeting.wait()
        return json.dumps(json.loads(params_json)["n"])

    text = rt.execute_proposal(proposal("o", *[call(f"t{n}", "search", {"n": n}, failure_behavior="skip")
                                               for n in range(4)]), meet)
    assert norm(text) == result("o", [ok(f"t{n}", str(n)) for n in range(4)], tool_calls=4, executed=4, skipped=0)


def test_a_panic_in_the_tool_function_still_rolls_back_and_lets_go_of_it(rt):
    import gc
    import weakref

    rt.state_set("balance", "10")

    class Panicking:
        def __call__(self, name, params_json):
            raise vek_native.PanicException("tool broke")

    fn = Panicking()
    ref = weakref.ref(fn)
    with pytest.raises(vek_native.PanicException, match="^tool broke$"):
        rt.execute_proposal(proposal("n", write("debit", "balance", 0),
                                     call("pay", "search", state_dependencies=["balance"])), fn)
    assert rt.state_get("balance") == "10"
    del fn
    gc.collect()
    assert ref() is None


class Halt(BaseException):
    pass


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(3), Halt("stop")], ids=type)
def test_a_tool_raising_what_is_not_an_exception_ends_the_proposal_after_the_rollback(rt, raised):
    rt.state_set("balance", "10")
    seen = []

    def tool(name, params_json):
        seen.append(name)
        raise raised

    with pytest.raises(type(raised)) as e:
        rt.execute_proposal(proposal("b", write("debit", "balance", 0),
                                     call("pay", "search", state_dependencies=["balance"], failure_behavior="retry"),
                                     call("later", "summarize", state_dependencies=["balance"])), tool)
    assert e.value is raised and seen == ["search"]  # no retry, no further action
    assert rt.state_get("balance") == "10"
    with pytest.raises(type(raised)) as e:
        vek_native.execute(proposal("c", call("pay", "search")), ["search"], tool)
    assert e.value is raised
    # The runtime carries on: its execution lock and tool slot were let go.
    text = rt.execute_proposal(proposal("n", call("a", "search")), Tools())
    assert json.loads(text)["results"][0]["status"] == "succeeded"


def test_idempotent_action_is_reused_on_the_same_runtime(rt):
    tools = Tools(search=lambda p: {"n": len(tools.calls)})
    first = rt.execute_proposal(proposal("p9", call("a1", "search", {"q": 1, "lang": "en"}, idempotent=True)), tools)
    second = rt.execute_proposal(proposal("p10", call("a2", "search", {"lang": "en", "q": 1}, idempotent=True)), tools)
    assert norm(first) == result("p9", [ok("a1", '{"n":1}')], tool_calls=1, executed=1, skipped=0)
    assert norm(second) == result("p10", [
        f'{{"action_id":"a2","status":"succeeded","output":{{"n":1}},"state_changes":{{}},"duration_ms":0.0,{T}}}'
    ], tool_calls=1, executed=1, skipped=0, duration="0.0")
    assert len(tools.calls) == 1
    # A new runtime remembers nothing.
    vek_native.execute(proposal("p11", call("a3", "search", {"q": 1, "lang": "en"}, idempotent=True)), ["search"], tools)
    assert len(tools.calls) == 2


def test_register_agent_basics_turns_on_caching_and_validation(rt):
    rt.register_agent_basics()
    rt.register_agent_basics()
    tools = Tools(read_file=lambda p: {"content": "v%d" % len(tools.calls)}, write_file=lambda p: {"bytes_written": 1})
    read = call("r", "read_file", {"path": "/tmp/x"})
    text = rt.execute_proposal(proposal("c1", read, call("w", "write_file", {"path": "/tmp/y", "content": "a"})), tools)
    assert norm(text) == result("c1", [ok("r", '{"content":"v1"}'), ok("w", '{"bytes_written":1}')],
                                tool_calls=2, executed=2, skipped=0)
    again = rt.execute_proposal(proposal("c2", read, call("w", "write_file", {"path": "/tmp/y", "content": "a"}),
                                         call("l", "list_dir", {})), tools)
    assert norm(again) == result("c2", [
        ok("r", '{"content":"v1"}'), ok("w", '{"bytes_written":1}'),
        not_run("l", "rejected", "missing required parameter 'path' for tool 'list_dir'"),
    ], tool_calls=2, executed=3, skipped=0)
    # The cached read_file never reached the tool function; write_file has no lifetime.
    assert [name for name, _ in tools.calls] == ["read_file", "write_file", "write_file"]


def one_argument(name):
    return "1"


def test_the_tool_function_gets_two_strings_and_its_failures_become_errors(rt):
    skip = {"failure_behavior": "skip"}
    cases = [
        (lambda name, params: "not json", "invalid tool result JSON: expected ident at line 1 column 2"),
        (lambda name, params: 42, "Python tool error: TypeError: 'int' object cannot be converted to 'PyString'"),
        (one_argument, "Python tool error: TypeError: one_argument() takes 1 positional argument but 2 were given"),
        ("not callable", "Python tool error: TypeError: 'str' object is not callable"),
    ]
    for fn, error in cases:
        text = rt.execute_proposal(proposal("e", call("a", "search", {"x": [1]}, **skip)), fn)
        assert norm(text) == result("e", [not_run("a", "skipped", error)], tool_calls=0, executed=0, skipped=1,
                                    duration="0.0")
    got = []
    rt.execute_proposal(proposal("e", call("a", "search", {"b": 1, "a": {"z": 1, "y": 2}})),
                        lambda *args: got.append(args) or "null")
    assert got == [("search", '{"a":{"y":2,"z":1},"b":1}')]


def test_execute_runs_on_a_fresh_runtime_each_time():
    tools = Tools()
    p = proposal("x", write("w", "k", 1), call("t", "search", state_dependencies=["k"]),
                 {"id": "r", "type": "state_read", "parameters": {"key": "k"}, "state_dependencies": ["k"]})
    expected = result("x", [ok("w", '"written: k"', '{"k":1}'), ok("t", '{"tool":"search"}'), ok("r", "1")],
                      tool_calls=1, executed=3, skipped=0)
    assert norm(vek_native.execute(p, ["search", "search"], tools)) == expected
    assert norm(vek_native.execute(p, ["search"], tools)) == expected
    unregistered = vek_native.execute(p, [], tools)
    assert norm(unregistered) == result("x", [
        ok("w", '"written: k"', '{"k":1}'), not_run("t", "rejected", "tool 'search' is not registered"), ok("r", "1"),
    ], tool_calls=0, executed=3, skipped=0)


def test_malformed_arguments_fail_before_anything_runs(rt):
    called = []
    with pytest.raises(ValueError) as e:
        rt.execute_proposal('{"id":"x"}', called.append)
    assert str(e.value) == "invalid proposal JSON: missing field `actions` at line 1 column 10"
    with pytest.raises(ValueError) as e:
        rt.execute_proposal('{"actions":[]} {}', called.append)
    assert str(e.value) == "invalid proposal JSON: trailing characters at line 1 column 16"
    with pytest.raises(ValueError) as e:
        vek_native.execute('{"id":"x"}', [], called.append)
    assert str(e.value) == "missing field `actions` at line 1 column 10"
    with pytest.raises(TypeError, match="tool_names"):
        vek_native.execute('{"actions":[]}', "search", called.append)
    with pytest.raises(TypeError, match="proposal_json"):
        rt.execute_proposal(b"{}", called.append)
    assert called == [] and rt.event_count() == 0


def test_replan_config_is_checked_and_without_a_replanner_a_proposal_runs_once(rt):
    for bad in (-1, 4294967296):
        with pytest.raises(OverflowError):
            rt.set_replan_config(bad)
    with pytest.raises(TypeError, match="max_replans"):
        rt.set_replan_config(1.5)
    with pytest.raises(TypeError, match="delay_ms"):
        rt.set_replan_config(1, "5")
    assert rt.set_replan_config(2) is None
    assert rt.set_replan_config(max_replans=3, delay_ms=None) is None
    rt.set_replan_config(2, 4294967295)
    calls = []

    def failing(name, params_json):
        calls.append(name)
        raise RuntimeError("no")

    text = rt.execute_proposal(proposal("r", call("f", "broken")), failing)
    assert norm(text) == result("r", [not_run("f", "failed", "Python tool error: RuntimeError: no")],
                                tool_calls=0, executed=1, skipped=0, duration="0.0")
    assert calls == ["broken"]


def test_runs_on_one_runtime_do_not_overlap_and_use_their_own_tool_function(rt):
    inside = []
    seen = {"first": [], "second": []}

    def make(tag):
        def fn(name, params_json):
            inside.append(tag)
            time.sleep(0.05)
            inside.append(tag)
            seen[tag].append(name)
            return "null"
        return fn

    texts = {}
    threads = [threading.Thread(target=lambda tag=tag: texts.__setitem__(tag, rt.execute_proposal(
        proposal(tag, call("a", "search"), call("b", "summarize", state_dependencies=[]),
                 ), make(tag)))) for tag in ("first", "second")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Each run's two calls are adjacent: the other run never came in between.
    assert [inside[i] for i in range(0, 8, 2)] in (["first"] * 2 + ["second"] * 2, ["second"] * 2 + ["first"] * 2)
    assert seen == {"first": ["search", "summarize"], "second": ["search", "summarize"]}
    assert all(json.loads(t)["cost"]["tool_calls"] == 2 for t in texts.values())


NESTED = "Cannot start a runtime from within a runtime."


def test_a_tool_function_that_blocks_on_the_runtime_gets_a_runtime_error(rt):
    refused = []

    def nested(name, params_json):
        for wait in (rt.register_agent_basics, lambda: rt.event_count(),
                     lambda: rt.execute_proposal(proposal("inner", call("b", "search")), nested),
                     lambda: vek_native.execute(proposal("inner"), [], nested)):
            try:
                wait()
            except RuntimeError as e:  # an ordinary Exception, not the panic exception
                refused.append(str(e).startswith(NESTED))
        rt.state_set("k", "1")  # methods that do not wait still work here
        return "null"

    rt.execute_proposal(proposal("n", call("a", "search")), nested)
    assert refused == [True] * 4 and rt.state_get("k") == "1"
    # Left uncaught it is the tool's failure, as any Exception.
    text = rt.execute_proposal(proposal("u", call("a", "search", failure_behavior="skip")),
                               lambda name, params: rt.event_count())
    [action] = json.loads(text)["results"]
    assert action["status"] != "succeeded" and action["error"].startswith("Python tool error: RuntimeError: " + NESTED)
