"""Tasks from Python: create_task, run_task, run_task_loop with its triggers, the dream task in
~/.vek/tasks, and the interrupt (Ctrl-C) of a waiting loop or pattern."""
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vek_native

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z"


def answering(answer="done", error=None, log=None):
    """An agent callback that records (spec, input) and answers `answer` (or raises it)."""

    def agent(spec_json, task):
        if log is not None:
            log.append((json.loads(spec_json), task, time.monotonic()))
        if isinstance(answer, BaseException):
            raise answer
        return json.dumps({"name": "x", "answer": answer, "turns": 1, "tool_calls": 0, "duration_ms": 0.0,
                           "error": error})

    return agent


def task(trigger=None, schedule=None, **changes):
    t = json.loads(vek_native.create_task("job", "do it", trigger, schedule, "sys"))
    t.update(changes)
    return json.dumps(t)


# ---- create_task ----

def test_create_task_defaults():
    t = json.loads(vek_native.create_task("n", "p"))
    assert list(t) == ["id", "name", "prompt", "trigger", "schedule", "watch_path", "agent_metadata", "max_turns",
                       "system_prompt", "status", "created_at", "last_run_at", "run_count", "executions", "enabled"]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]", t["id"])
    assert re.fullmatch(STAMP, t["created_at"])
    del t["id"], t["created_at"]
    assert t == {"name": "n", "prompt": "p", "trigger": "manual", "schedule": "", "watch_path": "",
                 "agent_metadata": {}, "max_turns": 10, "system_prompt": "", "status": "pending",
                 "last_run_at": None, "run_count": 0, "executions": [], "enabled": True}


@pytest.mark.parametrize("trigger,schedule,want_trigger,want_schedule", [
    (None, "5m", "manual", ""),
    ("interval", "5m", "interval", "5m"),
    ("Interval", "5m", "manual", "5m"),
    ("interval", None, "interval", ""),
    ("file_watch", None, "file_watch", ""),
    ("", "x", "manual", "x"),
])
def test_create_task_trigger_mapping(trigger, schedule, want_trigger, want_schedule):
    t = json.loads(vek_native.create_task("n", "p", trigger, schedule))
    assert (t["trigger"], t["schedule"]) == (want_trigger, want_schedule)


def test_create_task_ids_differ_and_times_do_not_go_back():
    a, b = (json.loads(vek_native.create_task("n", "p")) for _ in range(2))
    assert a["id"] != b["id"] and a["created_at"] <= b["created_at"]


# ---- run_task ----

def test_run_task_completed_execution():
    log = []
    run = json.loads(vek_native.run_task(task(), answering("the answer", log=log)))
    assert list(run) == ["execution_id", "started_at", "finished_at", "status", "answer", "error", "duration_ms"]
    assert run["status"] == "completed" and run["answer"] == "the answer" and run["error"] is None
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]", run["execution_id"])
    assert run["started_at"] <= run["finished_at"] and run["duration_ms"] >= 0
    spec, prompt, _ = log[0]
    assert spec == {"name": "job", "system_prompt": "sys", "tools": [], "max_turns": 10, "metadata": {},
                    "cache_control": False}
    assert prompt == "do it"


def test_run_task_failures_become_executions():
    run = json.loads(vek_native.run_task(task(), answering(ValueError("nope"))))
    assert (run["status"], run["answer"], run["error"]) == (
        "failed", "", "agent 'job' failed: Python agent error: ValueError: nope")
    run = json.loads(vek_native.run_task(task(status="disabled"), answering("a", error="own")))
    assert (run["status"], run["answer"], run["error"]) == ("completed", "a", "own")


def test_task_argument_errors():
    with pytest.raises(ValueError, match="^invalid task JSON: "):
        vek_native.run_task("{", answering())
    with pytest.raises(ValueError, match="^invalid task JSON: "):
        vek_native.run_task_loop('{"id":"x"}', answering())
    with pytest.raises(OverflowError):
        vek_native.run_task_loop("not json", answering(), -1)
    with pytest.raises(TypeError):
        vek_native.run_task_loop(task(), answering(), "3")
    with pytest.raises(TypeError):
        vek_native.run_task(5)


# ---- run_task_loop ----

def test_once_and_manual_run_exactly_once():
    for trigger in ["once", "manual"]:
        runs = json.loads(vek_native.run_task_loop(task(trigger, enabled=False), answering(), 0))
        assert len(runs) == 1 and runs[0]["status"] == "completed"


def test_interval_loop_runs_apart_without_a_trailing_wait():
    log = []
    text = vek_native.run_task_loop(task("interval", "0.3s"), answering(log=log), 3)
    runs = json.loads(text)
    assert text.startswith("[{") and text.endswith("}]") and "},{" in text
    assert [r["status"] for r in runs] == ["completed"] * 3
    gaps = [b[2] - a[2] for a, b in zip(log, log[1:])]
    assert all(g >= 0.29 for g in gaps), gaps
    # With an interval of an hour, returning at all shows there is no wait after the last run.
    assert len(json.loads(vek_native.run_task_loop(task("interval", "1h"), answering(), 1))) == 1


def test_interval_loop_edges():
    assert vek_native.run_task_loop(task("interval", "1h"), answering(), 0) == "[]"
    assert vek_native.run_task_loop(task("interval", "1h", enabled=False), answering()) == "[]"
    runs = json.loads(vek_native.run_task_loop(task("cron", "0"), answering(), 2))
    assert len(runs) == 2  # a zero interval is valid: no pause
    for bad in ["-1m", "nan", "inf", "1e30h"]:
        with pytest.raises(ValueError, match="is not a valid interval"):
            vek_native.run_task_loop(task("interval", bad), answering(), 1)


