"""Text generation with vek_native: a plain answer, the tracked result, and a streamed answer.

Run it from the repository root after building:

    PYTHONPATH=build python3 examples/generation.py

With a provider key in the environment (ANTHROPIC_API_KEY, OPENAI_API_KEY or GOOGLE_API_KEY)
the runtime routes each prompt among that provider's built-in models; without a model name it
picks one by the prompt, and falls back to the next candidate when one fails. Every generation
updates the per-model statistics in ~/.vek/models/outcome_profiles.json.
"""
import json
import os
import sys

import vek_native

PROVIDER_KEYS = {"ANTHROPIC_API_KEY": "anthropic", "OPENAI_API_KEY": "openai", "GOOGLE_API_KEY": "google"}


def remote_model(rt):
    """The first built-in chat model of a provider whose key variable is set, or None."""
    providers = {p for var, p in PROVIDER_KEYS.items() if os.environ.get(var)}
    for m in json.loads(rt.list_models_unified()):
        if m["provider"] in providers and m["available"] and "generate" in m["capabilities"]:
            return m["id"]
    return None


def local_tiny_model(rt):
    """The in-process model to use when no provider key is set: hook for the local road (a tiny
    checkpoint made by tests/make_qwen3_fixture.py, registered with rt.register_model). Returns
    None until the in-process text backend is part of the build."""
    return None


def main():
    rt = vek_native.VekRuntime()
    model = remote_model(rt) or local_tiny_model(rt)
    if model is None:
        print("Set ANTHROPIC_API_KEY, OPENAI_API_KEY or GOOGLE_API_KEY to generate with a provider.")
        return 0

    print(f"== plain answer from {model}")
    print(rt.infer("Name three uses of a hash map, one line each.", model=model, max_tokens=200))

    print("\n== tracked answer (routed: no model named)")
    result = json.loads(rt.infer_tracked("What is the capital of France? One word.", max_tokens=50))
    print(f"{result['model_used']} in {result['latency_ms']} ms: {result['text'].strip()}")
    print(f"usage: {result['usage']}")

    print(f"\n== streamed answer from {model}")

    def on_event(event_json):
        event = json.loads(event_json)
        if event["type"] == "text":
            print(event["data"], end="", flush=True)

    final = json.loads(rt.infer_stream("Count from one to five in words.", on_event, model=model, max_tokens=100))
    print(f"\n(final text: {len(final['text'])} characters, {len(final['tool_calls'])} tool calls)")

    stats = {p["model_id"]: p for p in json.loads(rt.model_stats())}
    print("\n== statistics:", {m: (p["success_count"], p["fail_count"]) for m, p in stats.items()})
    return 0


if __name__ == "__main__":
    sys.exit(main())
