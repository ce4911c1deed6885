"""Routing and statistics from Python: route_model decisions with their exact JSON (cold starts by
prompt complexity, quality-first narrowing, required capabilities, benchmark priors against saved
outcomes), model_stats with the profiles file read strictly, and prepare_speech_runtime."""
import json
import os

import pytest

import vek_native

KEY_VARS = ["OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY", "VLLM_MLX_ENDPOINT",
            "VEK_BENCHMARK_PRIORS_PATH", "VEK_ROUTE_TEST_KEY"]

SIMPLE = "What is the capital of France?"
MEDIUM = " ".join(["word"] * 24)
CODE = "please fix the parser"
COMPLEX = "Design a cache for the service"


@pytest.fixture(autouse=True)
def clean_env(monkeypatch, private_home):
    for name in KEY_VARS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HF_HOME", str(private_home / "hf"))


@pytest.fixture
def vek_dir(private_home):
    d = private_home / ".vek" / "models"
    d.mkdir(parents=True)
    return d.parent


def catalog_context(model_id):
    for s in json.loads(vek_native.VekRuntime().list_models_unified()):
        if s["id"] == model_id:
            return s["context_length"]
    raise KeyError(model_id)


def recommended_model():
    total_mb = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 1048576
    budget = max(int(max(total_mb - 4096, 0) * 0.6) - 700, 0)
    if budget >= 17000:
        return "Qwen3-30B-A3B-MLX"
    if budget >= 4900:
        return "Qwen3-8B-MLX"
    if budget < 800:
        return "Qwen3-0.6B-MLX"
    return "Qwen3-1.7B-MLX" if budget < 2500 else "Qwen3-4B-MLX"


def decision(model_id, model_name, task, complexity, reason, strategy, quality, context, fallbacks=()):
    return json.dumps({"model_id": model_id, "model_name": model_name, "task": task, "complexity": complexity,
                       "reason": reason, "strategy": strategy, "predicted_quality": quality,
                       "fallbacks": list(fallbacks), "context_length": context, "needs_compaction": False},
                      separators=(",", ":"), ensure_ascii=False)


def remote_schema(model_id, provider, capabilities, latency_ms=5000):
    return {"id": model_id, "name": model_id + "-name", "provider": provider, "family": "f",
            "capabilities": capabilities, "context_length": 100000,
            "performance": {"latency_p50_ms": latency_ms},
            "source": {"type": "remote_api", "endpoint": "http://127.0.0.1:9", "api_key_env": "VEK_ROUTE_TEST_KEY",
                       "protocol": "open_ai_compat"}}


def mlx_schema(vek_dir, model_id, name, capabilities, size_mb=2500, tokens_per_second=50.0):
    folder = vek_dir / "models" / name
    folder.mkdir(parents=True)
    for f in ("config.json", "tokenizer.json", "model.safetensors"):
        (folder / f).write_text("{}")
    return {"id": model_id, "name": name, "provider": "acme", "family": "f", "capabilities": capabilities,
            "context_length": 8192, "performance": {"tokens_per_second": tokens_per_second},
            "cost": {"size_mb": size_mb}, "source": {"type": "mlx", "hf_repo": "acme/" + name}}


def register(vek_dir, schemas):
    (vek_dir / "models.json").write_text(json.dumps(schemas))


def local_score(size_prior, tokens_per_second):
    # Interactive weights, local bonus 0.15 and the mlx bonus 0.1.
    latency = min(max(1.0 - (200.0 / tokens_per_second * 1000.0) / 10000.0, 0.0), 1.0)
    return 0.45 * size_prior + 0.4 * latency + 0.15 * 1.0 + 0.15 + 0.1


# ---- route_model ----

@pytest.mark.parametrize("prompt,complexity,task,name", [
    (SIMPLE, "simple", "generate", "Qwen3-0.6B"),
    (MEDIUM, "medium", "generate", "Qwen3-1.7B"),
    (CODE, "code", "code", "Qwen3-4B"),
    (COMPLEX, "complex", "reasoning", None),
])
def test_cold_start_follows_the_prompts_complexity(prompt, complexity, task, name):
    name = name or recommended_model()
    # Nothing is available in an empty home: the fixed name, found through its MLX twin.
    twins = {"Qwen3-0.6B": "mlx/qwen3-0.6b:6bit", "Qwen3-1.7B": "mlx/qwen3-1.7b:3bit",
             "Qwen3-4B": "mlx/qwen3-4b:4bit", "Qwen3-8B-MLX": "mlx/qwen3-8b:4bit",
             "Qwen3-30B-A3B-MLX": "mlx/qwen3-30b-a3b:4bit", "Qwen3-1.7B-MLX": "mlx/qwen3-1.7b:3bit",
             "Qwen3-0.6B-MLX": "mlx/qwen3-0.6b:6bit", "Qwen3-4B-MLX": "mlx/qwen3-4b:4bit"}
    model_id = twins[name]
    display = complexity.capitalize()
    expected = decision(model_id, name, task, complexity, f"{display} task → {name} (cold start, no candidates)",
                        "schema_based", 0.5, catalog_context(model_id))
    assert vek_native.VekRuntime().route_model(prompt) == expected


