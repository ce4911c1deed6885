"""The executor's cost per action beside asyncio doing the same work, in one run.

    PYTHONPATH=build /usr/bin/python3 bench/executor_bench.py [--actions 1000] [--repeats 30]
    taskset -c 0,1 ...   (the same on two cores)

Only the proposals are timed: each repeat builds its runtime and registers its tool first,
outside the clock. Every proposal is one dependency level of N actions run together.

  state writes   N state writes of distinct keys, against N asyncio tasks each doing a dict
                 write (create_task and gather): per action, executor time / N next to
                 (asyncio - the bare dict writes) / N, the cost of one task.
  Python tools   N calls of a Python tool that does nothing, against N asyncio.to_thread calls
                 of the same function with the same JSON texts: per action, executor time / N
                 next to (asyncio - the bare calls) / N, the cost of one to_thread call.
  sleeping tools one level of 8 tools that each sleep 50 ms: the proposal's whole time.

Each workload is timed in two orders:
  in a row   each side's repeats one after another, so each finds the caches as its own last
             run left them;
  turned     per repeat, the executor, asyncio and the bare work one after the other, in an
             order that turns each repeat, so each finds the caches as the others left them (as
             a proposal does between other Python work), and a change of load on a shared
             machine falls on all of them alike.
Figures are medians over the repeats (a turned ratio is the median of the repeats' own
ratios); the load average is printed with them.
"""
import argparse
import asyncio
import json
import os
import statistics
import time

import vek_native


def noop(name, params_json):
    return "null"


def sleeper(name, params_json):
    time.sleep(0.05)
    return "null"


def time_once(prepare, timed, check=None):
    """Seconds of `timed(prepare())`; `prepare` and `check` (given what `timed` returned) run
    outside the clock."""
    prepared = prepare()
    t0 = time.perf_counter()
    out = timed(prepared)
    seconds = time.perf_counter() - t0
    if check:
        check(out)
    return seconds


def in_a_row(repeats, runs):
    """The seconds of each run in `runs` (tuples of time_once's arguments), its repeats one after
    another: a list of samples per run."""
    return [[time_once(*run) for _ in range(repeats)] for run in runs]


def turned(repeats, runs):
    """Per repeat, the seconds of each run in `runs` (tuples of time_once's arguments), taken one
    after the other with the order turned by one each repeat: a list of samples per run."""
    samples = [[] for _ in runs]
    for r in range(repeats):
        for k in range(len(runs)):
            i = (r + k) % len(runs)
            samples[i].append(time_once(*runs[i]))
    return samples


def proposal(actions):
    return json.dumps({"id": "bench", "actions": actions})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--actions", type=int, default=1000)
    ap.add_argument("--repeats", type=int, default=30)
    args = ap.parse_args()
    n = args.actions

    writes = proposal([{"id": f"w{i}", "type": "state_write", "parameters": {"key": f"k{i}", "value": i},
                        "failure_behavior": "skip"} for i in range(n)])
    calls = proposal([{"id": f"c{i}", "type": "tool_call", "tool": "noop", "parameters": {"i": i},
                       "failure_behavior": "skip"} for i in range(n)])
    sleeps = proposal([{"id": f"s{i}", "type": "tool_call", "tool": "noop", "parameters": {"i": i},
                        "failure_behavior": "skip"} for i in range(8)])
    params = [json.dumps({"i": i}, separators=(",", ":")) for i in range(n)]

    def fresh_runtime():
        rt = vek_native.VekRuntime()
        rt.register_tool("noop")
        return rt

    def run(text, fn):
        return lambda rt: rt.execute_proposal(text, fn)

    def none_skipped(out):
        # Searching the whole result text costs about 5% of a state write's time: not timed.
        assert '"actions_skipped":0' in out, out[:300]

    state = {}

    def bare_writes(_):
        for i in range(n):
            state[f"k{i}"] = i

    def bare_calls(_):
        for i in range(n):
            json.loads(noop("noop", params[i]))

    loop = asyncio.new_event_loop()

    async def write_task(i):
        state[f"k{i}"] = i

    async def call_in_thread(i):
        json.loads(await asyncio.to_thread(noop, "noop", params[i]))

    def asyncio_writes(_):
        async def go():
            await asyncio.gather(*[loop.create_task(write_task(i)) for i in range(n)])
        loop.run_until_complete(go())

    def asyncio_calls(_):
        async def go():
            await asyncio.gather(*[call_in_thread(i) for i in range(n)])
        loop.run_until_complete(go())

    def nothing():
        return None

    # Warm every path up once (threads of the pools included).
    for prepare, timed in ((fresh_runtime, run(writes, noop)), (fresh_runtime, run(calls, noop)),
                           (fresh_runtime, run(sleeps, sleeper)), (nothing, asyncio_writes),
                           (nothing, asyncio_calls)):
        timed(prepare())

    r = args.repeats
    median = statistics.median

    def per_unit(samples, repeat_by_repeat):
        """Executor seconds per action, asyncio seconds per unit and their ratio; taken repeat by
        repeat, the ratio is the median of the repeats' own ratios."""
        exec_s, async_s, bare_s = samples
        unit = (median(async_s) - median(bare_s)) / n
        if repeat_by_repeat:
            ratio = median([e / (a - b) for e, a, b in zip(exec_s, async_s, bare_s)])
        else:
            ratio = median(exec_s) / n / unit
        return median(exec_s) / n, unit, ratio

    write_runs = [(fresh_runtime, run(writes, noop), none_skipped), (nothing, asyncio_writes), (nothing, bare_writes)]
    call_runs = [(fresh_runtime, run(calls, noop), none_skipped), (nothing, asyncio_calls), (nothing, bare_calls)]
    figures = [(name, order_name, per_unit(order(r, runs), order is turned))
               for name, runs in (("state writes", write_runs), ("Python tools", call_runs))
               for order_name, order in (("in a row", in_a_row), ("turned", turned))]
    t_sleeps = median([time_once(fresh_runtime, run(sleeps, sleeper), none_skipped) for _ in range(max(5, r // 3))])
    loop.close()

    us = 1e6
    units = {"state writes": "one create_task", "Python tools": "one to_thread call"}
    print(f"{n} actions in one level, median of {r} runs, {os.cpu_count()} processors, "
          f"{len(os.sched_getaffinity(0))} usable, load average {os.getloadavg()[0]:.1f}")
    print(f"{'workload':<16}{'order':<10}{'executor us/action':>20}{'asyncio us/unit':>18}{'ratio':>8}")
    for name, order_name, (per_action, unit, ratio) in figures:
        print(f"{name:<16}{order_name:<10}{per_action * us:>20.3f}{unit * us:>18.3f}{ratio:>8.3f}"
              f"   (unit: {units[name]})")
    print(f"8 tools sleeping 50 ms in one level: {t_sleeps * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
