"""The module frame: what import adds, the VekRuntime class and its construction."""
import importlib
import sys

import pytest

import vek_native


def test_import_adds_only_the_class_and_the_functions_that_exist():
    public = {n for n in dir(vek_native) if not n.startswith("__")}
    assert "VekRuntime" in public
    for name in public - {"VekRuntime"}:
        assert callable(getattr(vek_native, name)), name
    assert "PanicException" not in public


def test_reimport_gives_the_same_module_object():
    first = sys.modules.pop("vek_native")
    try:
        again = importlib.import_module("vek_native")
        assert again is first
    finally:
        sys.modules["vek_native"] = first


@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((), {"x": 1}), (("a", "b"), {})])
def test_constructor_refuses_arguments(args, kwargs):
    with pytest.raises(TypeError):
        vek_native.VekRuntime(*args, **kwargs)


def test_class_shape():
    assert vek_native.VekRuntime.__text_signature__ == "()"
    with pytest.raises(TypeError):
        type("Sub", (vek_native.VekRuntime,), {})
    rt = vek_native.VekRuntime()
    with pytest.raises(AttributeError):
        rt.anything = 1
    assert not hasattr(rt, "__dict__")


def test_construction_touches_no_file(private_home):
    vek_native.VekRuntime()
    assert list(private_home.iterdir()) == []


def _other_interpreters():
    import glob
    import os
    found = []
    for path in ["/usr/bin/python3.11"] + sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.1[1-9]*/bin/python3"))):
        if os.path.exists(path) and os.path.realpath(path) != os.path.realpath(sys.executable):
            found.append(path)
    return found


@pytest.mark.parametrize("python", _other_interpreters() or [pytest.param(None, marks=pytest.mark.skip("no other interpreter"))])
def test_stable_abi_module_loads_in_other_interpreters(python):
    import os
    import subprocess
    build = os.path.dirname(vek_native.__file__)
    code = "import vek_native as v; r = v.VekRuntime(); r.state_set('k', '[1]'); print(r.state_get('k'))"
    env = dict(os.environ, PYTHONPATH=build)
    out = subprocess.run([python, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[1]"
