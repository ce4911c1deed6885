"""Text generation with vek_native: a plain answer, the tracked result, and a streamed answer.

Run it from the repository root after building:

    PYTHONPATH=build python3 examples/generation.py

With a provider key in the environment (ANTHROPIC_API_KEY, OPENAI_API_KEY or GOOGLE_API_KEY)
the runtime routes each prompt among that provider's built-in models; without a model name it
picks one by the prompt, and falls back to the next candidate when one fails. Every generation
updates the per-model statistics in ~/.vek/models/outcome_profiles.json. Without a key, a tiny
in-process checkpoint answers instead (one token repeated), in a private HOME.
"""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile

import vek_native

PROVIDER_KEYS = {"ANTHROPIC_API_KEY": "anthropic", "OPENAI_API_KEY": "openai", "GOOGLE_API_KEY": "google"}


def remote_model(rt):
    """The first built-in chat model of a provider whose key variable is set, or None."""
    providers = {p for var, p in PROVIDER_KEYS.items() if os.environ.get(var)}
    for m in json.loads(rt.list_models_unified()):
        if m["provider"] in providers and m["available"] and "generate" in m["capabilities"]:
            return m["id"]
    return None


def local_tiny_model():
    """The in-process road when no provider key is set: a tiny Qwen3 checkpoint written by
    tests/tiny_qwen3.py into a private HOME (so ~/.vek stays untouched), run on the CPU. Its
    weights make every answer one token repeated: it shows the road, not a language model.
    Returns the checkpoint's model schema (docs/formats.md, "Model schema")."""
    here = os.path.dirname(os.path.abspath(__file__))
    home = tempfile.mkdtemp(prefix="vek-generation-demo-")
    atexit.register(shutil.rmtree, home, ignore_errors=True)
    os.environ["HOME"] = home
    # The checkpoint writer needs numpy, which scripts/setup installs for /usr/bin/python3: this
    # interpreter may be another python3 without it.
    try:
        import numpy  # noqa: F401
        writer = sys.executable
    except ImportError:
        writer = "/usr/bin/python3"
    subprocess.run([writer, os.path.join(here, "..", "tests", "tiny_qwen3.py"),
                    os.path.join(home, ".vek", "models", "Tiny-Demo"), " yes"], check=True)
    return {"id": "tiny/demo", "name": "Tiny-Demo", "provider": "tiny", "family": "qwen3",
            "capabilities": ["generate", "embed", "rerank"], "context_length": 4096,
            "source": {"type": "mlx", "hf_repo": "tiny/Tiny-Demo"}}


def main():
    local = None if any(os.environ.get(var) for var in PROVIDER_KEYS) else local_tiny_model()
    if local:
        # A runtime reads the registry once, at its first model call: register, then start anew.
        vek_native.VekRuntime().register_model(json.dumps(local))
    rt = vek_native.VekRuntime()
    if local:
        model = local["id"]
        print("(no provider key set: the tiny local checkpoint answers; set ANTHROPIC_API_KEY,")
        print(" OPENAI_API_KEY or GOOGLE_API_KEY to generate with a provider)")
    else:
        model = remote_model(rt)
        if model is None:
            print("No available chat model for the provider keys set.")
            return 0

    print(f"== plain answer from {model}")
    print(rt.infer("Name three uses of a hash map, one line each.", model=model, max_tokens=12 if local else 200))

    # Routed among the provider's models when no model is named (the tiny model is named).
    print("\n== tracked answer")
    result = json.loads(rt.infer_tracked("What is the capital of France? One word.", model=model if local else None,
                                         max_tokens=12 if local else 50))
    print(f"{result['model_used']} in {result['latency_ms']} ms: {result['text'].strip()}")
    print(f"usage: {result['usage']}")

    print(f"\n== streamed answer from {model}")

    def on_event(event_json):
        event = json.loads(event_json)
        if event["type"] == "text":
            print(event["data"], end="", flush=True)

    final = json.loads(rt.infer_stream("Count from one to five in words.", on_event, model=model, max_tokens=12 if local else 100))
    print(f"\n(final text: {len(final['text'])} characters, {len(final['tool_calls'])} tool calls)")

    stats = {p["model_id"]: p for p in json.loads(rt.model_stats())}
    print("\n== statistics:", {m: (p["success_count"], p["fail_count"]) for m, p in stats.items()})
    return 0


if __name__ == "__main__":
    sys.exit(main())
