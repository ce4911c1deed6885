"""The skill methods and consolidation: skills ingested, matched with their exact scores,
outcomes reported, listed, distilled skills stored, the model-backed methods without a model,
and the consolidation report."""
import json

import pytest

import test_generation as gen
import vek_native


@pytest.fixture
def rt():
    return vek_native.VekRuntime()


def stats(s, f, broken=False):
    return {"broken_for_repair": broken, "degraded": broken, "fail_count": f, "success_count": s}


def distilled(name, scope="global", code=None):
    d = {"name": name, "description": "about " + name, "when_to_apply": "when " + name, "scope": scope,
         "source": "success", "domain": "", "trigger": {"persona": "", "url_pattern": "", "task_keywords": []}}
    if code is not None:
        d["code"] = code
    return d


# ---- matching ----

def test_find_skill_scores_and_json(rt):
    assert rt.find_skill("", "", "") == "null"
    rt.ingest_skill("any", "go()", "web", "", "*", [], "any page")
    rt.ingest_skill("kw", "c", "cli", "p", "", ["", "zz"], "half the keywords")
    # An empty request selects no seed, so the PageRank term is 0: persona, URL and keyword
    # terms times 0.4, plus 0.2 for a skill without outcomes.
    assert rt.find_skill("", "", "") == json.dumps([
        {"code": "go()", "description": "any page", "match_score": (0.4 + 0.3 + 0.0) * 0.4 + 0.2, "name": "any",
         "platform": "web", "stats": stats(0, 0)},
        {"code": "c", "description": "half the keywords", "match_score": (0.0 + 0.0 + 1 / 2 * 0.3) * 0.4 + 0.2,
         "name": "kw", "platform": "cli", "stats": stats(0, 0)},
    ], separators=(",", ":"))
    # Three successes and one failure: the success term is 3/4 x 0.4.
    for outcome in ["success", "success", "fail", "success"]:
        rt.report_outcome("kw", outcome)
    best = json.loads(rt.find_skill("", "", ""))
    assert [s["name"] for s in best] == ["any", "kw"]
    assert best[1]["match_score"] == (0.0 + 0.0 + 1 / 2 * 0.3) * 0.4 + 3 / 4 * 0.4
    assert best[1]["stats"] == stats(3, 1)
    with pytest.raises(OverflowError):
        rt.find_skill("", "", "", -1)


def test_find_skill_adds_domain_skills_up_to_max_results(rt):
    for name in ["g1", "g2", "g3"]:
        rt.ingest_skill(name, "", "p", "", "", [], "")
    assert rt.ingest_distilled_skills(json.dumps([distilled("d1", {"domain": "shop"}),
                                                  distilled("d2", {"domain": "shop"}),
                                                  distilled("d3", {"domain": "shop"})])) == 3
    names = lambda **kw: [s["name"] for s in json.loads(rt.find_skill("", "", "", **kw))]
    assert names() == ["g1", "g2", "g3"]
    assert names(max_results=5) == ["g1", "g2", "g3", "d1", "d2"]


# ---- outcomes and listing ----

def test_report_outcome_counts_and_degrades(rt):
    rt.ingest_skill("s", "c", "p", "", "", [], "d")
    for outcome in ["fail", "fail"]:
        rt.report_outcome("s", outcome)
    assert rt.report_outcome("s", "fail") == \
        '{"success_count":0,"fail_count":3,"degraded":true,"broken_for_repair":true}'
    assert rt.find_skill("", "", "") == "null"
    assert json.loads(rt.list_skills())[0]["stats"] == stats(0, 3, True)
    assert rt.report_outcome("s", "success") == \
        '{"success_count":1,"fail_count":3,"degraded":false,"broken_for_repair":false}'
    with pytest.raises(ValueError, match="^outcome must be 'success' or 'fail'$"):
        rt.report_outcome("s", "Success")
    with pytest.raises(ValueError, match="^skill 'nobody' not found$"):
        rt.report_outcome("nobody", "success")
    rt.ingest_skill("s2", "c", "p", "", "", [], "d", supersedes="s")
    with pytest.raises(ValueError, match="^skill 's' not found$"):
        rt.report_outcome("s", "success")


