"""Executor overhead per action beside a plain asyncio loop doing the same work, in one run.

    PYTHONPATH=build /usr/bin/python3 bench/executor_bench.py [--actions 1000] [--repeats 30]

Two workloads of N actions each: state writes of distinct keys, and calls of a Python tool that
does nothing. Each is run
  - by the executor (`execute_proposal`, one proposal of N actions, one dependency level run
    concurrently), and
  - by asyncio: N tasks gathered, each doing the same work (a dict write; a call of the same tool
    function with the same JSON texts);
and the bare work is timed in a plain loop. Per-action figures are medians over the repeats:
  asyncio task cost  = (asyncio - bare) / N
  executor overhead  = (executor - bare) / N
"""
import argparse
import asyncio
import json
import statistics
import time

import vek_native


def tool(name, params_json):
    return "null"


def timed(fn, repeats):
    samples = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--actions", type=int, default=1000)
    ap.add_argument("--repeats", type=int, default=30)
    args = ap.parse_args()
    n = args.actions

    writes = json.dumps({"id": "w", "actions": [
        {"id": f"w{i}", "type": "state_write", "parameters": {"key": f"k{i}", "value": i}, "failure_behavior": "skip"}
        for i in range(n)]})
    calls = json.dumps({"id": "c", "actions": [
        {"id": f"c{i}", "type": "tool_call", "tool": "noop", "parameters": {"i": i}, "failure_behavior": "skip"}
        for i in range(n)]})
    params = [json.dumps({"i": i}, separators=(",", ":")) for i in range(n)]

    def run_executor(text):
        rt = vek_native.VekRuntime()
        rt.register_tool("noop")
        out = rt.execute_proposal(text, tool)
        assert '"actions_skipped":0' in out, out[:300]

    state = {}

    def bare_writes():
        for i in range(n):
            state[f"k{i}"] = i

    def bare_calls():
        for i in range(n):
            json.loads(tool("noop", params[i]))

    async def write_task(i):
        state[f"k{i}"] = i

    async def call_task(i):
        json.loads(tool("noop", params[i]))

    loop = asyncio.new_event_loop()

    def asyncio_writes():
        async def go():
            await asyncio.gather(*[loop.create_task(write_task(i)) for i in range(n)])
        loop.run_until_complete(go())

    def asyncio_calls():
        async def go():
            await asyncio.gather(*[loop.create_task(call_task(i)) for i in range(n)])
        loop.run_until_complete(go())

    # Warm up every path once.
    for f in (lambda: run_executor(writes), lambda: run_executor(calls), bare_writes, bare_calls, asyncio_writes,
              asyncio_calls):
        f()

    rows = []
    for label, text, bare, aio in (("state writes", writes, bare_writes, asyncio_writes),
                                   ("Python tool calls", calls, bare_calls, asyncio_calls)):
        t_bare = timed(bare, args.repeats)
        t_aio = timed(aio, args.repeats)
        t_exec = timed(lambda: run_executor(text), args.repeats)
        task = (t_aio - t_bare) / n * 1e6
        overhead = (t_exec - t_bare) / n * 1e6
        rows.append((label, t_bare / n * 1e6, task, overhead, overhead / task if task > 0 else float("nan")))
    loop.close()

    print(f"{n} actions per proposal, median of {args.repeats} runs; microseconds per action")
    print(f"{'workload':<20}{'bare work':>12}{'asyncio task':>14}{'executor':>12}{'ratio':>8}")
    for label, bare, task, overhead, ratio in rows:
        print(f"{label:<20}{bare:>12.3f}{task:>14.3f}{overhead:>12.3f}{ratio:>8.2f}")


if __name__ == "__main__":
    main()
