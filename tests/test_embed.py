"""VekRuntime.embed on tiny Qwen3 checkpoints: exact vectors and JSON, the model a caller names,
and the refusals."""
import json

import pytest
import vek_native

import tiny_qwen3


@pytest.fixture
def models(tiny_qwen3):
    tiny_qwen3.add("tiny/flip", "Tiny-Flip", flip=True)
    tiny_qwen3.add("tiny/chat", "Tiny-Chat", capabilities=("generate",))
    # The catalog's embedding model, the one used when no model is named.
    tiny_qwen3.add(None, "Qwen3-Embedding-0.6B-MLX", schema=False)
    return tiny_qwen3


def vectors_text(texts, flip=False):
    rows = (",".join(repr(x) for x in tiny_qwen3.expected_embedding(t, flip)) for t in texts)
    return "[" + ",".join("[" + r + "]" for r in rows) + "]"


def test_document_vectors_of_the_default_model_are_exact(models):
    out = vek_native.VekRuntime().embed(["hello", "a b"])
    assert out == vectors_text(["hello", "a b"])
    assert out.startswith("[[0.25,-0.25,")  # 'o' = 0x6f: bit 0 set


def test_the_named_model_gives_the_vectors(models):
    rt = vek_native.VekRuntime()
    assert rt.embed(("a",), "tiny/flip") == vectors_text(["a"], flip=True)
    assert rt.embed(["a"], model="TINY-FLIP") == vectors_text(["a"], flip=True)
    assert rt.embed(["a"]) == vectors_text(["a"])


def test_an_empty_list_gives_an_empty_array(models):
    assert vek_native.VekRuntime().embed([]) == "[]"


@pytest.mark.parametrize("model,message", [
    ("nope", "model not found: nope"),
    ("tiny/chat", "inference failed: model tiny/chat does not declare the Embed capability"),
])
def test_a_named_model_that_cannot_embed_is_refused(models, model, message):
    with pytest.raises(RuntimeError) as e:
        vek_native.VekRuntime().embed(["a"], model)
    assert str(e.value) == message


def test_a_model_of_another_family_is_refused(tiny_qwen3):
    tiny_qwen3.add("tiny/q", "Tiny-Q")
    schemas = json.loads((tiny_qwen3.models_dir.parent / "models.json").read_text())
    schemas[0]["family"] = "llama"
    (tiny_qwen3.models_dir.parent / "models.json").write_text(json.dumps(schemas))
    with pytest.raises(RuntimeError) as e:
        vek_native.VekRuntime().embed(["a"], "tiny/q")
    assert str(e.value) == ("inference failed: native MLX backend does not support Tiny-Q (llama) yet; use vLLM-MLX "
                            "or add a family-specific MLX backend")


@pytest.mark.parametrize("args,name", [(("abc",), "texts"), (([1],), "texts"), ((["a"], 5), "model")])
def test_argument_errors(args, name):
    with pytest.raises(TypeError) as e:
        vek_native.VekRuntime().embed(*args)
    assert str(e.value).startswith("argument '%s': " % name)