def test_a_new_version_under_the_same_name_replaces_the_old_one(rt):
    rt.ingest_skill("login", "v1()", "web", "", "", [], "first")
    rt.ingest_skill("login", "v2()", "web", "", "", [], "second", supersedes="login")
    assert [s["code"] for s in json.loads(rt.list_skills())] == ["v2()"]
    assert rt.report_outcome("login", "success").startswith('{"success_count":1,')
    rt.ingest_skill("login", "v3()", "web", "", "", [], "third", supersedes="login")
    assert [(s["code"], s["stats"]["success_count"]) for s in json.loads(rt.list_skills())] == [("v3()", 0)]


def test_list_skills_whole_records_and_domain_filter(rt):
    assert rt.list_skills() == "[]"
    rt.ingest_skill("login", "click()", "web", "admin", "*/login*", ["sign"], "signs in")
    rt.ingest_distilled_skills(json.dumps([distilled("cart", {"domain": "shop"}, code="add()"),
                                           distilled("Cart", {"domain": "Shop"})]))
    assert rt.list_skills("shop") == json.dumps([
        {"code": "click()", "description": "signs in", "name": "login", "platform": "web", "scope": "global",
         "stats": stats(0, 0), "trigger": {"persona": "admin", "task_keywords": ["sign"], "url_pattern": "*/login*"},
         "version": 1, "when_to_apply": ""},
        {"code": "add()", "description": "about cart", "name": "cart", "platform": "distilled",
         "scope": {"domain": "shop"}, "stats": stats(0, 0),
         "trigger": {"persona": "", "task_keywords": [], "url_pattern": ""}, "version": 1, "when_to_apply": "when cart"},
    ], separators=(",", ":"))
    assert [s["name"] for s in json.loads(rt.list_skills())] == ["login", "cart", "Cart"]


def test_domains_needing_evolution(rt):
    rt.ingest_distilled_skills(json.dumps([distilled("w", {"domain": "web"})]))
    rt.ingest_skill("g", "", "p", "", "", [], "")
    rt.report_outcome("w", "fail")
    rt.report_outcome("w", "success")
    assert rt.domains_needing_evolution() == []
    rt.report_outcome("w", "fail")
    assert rt.domains_needing_evolution() == ["web"]
    assert rt.domains_needing_evolution(0.0) == []
    assert rt.domains_needing_evolution(threshold=1) == ["web"]
    for _ in range(3):
        rt.report_outcome("g", "fail")
    assert sorted(rt.domains_needing_evolution()) == ["global", "web"]


# ---- distilled skills ----

def test_ingest_distilled_skills_all_or_nothing(rt):
    assert rt.ingest_distilled_skills("[]") == 0
    bad = {k: v for k, v in distilled("c").items() if k != "trigger"}
    with pytest.raises(ValueError, match="missing field `trigger`"):
        rt.ingest_distilled_skills(json.dumps([distilled("a"), distilled("b"), bad]))
    assert rt.list_skills() == "[]"
    with pytest.raises(ValueError):
        rt.ingest_distilled_skills("{}")
    extra = dict(distilled("a"), extra=1)
    assert rt.ingest_distilled_skills(json.dumps([extra, distilled("b")])) == 2
    assert [(s["name"], s["platform"], s["code"]) for s in json.loads(rt.list_skills())] == \
        [("a", "distilled", ""), ("b", "distilled", "")]


# ---- the methods that ask a model ----

def test_model_methods_without_a_call_to_make(rt):
    assert rt.distill_skills("[]") == "[]"
    assert rt.distill_skills('[{"kind": "action_skipped"}, {}]') == "[]"
    assert rt.evolve_skills("[]", "web") == "[]"
    assert rt.evolve_skills('[{"kind": "action_succeeded"}]', "web") == "[]"
    rt.ingest_skill("fine", "c", "p", "", "", [], "d")
    assert rt.repair_skill("fine") is None
    assert rt.repair_skill("nobody") is None
    for method, args in [("distill_skills", ("{}",)), ("evolve_skills", ("{}", "web")),
                         ("distill_skills", ('[{"kind": 1}]',))]:
        with pytest.raises(ValueError):
            getattr(rt, method)(*args)


