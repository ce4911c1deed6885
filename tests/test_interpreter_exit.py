"""Leaving the interpreter while daemon threads still wait on proposals whose tool functions run
on native threads: the process ends normally, whatever the callbacks were doing."""
import os
import subprocess
import sys
import textwrap

import pytest

import vek_native

SCRIPT = textwrap.dedent("""
    import json, sys, threading, time
    import vek_native

    mode = sys.argv[1]

    def tool(name, params):
        if mode == "sleeps":
            time.sleep(0.05)  # lets go of the lock and takes it back while the interpreter finalizes
        else:
            x = 0
            for i in range(200000):  # pure Python: the lock changes hands every few milliseconds
                x += i
        return "{}"

    junk = [{"k": [i]} for i in range(int(sys.argv[2]))]  # finalization takes a while to free it
    actions = [{"id": "a%d" % i, "type": "tool_call", "tool": "t", "parameters": {}} for i in range(200)]
    proposal = json.dumps({"id": "p", "source": "s", "actions": actions})
    for _ in range(4):
        threading.Thread(target=vek_native.execute, args=(proposal, ["t"], tool), daemon=True).start()
    time.sleep(0.1)
    print("leaving", flush=True)
""")


@pytest.mark.parametrize("mode, junk", [("sleeps", 100_000), ("computes", 0)])
def test_the_interpreter_exits_while_callbacks_run(mode, junk):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(vek_native.__file__)))
    for _ in range(3):
        run = subprocess.run([sys.executable, "-c", SCRIPT, mode, str(junk)], env=env, capture_output=True,
                             text=True, timeout=120)
        assert "Fatal Python error" not in run.stderr, run.stderr[:2000]
        assert run.returncode == 0, run.stderr[:2000]
        assert run.stdout == "leaving\n"
