"""The module frame: what import adds, the VekRuntime class and its construction."""
import importlib
import os
import sys

import pytest

import vek_native


FUNCTIONS = ["execute", "verify", "simulate", "optimize", "equivalent", "register_agent_runner", "run_swarm",
             "run_pipeline", "run_supervisor", "run_map_reduce", "run_vote", "create_task", "run_task",
             "run_task_loop", "ensure_dream_task", "rank_proposals"]
METHODS = ["register_agent_basics", "state_set", "state_get", "state_exists", "state_snapshot", "state_keys",
           "add_fact", "query_facts", "fact_count", "build_context", "build_context_fast",
           "register_tool", "register_policy", "set_replan_config", "event_count",
           "secret_put", "secret_get", "secret_delete", "secret_status", "secret_available",
           "permission_status", "permission_request", "permission_explain", "permission_domains",
           "accounts_list", "accounts_open", "calendar_list", "calendar_events", "contacts_containers",
           "contacts_find", "mail_accounts", "mail_inbox", "mail_send", "health_status", "health_sleep",
           "health_workouts", "health_activity", "browser_close", "browser_run", "verify_proposal",
           "execute_proposal", "infer_stream", "ingest_skill", "find_skill", "report_outcome", "persist_memory",
           "load_memory", "consolidate", "infer", "infer_tracked", "infer_with_context", "infer_with_context_tracked",
           "embed", "rerank", "classify", "prepare_speech_runtime", "transcribe", "synthesize", "list_models",
           "pull_model", "remove_model", "list_models_unified", "register_model", "route_model", "model_stats", "distill_skills",
           "ingest_distilled_skills", "list_skills", "domains_needing_evolution", "repair_skill", "evolve_skills"]


def test_import_adds_only_the_class_and_the_functions_that_exist():
    public = [n for n in vek_native.__dict__ if not n.startswith("__")]
    assert public == ["VekRuntime", "PanicException"] + FUNCTIONS  # in the order initialisation adds them
    methods = [n for n in vek_native.VekRuntime.__dict__ if not n.startswith("__")]
    assert methods == METHODS  # in the order the class defines them


def test_module_describes_itself_and_every_entry_point():
    assert vek_native.__version__.count(".") == 2
    assert "docs/formats.md" in vek_native.__doc__
    assert issubclass(vek_native.PanicException, BaseException)
    assert not issubclass(vek_native.PanicException, Exception)
    entries = [getattr(vek_native, n) for n in FUNCTIONS] + [getattr(vek_native.VekRuntime, n) for n in METHODS]
    assert [e.__name__ for e in entries if not (e.__doc__ or "").strip()] == []


def test_the_panic_is_caught_by_its_name():
    rt = vek_native.VekRuntime()
    rt.register_tool("search")

    def panicking(name, params_json):
        raise vek_native.PanicException("tool broke")  # resumed as a panic in the native caller

    with pytest.raises(vek_native.PanicException) as e:
        rt.execute_proposal('{"actions": [{"type": "tool_call", "tool": "search"}]}', panicking)
    assert type(e.value) is vek_native.PanicException and e.value.args == ("tool broke",)


def test_the_stub_lies_beside_the_module():
    folder = os.path.dirname(os.path.realpath(vek_native.__file__))
    assert os.path.isfile(os.path.join(folder, "vek_native.pyi"))
    assert os.path.isfile(os.path.join(folder, "py.typed"))


def test_module_comes_from_the_build_folder_under_test():
    build = os.environ.get("VEK_BUILD_DIR")
    if build is None:
        pytest.skip("no build folder named (VEK_BUILD_DIR unset): run outside CTest")
    assert os.path.dirname(os.path.realpath(vek_native.__file__)) == os.path.realpath(build)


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


class Index:
    """An integer only through __index__, as a NumPy integer is."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


OUT_OF_RANGE = "out of range integral type conversion attempted"
SUPERVISOR = '{"name": "s", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}'


def supervisor(spec_json, task):
    return '{"name": "s", "answer": "APPROVED: done", "turns": 0, "tool_calls": 0, "duration_ms": 0.0}'


@pytest.mark.parametrize("name,top,call", [
    ("max_rounds", 2 ** 32 - 1, lambda rt, v: vek_native.run_supervisor("[]", SUPERVISOR, "t", v, supervisor)),
    ("k", 2 ** 32 - 1, lambda rt, v: rt.query_facts("q", v)),
    ("max_results", 2 ** 32 - 1, lambda rt, v: rt.find_skill("", "", "", v)),
    ("model_context_window", 2 ** 64 - 1, lambda rt, v: rt.build_context("q", v)),
])
def test_unsigned_arguments_take_any_index_and_refuse_values_outside_their_type(name, top, call):
    rt = vek_native.VekRuntime()
    for value in (Index(1), True, 0, top, Index(top)):
        call(rt, value)
    for value in (-1, Index(-1), -2 ** 70, top + 1, Index(top + 1)):
        with pytest.raises(OverflowError) as e:
            call(rt, value)
        assert e.value.args == (OUT_OF_RANGE,), value
    for value in (2.0, "3", Index(1.5)):
        with pytest.raises(TypeError, match="^argument '%s': " % name):
            call(rt, value)