# The model-backed methods name no model: the router picks the one remote model registered, which
# a loopback fake provider serves.
@pytest.fixture
def provider(private_home, monkeypatch, tmp_path):
    for name in ["OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY", "VLLM_MLX_ENDPOINT"]:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HF_HOME", str(private_home / "hf"))
    monkeypatch.setenv(gen.KEY, "sk-test")
    made = []

    def start(*replies):
        f = gen.Fake(tmp_path, {"/v1/chat/completions": list(replies)})
        made.append(f)
        gen.register(private_home, [gen.remote("openai/m", f.base, provider="openai",
                                               caps=("generate", "code", "reasoning", "summarize"))])
        return f

    yield start
    for f in made:
        f.stop()


def prompts(f):
    return [b["messages"][-1]["content"] for b in f.bodies()]


def test_repair_skill_asks_the_model_for_new_code(provider):
    f = provider(gen.chat("retry(click)"), gen.answer({"error": "down"}, status=500))
    rt = vek_native.VekRuntime()
    rt.ingest_skill("broken", "click()", "web", "admin", "*/login*", ["a", "b"], "signs in")
    for _ in range(3):
        rt.report_outcome("broken", "fail")
    assert rt.repair_skill("broken") == "retry(click)"
    body = f.bodies()[0]
    assert (body["temperature"], body["max_tokens"]) == (0.3, 1024)
    assert prompts(f)[0] == (
        "The following web skill is failing (success: 0, fail: 3).\nCurrent code:\n```\nclick()\n```\n\n"
        'Trigger: persona=admin, url=*/login*, keywords=["a", "b"]\nDescription: signs in\n\n'
        "Suggest a revised version of the code that is more likely to succeed. Output ONLY the revised code, no "
        "explanation.")
    assert json.loads(rt.list_skills())[0]["code"] == "click()"  # only returned, not stored
    assert rt.repair_skill("broken") is None  # the generation failed
    assert len(f.requests()) == 2


def test_distill_skills_from_a_trace(provider):
    success = [distilled("keep_retrying"), distilled("check_first", {"domain": "web"}, code="x")]
    f = provider(gen.chat("Here:\n```json\n%s\n```" % json.dumps(success)), gen.chat("[{\"name\": 1}]"))
    rt = vek_native.VekRuntime()
    events = [{"kind": "action_succeeded", "action_id": "a1", "tool": "click", "data": {"ok": True}},
              {"kind": "action_failed", "tool": "type", "data": {"error": "no field"}},
              {"kind": "action_skipped"}]
    got = json.loads(rt.distill_skills(json.dumps(events)))
    assert [(s["name"], s["code"]) for s in got] == [("keep_retrying", ""), ("check_first", "x")]
    assert list(got[0]) == ["name", "description", "when_to_apply", "scope", "source", "domain", "trigger", "code"]
    success_prompt, failure_prompt = prompts(f)
    assert "## Trace\n- [a1] tool=click, data={\"ok\":true}\n\n" in success_prompt
    assert "## Failed Actions\n- [?] tool=type, error=no field, data={\"error\":\"no field\"}\n\n" in failure_prompt
    assert rt.list_skills() == "[]"  # distillation stores nothing
    assert rt.ingest_distilled_skills(json.dumps(got)) == 2
    assert [s["platform"] for s in json.loads(rt.list_skills())] == ["distilled", "distilled"]


