"""The memory methods: facts, retrieval with its exact scores, the layered context and its
budgets, skills in the context, and the memory file."""
import json
import os
import resource
import signal

import numpy as np
import pytest

import vek_native


@pytest.fixture
def rt():
    return vek_native.VekRuntime()


def facts_shown(text):
    """The fact lines of a context's "## Current Facts" section."""
    for section in text.split("\n\n"):
        if section.startswith("## Current Facts\n"):
            return section.split("\n")[1:]
    return []


# ---- facts and retrieval ----

def test_facts_are_counted_and_constraints_kept_apart(rt, tmp_path):
    assert rt.fact_count() == 0
    assert rt.add_fact("rule", "never delete prod", "constraint") == 1
    for kind in ["pattern", "note", ""]:
        rt.add_fact("k", "v " + kind, kind, 0.9)
    assert rt.fact_count() == 4
    path = tmp_path / "m.json"
    rt.persist_memory(str(path))
    assert [e["kind"] for e in json.loads(path.read_text())] == ["constraint", "pattern", "pattern", "pattern"]
    assert rt.build_context("anything").startswith(
        "## ⚠️ Active Constraints (CHECK ALL)\n⚠️ [py-0] rule: never delete prod\n\n## Current Facts\n")


def f32_pagerank_of_a_pair():
    """The Parts' arithmetic in 32 bits for one seed and one neighbour joined by a Related edge
    of weight 0.5: the seed's score and the neighbour's."""
    f = np.float32
    alpha, p = f(0.5), [f(1.0), f(0.0)]
    strength = f(0.5) * f(0.6)
    out = [strength, strength]
    r = list(p)
    for _ in range(30):
        new = [(f(1.0) - alpha) * p[0], (f(1.0) - alpha) * p[1]]
        if r[0] >= f(1e-6):
            new[1] += strength * (alpha * r[0]) / out[0]
        if r[1] >= f(1e-6):
            new[0] += strength * (alpha * r[1]) / out[1]
        delta = abs(r[0] - new[0]) + abs(r[1] - new[1])
        r = new
        if delta < f(1e-6):
            break
    return r


def test_query_facts_exact_json(rt):
    assert rt.query_facts("anything") == "[]"
    rt.add_fact("host", "alpha", "pattern")
    # One isolated seed keeps half of its personalisation.
    assert rt.query_facts("alpha") == '[{"body":"alpha","confidence":0.5,"subject":"host"}]'
    rt.add_fact("host", "beta", "pattern")  # related to the first by its subject
    seed, neighbour = f32_pagerank_of_a_pair()
    assert rt.query_facts("alpha") == (
        '[{"body":"alpha","confidence":%r,"subject":"host"},{"body":"beta","confidence":%r,"subject":"host"}]'
        % (float(seed), float(neighbour)))
    assert rt.query_facts("alpha", k=1) == '[{"body":"alpha","confidence":%r,"subject":"host"}]' % float(seed)
    assert rt.query_facts("alpha", 0) == "[]"
    assert rt.query_facts(" ,-./:_ ") == "[]"


def test_query_facts_spreads_from_the_five_best_seeds(rt):
    rt.add_fact("a", "errorless run", "pattern")          # only inside a word: 1/3
    for subject in "bcde":
        rt.add_fact(subject, "errorless " + subject, "pattern")
    rt.add_fact("f", "the error log", "pattern")          # the word itself: 1
    # The best five seeds are f and the first four substring matches; without seed weights
    # each holds a fifth of the personalisation and keeps half of it.
    hits = json.loads(rt.query_facts("error", 10))
    assert [(h["subject"], h["confidence"]) for h in hits] == [
        (s, float(np.float32(0.5) * (np.float32(1) / np.float32(5)))) for s in "abcdf"]


# ---- the layered context ----

def test_build_context_budgets_follow_the_model_window(rt):
    for i in range(30):
        rt.add_fact("k%02d" % i, "%02d" % i + "x" * 398, "pattern")  # 100 tokens each
    # Window 10000: budget 2361, facts limit 1180: eleven facts, the newest.
    shown = facts_shown(rt.build_context_fast("q", 10000))
    assert [line.split(" ")[1] for line in shown] == ["[py-%d]" % i for i in range(19, 30)]
    # The next build shows only facts not shown before; window 4096 leaves a budget of 0 and
    # exactly one fact.
    assert [line.split(" ")[1] for line in facts_shown(rt.build_context("q", 4096))] == ["[py-18]"]
    # No window, or 0: the default 8000, limit 4000: every remaining fact fits.
    assert len(facts_shown(rt.build_context("q", 0))) == 18
    assert facts_shown(rt.build_context("q")) == []


def test_full_and_fast_modes(rt):
    rt.add_fact("deploy", "the deploy runs at noon", "pattern")
    rt.add_fact("lunch", "sandwiches", "pattern")
    rt.ingest_skill("release", "ship()", "shell", "", "", ["ship"], "ships a build")
    fast = vek_native.VekRuntime()
    fast.add_fact("deploy", "the deploy runs at noon", "pattern")
    fast.add_fact("lunch", "sandwiches", "pattern")
    fast.ingest_skill("release", "ship()", "shell", "", "", ["ship"], "ships a build")
    full_text = rt.build_context("deploy")
    fast_text = fast.build_context_fast("deploy")
    assert full_text.startswith("## General Strategies\n- **release**: ships a build\n\n## Current Facts\n")
    assert "General Strategies" not in fast_text
    # Full mode puts the most relevant fact last; fast mode orders by age.
    assert facts_shown(full_text)[-1] == "- [py-0] [usr] deploy: the deploy runs at noon"
    assert facts_shown(fast_text)[-1] == "- [?] [org] skill_trigger:release:   ship"