def test_quality_first_narrows_interactive_work_to_the_frontier_model(vek_dir, monkeypatch):
    monkeypatch.setenv("VEK_ROUTE_TEST_KEY", "k")
    frontier = remote_schema("anthropic/frontier", "anthropic", ["generate", "code"])
    local = mlx_schema(vek_dir, "acme/local:4bit", "Acme-Local", ["generate", "code"])
    register(vek_dir, [frontier, local])
    quality = 0.45 * 0.5 + 0.4 * 0.5 + 0.15 * 1.0  # no size, 5000 ms, no price
    expected = decision("anthropic/frontier", "anthropic/frontier-name", "generate", "simple",
                        f"Simple task → anthropic/frontier-name via SchemaBased (quality: {quality:.2f}, "
                        "1 candidates)", "schema_based", quality, 100000)
    assert vek_native.VekRuntime().route_model(SIMPLE) == expected


def test_required_capabilities_pick_the_model_that_has_them(vek_dir):
    register(vek_dir, [mlx_schema(vek_dir, "acme/chat:4bit", "Acme-Chat", ["generate"], 1500, 100.0),
                       mlx_schema(vek_dir, "acme/think:4bit", "Acme-Think", ["generate", "reasoning"], 2500, 50.0)])
    rt = vek_native.VekRuntime()
    think = local_score(0.6, 50.0)
    assert rt.route_model(COMPLEX) == decision(
        "acme/think:4bit", "Acme-Think", "reasoning", "complex",
        f"Complex task → Acme-Think via SchemaBased (quality: {think:.2f}, 1 candidates)", "schema_based", think, 8192)
    # A code prompt: neither has "code", so the fixed cold start.
    assert json.loads(rt.route_model(CODE))["reason"] == "Code task → Qwen3-4B (cold start, no candidates)"
    # A simple prompt: both are candidates, the better score is likelier but not certain.
    d = json.loads(rt.route_model(SIMPLE))
    both = ["acme/chat:4bit", "acme/think:4bit"]
    assert d["model_id"] in both
    assert d["fallbacks"] == [m for m in both if m != d["model_id"]]
    assert d["reason"].endswith("2 candidates)")


SAVED = {"model_id": "acme/used:4bit", "total_calls": 3, "success_count": 3, "fail_count": 1,
         "total_latency_ms": 3000, "total_input_tokens": 0, "total_output_tokens": 500,
         "task_stats": {"generate": {"calls": 3, "successes": 3, "failures": 0, "avg_latency_ms": 1000.0,
                                     "ema_quality": 0.75}},
         "ema_quality": 0.6, "quality_per_1k_tokens": 0.0, "updated_at": 1700000000}


def write_priors(vek_dir):
    (vek_dir / "models" / "benchmark_priors.json").write_text(json.dumps([
        {"model_id": "acme/used:4bit", "overall_score": 0.99},
        {"model_id": "acme/fresh:4bit", "overall_score": 0.95,
         "cases": [{"category": "basic", "score": 0.9, "latency_ms": 500}]},
    ]))
    (vek_dir / "models" / "outcome_profiles.json").write_text(json.dumps([SAVED], indent=2))


def test_priors_score_a_model_without_calls(vek_dir):
    write_priors(vek_dir)
    register(vek_dir, [mlx_schema(vek_dir, "acme/fresh:4bit", "Acme-Fresh", ["generate"])])
    quality = 0.45 * 0.9 + 0.4 * (1.0 - 500.0 / 10000.0) + 0.15 * 1.0 + 0.15 + 0.1
    assert vek_native.VekRuntime().route_model(SIMPLE) == decision(
        "acme/fresh:4bit", "Acme-Fresh", "generate", "simple",
        f"Simple task → Acme-Fresh via SchemaBased (quality: {quality:.2f}, 1 candidates)", "schema_based",
        quality, 8192)


def test_priors_leave_a_model_with_calls_to_its_own_statistics(vek_dir):
    write_priors(vek_dir)
    register(vek_dir, [mlx_schema(vek_dir, "acme/used:4bit", "Acme-Used", ["generate"])])
    # Three calls, at least the two that let a profile decide alone: its task quality and latency.
    quality = 0.45 * 0.75 + 0.4 * (1.0 - 1000.0 / 10000.0) + 0.15 * 1.0 + 0.15 + 0.1
    rt = vek_native.VekRuntime()
    assert rt.route_model(SIMPLE) == decision(
        "acme/used:4bit", "Acme-Used", "generate", "simple",
        f"Simple task → Acme-Used via ProfileBased (quality: {quality:.2f}, 1 candidates)", "profile_based",
        quality, 8192)
    stats = {p["model_id"]: p for p in json.loads(rt.model_stats())}
    assert stats["acme/used:4bit"] == dict(SAVED, quality_per_1k_tokens=0.6 * 1000 / 500)
    fresh = stats["acme/fresh:4bit"]
    assert fresh["ema_quality"] == 0.95 and fresh["total_calls"] == 0
    assert fresh["task_stats"] == {"generate": {"calls": 0, "successes": 0, "failures": 0,
                                                "avg_latency_ms": 500.0, "ema_quality": 0.9}}


