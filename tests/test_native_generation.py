"""Generation, streaming and reranking on in-process tiny Qwen3 checkpoints: exact answers, the
decoding limit of a small context, and the stream's events."""
import json

import pytest
import vek_native


@pytest.fixture
def rt(tiny_qwen3):
    tiny_qwen3.add("tiny/yes", "Tiny-Yes")
    tiny_qwen3.add("tiny/no", "Tiny-No", answer=" no")
    tiny_qwen3.add("tiny/quiet", "Tiny-Quiet", answer="<|im_end|>")
    # 16 positions in its config, a larger window in the registry: the backend's own limit holds.
    tiny_qwen3.add("tiny/small", "Tiny-Small", max_positions=16, context_length=4096)
    return vek_native.VekRuntime()


def test_infer_gives_the_answer_token_each_step(rt):
    assert rt.infer("Say yes.", model="tiny/yes", max_tokens=3) == " yes yes yes"
    assert rt.infer("Say yes.", model="Tiny-No", max_tokens=2) == " no no"
    assert rt.infer("Say yes.", model="tiny/yes", max_tokens=0) == ""
    assert rt.infer("Say yes.", model="tiny/quiet") == ""
    tracked = json.loads(rt.infer_tracked("Say yes.", model="tiny/yes", max_tokens=2))
    assert (tracked["text"], tracked["model_used"], tracked["usage"]) == (" yes yes", "tiny/yes", None)


def test_decoding_ends_where_the_models_positions_end(rt):
    # 16 positions: 12 prompt tokens kept (16 - min(4, 100)), four fed answer tokens, a fifth last.
    assert rt.infer("Say yes.", model="tiny/small", max_tokens=100) == " yes yes yes yes yes"


def test_a_native_stream_sends_each_token_then_done(rt):
    seen = []
    result = rt.infer_stream("Say yes.", seen.append, model="tiny/yes", max_tokens=2)
    assert seen == ['{"data":" yes","type":"text"}', '{"data":" yes","type":"text"}',
                    '{"text":" yes yes","tool_calls":[],"type":"done"}']
    assert result == '{"text":" yes yes","tool_calls":[]}'
    seen.clear()
    assert rt.infer_stream("Say yes.", seen.append, model="tiny/yes", max_tokens=0) == '{"text":"","tool_calls":[]}'
    assert seen == ['{"text":"","tool_calls":[],"type":"done"}']


def test_rerank_scores_by_the_models_first_word(rt):
    assert json.loads(rt.rerank("q", ["a", "b"], model="tiny/yes")) == {
        "ranked": [{"index": 0, "score": 1.0, "document": "a"}, {"index": 1, "score": 1.0, "document": "b"}],
        "model_used": "Tiny-Yes"}
    ranked = json.loads(rt.rerank("q", ["a"], model="tiny/no"))["ranked"]
    assert ranked == [{"index": 0, "score": 0.0, "document": "a"}]