def test_file_watch_runs_on_each_change(tmp_path):
    watched = tmp_path / "watched.txt"
    watched.write_text("one")
    log = []
    t = task("file_watch", watch_path=str(watched))

    def edit():
        time.sleep(0.5)
        watched.write_text("one")  # same content: no run
        time.sleep(2.5)
        watched.write_text("two")  # a change
        time.sleep(2.5)
        watched.unlink()  # gone: a change too

    editor = threading.Thread(target=edit)
    editor.start()
    runs = json.loads(vek_native.run_task_loop(t, answering(log=log), 2))
    editor.join()
    assert len(runs) == 2 and len(log) == 2


def test_file_watch_of_a_fifo_never_blocks(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # The FIFO has no writer: a blocking open would hang the poll. A regular file replacing it is a
    # change, after which the loop ends at its maximum.
    def replace():
        time.sleep(2.5)
        os.unlink(fifo)
        fifo.write_text("now a file")

    t = threading.Thread(target=replace)
    t.start()
    runs = json.loads(vek_native.run_task_loop(task("file_watch", watch_path=str(fifo)), answering(), 1))
    t.join()
    assert len(runs) == 1


# ---- the dream task ----

def tasks_dir(home):
    return home / ".vek" / "tasks"


def test_dream_task_is_stored_once(private_home):
    assert vek_native.ensure_dream_task() is True
    files = os.listdir(tasks_dir(private_home))
    assert len(files) == 1 and re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]\.json", files[0])
    text = (tasks_dir(private_home) / files[0]).read_text()
    assert not text.endswith("\n") and text.startswith('{\n  "id": "')
    stored = json.loads(text)
    assert (stored["name"], stored["prompt"], stored["trigger"], stored["schedule"]) == (
        "vek-dream", "memory.consolidate", "interval", "1h")
    assert stored["id"] + ".json" == files[0]
    assert '"last_run_at": null' in text and '"executions": []' in text and '"agent_metadata": {}' in text
    assert vek_native.ensure_dream_task() is False
    assert os.listdir(tasks_dir(private_home)) == files
    # A stored task can be run as it stands.
    run = json.loads(vek_native.run_task(text, answering("consolidated")))
    assert run["status"] == "completed"


def test_any_task_named_vek_dream_counts(private_home):
    folder = tasks_dir(private_home)
    folder.mkdir(parents=True)
    other = json.loads(vek_native.create_task("vek-dream", "something else"))
    (folder / f"{other['id']}.json").write_text(json.dumps(other))
    (folder / "broken.json").write_text("{")
    (folder / "upper.JSON").write_text("{}")
    assert vek_native.ensure_dream_task() is False


def test_dream_task_races_store_one(private_home):
    script = "import vek_native; print(vek_native.ensure_dream_task())"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(vek_native.__file__)))
    procs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=env)
             for _ in range(6)]
    answers = [p.communicate(timeout=60)[0].strip() for p in procs]
    results = []
    threads = [threading.Thread(target=lambda: results.append(vek_native.ensure_dream_task())) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers.count("True") == 1 and results == [False] * 4
    assert len([f for f in os.listdir(tasks_dir(private_home)) if f.endswith(".json")]) == 1


def test_dream_task_store_failure_answers_false(private_home):
    (private_home / ".vek").write_text("a file where the folder belongs")
    assert vek_native.ensure_dream_task() is False


# ---- interrupts ----

INTERRUPTED = """
import json, sys, time, vek_native
def agent(spec, task):
    time.sleep(0.05)
    return json.dumps({"name": "a", "answer": "x", "turns": 0, "tool_calls": 0, "duration_ms": 0.0})
def stuck(spec, task):
    time.sleep(3600)
task = json.loads(vek_native.create_task("n", "p", "interval", "1h"))
calls = {
    "loop": lambda: vek_native.run_task_loop(json.dumps(task), agent),
    "watch": lambda: vek_native.run_task_loop(vek_native.create_task("n", "p", "file_watch"), agent),
    "swarm": lambda: vek_native.run_swarm("parallel", json.dumps([{"name": "a", "system_prompt": "", "tools": [],
                                          "max_turns": 1, "metadata": {}}] * 3), "t", stuck),
    "pipeline": lambda: vek_native.run_pipeline(json.dumps([{"name": "a", "system_prompt": "", "tools": [],
                                                "max_turns": 1, "metadata": {}}]), "t", stuck),
}
print("ready", flush=True)
try:
    calls[sys.argv[1]]()
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("which", ["loop", "watch", "swarm", "pipeline"])
def test_ctrl_c_stops_a_waiting_call(which):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(vek_native.__file__)))
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED, which], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(0.7)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    line = proc.stdout.readline().strip()
    took = time.monotonic() - sent
    proc.kill()
    proc.wait()
    assert line == "interrupted", proc.stderr.read()
    assert took < 2.0  # the wait looks for signals every 100 ms


def test_signatures_and_documentation():
    assert vek_native.run_task_loop.__text_signature__ == "(task_json, agent_fn=None, max_iterations=None)"
    assert vek_native.create_task.__text_signature__ == "(name, prompt, trigger=None, schedule=None, system_prompt=None)"
    assert vek_native.ensure_dream_task.__doc__ == (
        "Ensure a dream (memory consolidation) task exists in ~/.vek/tasks/.\n"
        "Returns true if a new task was created, false if one already existed.")