def test_evolve_skills_shows_the_runtimes_skills_and_stores_the_new_ones(provider):
    fresh = [dict(distilled("fix_%d" % i, {"domain": "web"}), source="evolution", domain="web") for i in (1, 2)]
    f = provider(gen.chat(json.dumps(fresh)))
    rt = vek_native.VekRuntime()
    rt.ingest_skill("g", "", "p", "", "", [], "everywhere")
    rt.ingest_distilled_skills(json.dumps([distilled("w", {"domain": "web"}), distilled("o", {"domain": "other"})]))
    for _ in range(3):
        rt.report_outcome("w", "fail")
    events = [{"kind": "action_failed", "tool": "click", "data": {"error": "gone"}}, {"kind": "action_succeeded"}]
    got = json.loads(rt.evolve_skills(json.dumps(events), "web"))
    assert [(s["name"], s["source"], s["domain"]) for s in got] == [("fix_1", "evolution", "web"),
                                                                    ("fix_2", "evolution", "web")]
    assert ("## Current Skills\n- [global] g: everywhere\n- [web] w: about w\n\n"
            "## Recent Failures\n- tool=click, error=gone\n\n") in prompts(f)[0]
    assert [s["name"] for s in json.loads(rt.list_skills("web"))] == ["g", "w", "fix_1", "fix_2"]
    assert rt.domains_needing_evolution() == ["web"]  # the object's counters are left as they were


# ---- consolidation ----

REPORT_KEYS = ["expired_pruned", "superseded_gc", "stale_embeddings_removed", "nodes_embedded", "domains_evolved",
               "total_nodes", "total_edges", "embedding_coverage", "trajectory_insights", "model_insights",
               "turns_compacted", "summaries_created", "conv_facts_extracted"]


def test_consolidate_docstring():
    assert vek_native.VekRuntime.consolidate.__text_signature__ == "($self)"
    assert vek_native.VekRuntime.consolidate.__doc__.startswith(
        'Run memory consolidation ("dream") pass.\n'
        "Returns JSON ConsolidationReport with stats on pruning, GC, embedding, and evolution.\n\n")


def test_consolidation_report(rt):
    assert rt.consolidate() == (
        '{"expired_pruned":0,"superseded_gc":0,"stale_embeddings_removed":0,"nodes_embedded":0,"domains_evolved":[],'
        '"total_nodes":0,"total_edges":0,"embedding_coverage":0.0,"trajectory_insights":0,"model_insights":0,'
        '"turns_compacted":0,"summaries_created":0,"conv_facts_extracted":0}')
    # Three versions of a skill: the newest replaced one stays, the oldest goes.
    rt.ingest_skill("v1", "", "p", "", "", [], "")
    rt.ingest_skill("v2", "", "p", "", "", [], "", supersedes="v1")
    rt.ingest_skill("v3", "", "p", "", "", [], "", supersedes="v2")
    rt.add_fact("host", "alpha", "pattern")
    for _ in range(3):
        rt.report_outcome("v3", "fail")
    report = json.loads(rt.consolidate())
    assert list(report) == REPORT_KEYS
    # Left: v2, v3, the three trigger nodes and the fact; the edges of v1 went with it.
    assert report == dict(zip(REPORT_KEYS, [0, 1, 0, 0, [], 6, 3, 0.0, 0, 0, 0, 0, 0]))
    assert rt.domains_needing_evolution() == ["global"]
    assert [s["name"] for s in json.loads(rt.list_skills())] == ["v3"]
    assert json.loads(rt.consolidate())["superseded_gc"] == 0


def test_consolidate_from_a_tool_function_fails_and_leaves_the_memory_usable(rt):
    rt.register_tool("t")
    rt.add_fact("host", "alpha", "pattern")
    failures = []

    def nested(name, params_json):
        try:
            rt.consolidate()  # would block on the runtime from inside it
        except RuntimeError as e:
            failures.append((type(e).__name__, str(e)))
        return "null"

    proposal = {"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t"}]}
    rt.execute_proposal(json.dumps(proposal), nested)
    assert [name for name, _ in failures] == ["RuntimeError"]
    assert failures[0][1].startswith("Cannot start a runtime from within a runtime.")
    assert rt.fact_count() == 1
    assert json.loads(rt.consolidate())["total_nodes"] == 1
