"""The examples run as the README says, also under a python3 that lacks numpy (only
/usr/bin/python3 has it after scripts/setup)."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
# Runs an example with numpy made unimportable, as in an interpreter that does not have it.
WITHOUT_NUMPY = ("import runpy, sys; sys.modules['numpy'] = None; path = sys.argv[1]; sys.argv = [path]; "
                 "runpy.run_path(path, run_name='__main__')")


@pytest.mark.parametrize("example", ["quickstart.py", "generation.py", "agent_session.py", "agents.py"])
def test_an_example_runs_without_numpy_in_its_interpreter(example, private_home):
    env = {k: v for k, v in os.environ.items() if k not in ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY")}
    env["HOME"] = str(private_home)
    run = subprocess.run([sys.executable, "-c", WITHOUT_NUMPY, os.path.join(ROOT, "examples", example)], env=env,
                         cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
