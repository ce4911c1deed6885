"""The work a profile of the executor's path is taken from (scripts/profile): proposals as agents
send them, of many sizes and kinds, through `execute_proposal`, and the verification functions
over the same proposals. Its mix, not any one benchmark, decides which paths the compiler favours.

    PYTHONPATH=<instrumented build> /usr/bin/python3 scripts/profile_workload.py
"""
import json
import random

import vek_native

rng = random.Random(7)


def tool(name, params_json):
    params = json.loads(params_json)
    if name == "broken":
        raise RuntimeError("tool broke")
    if name == "search":
        return json.dumps({"hits": [f"{params.get('q', '')}-{i}" for i in range(3)]})
    return json.dumps({"tool": name, "n": params.get("n", 0)})


def write(aid, key, value, **extra):
    return {"id": aid, "type": "state_write", "parameters": {"key": key, "value": value}, **extra}


def read(aid, key, **extra):
    return {"id": aid, "type": "state_read", "parameters": {"key": key}, **extra}


def check(aid, key, expected, **extra):
    return {"id": aid, "type": "assertion", "parameters": {"key": key, "expected": expected}, **extra}


def call(aid, name, params, **extra):
    return {"id": aid, "type": "tool_call", "tool": name, "parameters": params, **extra}


def value(i):
    """Values of the kinds agents write: numbers, texts, lists and small objects."""
    return [i, f"text {i}", i * 0.5, [i, i + 1], {"n": i, "tag": "t"}, True, None][i % 7]


def flat_writes(n, tag):
    return [write(f"{tag}{i}", f"{tag}.k{i}", value(i), failure_behavior="skip") for i in range(n)]


def layered(n, tag):
    """Writes, then reads and assertions that depend on them, then tool calls: three levels."""
    actions = []
    for i in range(n):
        actions.append(write(f"{tag}w{i}", f"{tag}.k{i}", i))
    for i in range(n):
        deps = {"state_dependencies": [f"{tag}.k{i}"]}
        if i % 2:
            actions.append(read(f"{tag}r{i}", f"{tag}.k{i}", **deps))
        else:
            actions.append(check(f"{tag}a{i}", f"{tag}.k{i}", i, **deps))
    for i in range(n):
        actions.append(call(f"{tag}c{i}", "search" if i % 3 else "summarize", {"q": f"q{i}", "n": i},
                            state_dependencies=[f"{tag}.k{i}"], failure_behavior="skip"))
    return actions


def mixed(n, tag):
    """One level of every kind at once, some failing, some idempotent, some timed."""
    actions = []
    for i in range(n):
        k = rng.randrange(10)
        if k < 4:
            actions.append(write(f"{tag}{i}", f"{tag}.m{i % 50}", value(i), failure_behavior="skip"))
        elif k < 6:
            actions.append(call(f"{tag}{i}", "search", {"q": f"x{i}"}, failure_behavior="skip",
                                idempotent=bool(i % 2)))
        elif k == 6:
            actions.append(call(f"{tag}{i}", "broken", {}, failure_behavior="skip"))
        elif k == 7:
            actions.append(check(f"{tag}{i}", f"{tag}.none", 1, failure_behavior="skip"))
        elif k == 8:
            actions.append(call(f"{tag}{i}", "summarize", {"n": i}, timeout_ms=5000, failure_behavior="skip"))
        else:
            actions.append(read(f"{tag}{i}", f"{tag}.m{i % 50}", failure_behavior="skip"))
    return actions


def aborting(n, tag):
    """A proposal that fails part-way and is rolled back."""
    actions = flat_writes(n, tag)
    actions.append(call(f"{tag}x", "broken", {}, failure_behavior="abort", state_dependencies=[f"{tag}.k0"]))
    actions.append(write(f"{tag}after", f"{tag}.after", 1, state_dependencies=[f"{tag}.k0"]))
    return actions


def proposal(pid, actions):
    return json.dumps({"id": pid, "source": "profile", "actions": actions})


def main():
    shapes = [flat_writes, layered, mixed, aborting]
    sizes = [1, 3, 16, 100, 1000, 4000]
    for round_ in range(3):
        for size in sizes:
            for shape in shapes:
                rt = vek_native.VekRuntime()
                for name in ("search", "summarize", "broken"):
                    rt.register_tool(name)
                if round_ == 1:
                    rt.register_policy("no-rm", "deny_tool", target="rm")
                text = proposal(f"{shape.__name__}-{size}", shape(size, f"p{round_}"))
                for _ in range(max(1, 2000 // size)):
                    json.loads(rt.execute_proposal(text, tool))
                rt.state_snapshot()
                rt.event_count()
                if size <= 1000:
                    json.loads(vek_native.verify(text))
                    vek_native.simulate(text, "{}")
    # Verification of large proposals: many writers of few keys, and long dependency chains.
    for n in (10_000, 100_000):
        crowded = [write(f"v{i}", f"k{i % 100}", i) for i in range(n)]
        chain = [write(f"c{i}", f"k{i}", i, state_dependencies=[f"k{i - 1}"] if i else []) for i in range(n)]
        for actions in (crowded, chain):
            vek_native.verify(proposal("big", actions))


if __name__ == "__main__":
    main()
