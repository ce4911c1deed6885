"""A parallel swarm of trivial agents beside a plain-Python concurrent.futures fan-out of the same
callbacks, in one run.

    PYTHONPATH=build /usr/bin/python3 bench/multi_bench.py [--agents 100] [--repeats 50]
    taskset -c 0,1 ...   (the same on two cores)

  trivial agents  run_swarm("parallel") of N agents whose callback answers at once, against a
                  ThreadPoolExecutor (8 workers) submitting the same callback with the same spec
                  texts and reading the answers as JSON. The runtime's overhead per agent run is
                  (swarm - the bare calls) / N: everything but the callback's own Python work.
  sleeping agents 8 agents that each sleep 50 ms: the swarm's whole time (about 50 ms when the
                  runs overlap).

Figures are medians over the repeats; the load average is printed with them.
"""
import argparse
import concurrent.futures
import json
import os
import statistics
import time

import vek_native

ANSWER = json.dumps({"name": "a", "answer": "ok", "turns": 1, "tool_calls": 0, "duration_ms": 0.0})


def trivial(spec_json, task):
    return ANSWER


def sleeper(spec_json, task):
    time.sleep(0.05)
    return ANSWER


def median_of(repeats, timed):
    samples = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        timed()
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agents", type=int, default=100)
    ap.add_argument("--repeats", type=int, default=50)
    args = ap.parse_args()
    n = args.agents
    agents = [{"name": f"a{i}", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}} for i in range(n)]
    agents_json = json.dumps(agents)
    spec_texts = [json.dumps({**a, "cache_control": False}, separators=(",", ":")) for a in agents]
    eight = json.dumps(agents[:8])

    def swarm():
        out = vek_native.run_swarm("parallel", agents_json, "task", trivial)
        assert out.count('"error":null') == n, out[:300]

    def bare():
        for s in spec_texts:
            json.loads(trivial(s, "task"))

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=8)

    def fan_out():
        futures = [pool.submit(trivial, s, "task") for s in spec_texts]
        for f in futures:
            json.loads(f.result())

    def sleeping():
        vek_native.run_swarm("parallel", eight, "task", sleeper)

    for timed in (swarm, bare, fan_out, sleeping):  # warm the threads of both pools up
        timed()

    r = args.repeats
    t_bare = median_of(r, bare)
    t_swarm = median_of(r, swarm)
    t_futures = median_of(r, fan_out)
    t_sleeping = median_of(max(5, r // 5), sleeping)
    pool.shutdown()

    us = 1e6
    print(f"{n} trivial agents in one parallel swarm, median of {r} runs, {os.cpu_count()} processors, "
          f"{len(os.sched_getaffinity(0))} usable, load average {os.getloadavg()[0]:.1f}")
    print(f"{'':<28}{'whole ms':>10}{'us/agent':>10}{'overhead us/agent':>20}")
    print(f"{'run_swarm parallel':<28}{t_swarm * 1e3:>10.3f}{t_swarm / n * us:>10.2f}"
          f"{(t_swarm - t_bare) / n * us:>20.2f}")
    print(f"{'concurrent.futures (8)':<28}{t_futures * 1e3:>10.3f}{t_futures / n * us:>10.2f}"
          f"{(t_futures - t_bare) / n * us:>20.2f}")
    print(f"{'bare calls':<28}{t_bare * 1e3:>10.3f}{t_bare / n * us:>10.2f}")
    print(f"8 agents sleeping 50 ms in one swarm: {t_sleeping * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