def test_route_model_arguments():
    rt = vek_native.VekRuntime()
    assert json.loads(rt.route_model(prompt=""))["complexity"] == "simple"
    with pytest.raises(TypeError, match="argument 'prompt'"):
        rt.route_model(5)
    with pytest.raises(TypeError):
        rt.route_model()
    with pytest.raises(TypeError):
        rt.model_stats(1)
    assert vek_native.VekRuntime.route_model.__text_signature__ == "($self, prompt)"


# ---- model_stats and the profiles file ----

def test_model_stats_is_empty_without_profiles():
    assert vek_native.VekRuntime().model_stats() == "[]"


def test_model_stats_gives_the_saved_profile_exactly(vek_dir):
    profile = dict(SAVED, model_id="say \"hi\"\n", task_stats={}, total_input_tokens=1500)
    text = json.dumps([profile], indent=2).replace('"quality_per_1k_tokens": 0.0', '"quality_per_1k_tokens": 7')
    (vek_dir / "models" / "outcome_profiles.json").write_text(text)
    rt = vek_native.VekRuntime()
    # quality_per_1k_tokens is derived anew: 0.6 × 1000 / 2000.
    assert rt.model_stats() == (
        '[{"model_id":"say \\"hi\\"\\n","total_calls":3,"success_count":3,"fail_count":1,"total_latency_ms":3000,'
        '"total_input_tokens":1500,"total_output_tokens":500,"task_stats":{},"ema_quality":0.6,'
        '"quality_per_1k_tokens":0.3,"updated_at":1700000000}]')
    assert rt.model_stats() == rt.model_stats()


def broken_variants():
    good = json.dumps(SAVED)
    head = good[:-1]
    without = {k: v for k, v in SAVED.items() if k != "updated_at"}
    return {
        "missing member": "[%s,%s]" % (good, json.dumps(without)),
        "duplicate member": "[%s,%s]" % (good, head + ',"fail_count":2}'),
        "integer as float": "[%s]" % good.replace('"total_calls": 3', '"total_calls": 3.0'),
        "negative integer": "[%s]" % good.replace('"total_calls": 3', '"total_calls": -1'),
        "exponent integer": "[%s]" % good.replace('"total_calls": 3', '"total_calls": 1e3'),
        "null member": "[%s]" % good.replace('"ema_quality": 0.6', '"ema_quality": null'),
        "task stats member missing": "[%s]" % good.replace('"avg_latency_ms": 1000.0, ', ''),
        "object at top": good,
        "text after the array": "[%s] x" % good,
        "torn": "[%s" % good[:len(good) // 2],
        "not utf-8": None,
        "too deep": "[" * 200 + "]" * 200,
    }


@pytest.mark.parametrize("variant", sorted(broken_variants()))
def test_a_malformed_profiles_file_is_refused_whole(vek_dir, variant):
    path = vek_dir / "models" / "outcome_profiles.json"
    text = broken_variants()[variant]
    if text is None:
        path.write_bytes(b'[{"model_id": "\xff"}]')
    else:
        path.write_text(text)
    assert vek_native.VekRuntime().model_stats() == "[]"
    assert path.read_bytes() == (text.encode() if text is not None else b'[{"model_id": "\xff"}]')


def test_profiles_file_tolerances(vek_dir):
    extra = dict(SAVED, notes={"any": [1, None]}, ema_quality=1)
    del extra["total_input_tokens"], extra["quality_per_1k_tokens"]
    later = dict(SAVED, ema_quality=0.25)
    (vek_dir / "models" / "outcome_profiles.json").write_text(" \n" + json.dumps([extra, later]) + "\n\t")
    stats = json.loads(vek_native.VekRuntime().model_stats())
    assert len(stats) == 1 and stats[0]["ema_quality"] == 0.25  # the later duplicate wins
    (vek_dir / "models" / "outcome_profiles.json").write_text(json.dumps([extra]))
    stats = json.loads(vek_native.VekRuntime().model_stats())
    assert stats[0]["ema_quality"] == 1.0 and stats[0]["total_input_tokens"] == 0


# ---- prepare_speech_runtime ----

def test_prepare_speech_runtime_gives_the_models_folder_and_touches_nothing(private_home, monkeypatch, tmp_path):
    assert vek_native.VekRuntime().prepare_speech_runtime() == str(private_home / ".vek" / "models")
    assert not (private_home / ".vek").exists()
    monkeypatch.delenv("HOME")
    monkeypatch.chdir(tmp_path)
    assert vek_native.VekRuntime().prepare_speech_runtime() == "./.vek/models"
    with pytest.raises(TypeError):
        vek_native.VekRuntime().prepare_speech_runtime(1)