def test_hidden_facts_and_provenance(rt):
    rt.add_fact("secret", "[RESTRICTED: ops] the root password", "constraint")
    rt.add_fact("note", "[RESTRICTED: hr] salaries", "pattern")
    rt.add_fact("db", "postgres", "pattern")
    assert rt.build_context_fast("db") == "## Current Facts\n- [py-2] [usr] db: postgres"


def test_context_methods_documentation_and_arguments(rt):
    assert vek_native.VekRuntime.build_context.__doc__.startswith(
        "Build the full 4-layer context for a query. When `model_context_window`\n")
    assert vek_native.VekRuntime.build_context_fast.__doc__ == (
        "Build context in Fast mode for latency-sensitive paths (voice, real-time).\n"
        "Skips: embedding flush, skill lookup, PPR-based scoring, known unknowns.")
    assert rt.build_context("") == "" and rt.build_context_fast("", model_context_window=None) == ""
    with pytest.raises(TypeError):
        rt.build_context(5)
    with pytest.raises(TypeError):
        rt.build_context("q", "8000")
    with pytest.raises(OverflowError):
        rt.build_context("q", -1)
    with pytest.raises(OverflowError):
        rt.query_facts("q", 2 ** 32)
    with pytest.raises(TypeError):
        rt.add_fact("s", "b", "pattern", "high")
    with pytest.raises(TypeError):
        rt.ingest_skill("n", "c", "p", "", "", "not a list", "d")


# ---- the memory file ----

def test_memory_file_round_trip_keeps_skills_as_skills(rt, tmp_path):
    rt.add_fact("rule", "be brief é", "constraint")
    rt.add_fact("lang", "fn main() { let mut x = 1; }", "pattern")
    assert rt.ingest_skill("login", "click()", "web", "admin", "*/login*", [], "signs in") == 2
    path = tmp_path / "memory.json"
    assert rt.persist_memory(str(path)) is None
    text = path.read_text(encoding="utf-8")
    assert text.startswith('[\n  {\n    "body": "be brief é",\n    "content_type": "natural_language",\n'
                           '    "kind": "constraint",\n    "subject": "rule"\n  },\n')
    assert not text.endswith("\n")
    entries = json.loads(text)
    assert [(e["subject"], e["kind"], e["content_type"]) for e in entries] == [
        ("rule", "constraint", "natural_language"), ("lang", "pattern", "code"), ("login", "skill", "code"),
        ("skill_trigger:login", "pattern", "natural_language")]
    assert json.loads(entries[2]["body"])["trigger"] == {"persona": "admin", "url_pattern": "*/login*", "task_keywords": []}

    other = vek_native.VekRuntime()
    other.add_fact("gone", "replaced by the load", "pattern")
    assert other.load_memory(str(path)) == 4
    assert other.fact_count() == 3  # two facts and the skill's one trigger node
    other.persist_memory(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_text(encoding="utf-8") == text
    # The skill is a skill again: it is ranked into the full context.
    assert other.build_context("login").startswith("## ⚠️ Active Constraints (CHECK ALL)\n⚠️ [loaded-0] rule: be brief é\n\n"
                                                  "## General Strategies\n- **login**: signs in")


def test_empty_memory_and_elements_read_with_defaults(rt, tmp_path):
    path = tmp_path / "m.json"
    rt.persist_memory(str(path))
    assert path.read_text() == "[]"
    rt.add_fact("a", "b", "pattern")
    assert rt.load_memory(str(path)) == 0 and rt.fact_count() == 0
    path.write_text('[{"subject": "s", "body": "b"}, 5, {"subject": 1, "kind": "constraint"}]')
    assert rt.load_memory(str(path)) == 3
    assert rt.build_context_fast("") == ("## ⚠️ Active Constraints (CHECK ALL)\n⚠️ [loaded-2] : \n\n"
                                         "## Current Facts\n- [loaded-0] [usr] s: b\n- [loaded-1] [usr] : ")


def test_load_faults_keep_the_memory(rt, tmp_path):
    rt.add_fact("keep", "me", "pattern")
    bad = tmp_path / "object.json"
    bad.write_text('{"a": 1}')
    with pytest.raises(ValueError) as e:
        rt.load_memory(str(bad))
    assert str(e.value) == "invalid type: map, expected a sequence at line 1 column 1"
    (tmp_path / "latin1.json").write_bytes(b'["\xff"]')
    with pytest.raises(OSError):
        rt.load_memory(str(tmp_path / "latin1.json"))
    with pytest.raises(OSError):
        rt.load_memory(str(tmp_path / "missing.json"))
    with pytest.raises(OSError):
        rt.persist_memory(str(tmp_path / "no" / "folder.json"))
    assert not (tmp_path / "no").exists()
    assert rt.fact_count() == 1


def test_a_failed_persist_leaves_the_previous_file_whole(rt, tmp_path):
    rt.add_fact("k", "v", "pattern")
    folder = tmp_path / "memory"
    folder.mkdir()
    path = folder / "memory.json"
    rt.persist_memory(str(path))
    before = path.read_bytes()
    for i in range(100):
        rt.add_fact("k%d" % i, "x" * 200, "pattern")
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, hard))
    try:
        with pytest.raises(OSError):
            rt.persist_memory(str(path))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, old_handler)
    assert path.read_bytes() == before
    assert os.listdir(folder) == ["memory.json"]  # no temporary file left
