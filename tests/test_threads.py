"""Threads: import, construction and synchronous calls start none (the products run on the
runtime's own pool, started on first use, and the module's OpenBLAS starts no thread of its own),
and numpy, whose OpenBLAS has the same soname, loads and computes in the same process whichever
comes first."""
import os
import subprocess
import sys

import pytest

import vek_native

# Run in a fresh interpreter: this one has run other tests' runtimes.
CODE = """
import os, sys
def threads():
    return len(os.listdir("/proc/self/task"))
if sys.argv[1] == "numpy first":
    import numpy
before = threads()
import vek_native
after_import = threads()
rt = vek_native.VekRuntime()
after_construction = threads()
rt.state_set("k", "[1]")
assert rt.state_get("k") == "[1]"
print(before, after_import, after_construction, threads())
import numpy
assert float(numpy.ones((64, 64)) @ numpy.ones(64) @ numpy.ones(64)) == 64 * 64
"""


@pytest.mark.parametrize("order", ["module first", "numpy first"])
def test_import_construction_and_synchronous_calls_start_no_thread_beside_numpy(order):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(vek_native.__file__))
    # A threaded OpenBLAS would size its pool by these; leave it nothing to read.
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "GOTO_NUM_THREADS"):
        env.pop(name, None)
    out = subprocess.run([sys.executable, "-c", CODE, order], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    before, after_import, after_construction, after_call = map(int, out.stdout.split())
    assert (after_import, after_construction, after_call) == (before,) * 3
