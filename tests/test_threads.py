"""Threads: import, construction and synchronous calls start none (the products run on the
runtime's own pool, started on first use; the module links a serial OpenBLAS of its own, which
numpy's threaded one loads beside)."""
import os
import subprocess
import sys

import vek_native

# Run in a fresh interpreter: this one has run other tests' runtimes.
CODE = """
import os
def threads():
    return len(os.listdir("/proc/self/task"))
before = threads()
import vek_native
after_import = threads()
rt = vek_native.VekRuntime()
after_construction = threads()
rt.state_set("k", "[1]")
assert rt.state_get("k") == "[1]"
print(before, after_import, after_construction, threads())
# numpy's threaded OpenBLAS loads beside the module's own and both compute.
import numpy
assert float(numpy.ones((64, 64)) @ numpy.ones(64) @ numpy.ones(64)) == 64 * 64
"""


def test_import_construction_and_synchronous_calls_start_no_thread_and_numpy_still_loads():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(vek_native.__file__))
    # OpenBLAS's threaded build would size its pool by these; leave it nothing to read.
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "GOTO_NUM_THREADS"):
        env.pop(name, None)
    out = subprocess.run([sys.executable, "-c", CODE], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    before, after_import, after_construction, after_call = map(int, out.stdout.split())
    assert (after_import, after_construction, after_call) == (before,) * 3
