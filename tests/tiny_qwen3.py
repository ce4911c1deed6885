#!/usr/bin/python3
"""Tiny Qwen3 checkpoints whose answers and embeddings are known exactly, for serving tests.

A "constant" checkpoint has the real Qwen3 tensor names and config.json keys (q/k norms, an
untied lm_head, two layers), a byte-level tokenizer (ids 0-255 the bytes, 256 "<|endoftext|>",
257 "<|im_end|>", 258 "<|im_start|>", 259 the answer token) and weights chosen so that:

- every layer adds nothing (all projections are zero), so the hidden state after the final
  norm is the embedding row of the last input token; every row has entries +1 and -1 only,
  the first always +1, and the norms' eps (1e-12) vanishes beside 1.0 in f32;
- the output head's only non-zero entry is 10000 at (answer id, 0), so the answer token's logit
  is 10000 and every other is 0: the next token is the answer token at any temperature up to
  about 100, with or without top_p;
- a text's embedding is its last byte's row divided by 4 (16 components of +-0.25).

So `infer` with max_tokens N answers the answer text N times (none when the answer token is
"<|im_end|>"), `embed` gives `expected_embedding(text)` exactly, and a reranker built on it
scores every document by its answer.

As a module: `write_constant_model(folder, answer=" yes", max_positions=4096)` writes one
folder; `mlx_schema(...)` gives the registry record to put in ~/.vek/models.json. The pytest
fixture `tiny_qwen3` (tests/conftest.py) does both inside the test's private HOME.
As a program: tiny_qwen3.py FOLDER [ANSWER [MAX_POSITIONS [flip|short]]] writes one folder.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_qwen3_fixture import byte_level_tokenizer, write_safetensors  # noqa: E402

HIDDEN, HEADS, KV, HEAD_DIM, INTER, LAYERS = 16, 2, 1, 8, 32, 2
VOCAB = 260
ANSWER_ID = 259
IM_END = "<|im_end|>"
ANSWER_LOGIT = 10000.0


def _byte_table():
    bs = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    cs, n = bs[:], 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, cs))


def _byte_level(text):
    table = _byte_table()
    return "".join(chr(table[b]) for b in text.encode())


def embedding_row(token, flip=False):
    """The +-1 row of a token: component 0 is +1, the others spell out its bits (inverted with
    `flip`, so two checkpoints give different vectors)."""
    row = np.ones(HIDDEN, dtype=np.float32)
    for j in range(1, HIDDEN):
        bit = (token >> ((j - 1) % 8)) & 1
        if (j > 8) != flip:
            bit ^= 1
        row[j] = -1.0 if bit else 1.0
    return row


def expected_embedding(text, flip=False):
    """The exact embedding of `text` (not empty) by a checkpoint written with `flip`."""
    last = text.encode()[-1]
    return [float(x) for x in embedding_row(last, flip) / 4.0]


def tokenizer(answer):
    tok = byte_level_tokenizer(VOCAB)
    vocab = tok["model"]["vocab"]
    for k in [k for k in vocab if k.startswith("<extra_")]:
        del vocab[k]
    special = lambda c, i: {"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
                            "normalized": False, "special": True}
    tok["added_tokens"].append(special("<|im_start|>", 258))
    if answer != IM_END:
        vocab[_byte_level(answer)] = ANSWER_ID
    return tok


def write_constant_model(folder, answer=" yes", max_positions=4096, flip=False, short_table=False):
    """Writes the checkpoint into `folder` (created); its next token is always `answer`'s.
    With `short_table` the embedding table stops before "<|im_start|>" (id 258), so every
    prompt in chat markup fails the model's first step."""
    os.makedirs(folder, exist_ok=True)
    answer_id = 257 if answer == IM_END else ANSWER_ID
    z = lambda *shape: ("F32", np.zeros(shape, dtype=np.float32))
    one = lambda n: ("F32", np.ones(n, dtype=np.float32))
    tensors = {"model.embed_tokens.weight": ("F32", np.stack([embedding_row(t, flip) for t in range(258 if short_table else VOCAB)])),
               "model.norm.weight": one(HIDDEN)}
    for i in range(LAYERS):
        p = "model.layers.%d." % i
        tensors[p + "self_attn.q_proj.weight"] = z(HEADS * HEAD_DIM, HIDDEN)
        tensors[p + "self_attn.k_proj.weight"] = z(KV * HEAD_DIM, HIDDEN)
        tensors[p + "self_attn.v_proj.weight"] = z(KV * HEAD_DIM, HIDDEN)
        tensors[p + "self_attn.o_proj.weight"] = z(HIDDEN, HEADS * HEAD_DIM)
        tensors[p + "self_attn.q_norm.weight"] = one(HEAD_DIM)
        tensors[p + "self_attn.k_norm.weight"] = one(HEAD_DIM)
        tensors[p + "mlp.gate_proj.weight"] = z(INTER, HIDDEN)
        tensors[p + "mlp.up_proj.weight"] = z(INTER, HIDDEN)
        tensors[p + "mlp.down_proj.weight"] = z(HIDDEN, INTER)
        tensors[p + "input_layernorm.weight"] = one(HIDDEN)
        tensors[p + "post_attention_layernorm.weight"] = one(HIDDEN)
    head = np.zeros((VOCAB, HIDDEN), dtype=np.float32)
    head[answer_id, 0] = ANSWER_LOGIT
    tensors["lm_head.weight"] = ("F32", head)
    config = {"architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3", "hidden_size": HIDDEN,
              "intermediate_size": INTER, "num_hidden_layers": LAYERS, "num_attention_heads": HEADS,
              "num_key_value_heads": KV, "head_dim": HEAD_DIM, "vocab_size": VOCAB, "rms_norm_eps": 1e-12,
              "rope_theta": 1000000.0, "max_position_embeddings": max_positions, "use_sliding_window": False,
              "tie_word_embeddings": False, "torch_dtype": "float32"}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer(answer), f)
    write_safetensors(os.path.join(folder, "model.safetensors"), tensors)


def mlx_schema(model_id, name, capabilities=("generate", "embed", "rerank"), context_length=4096):
    """The registry record of a model folder named `name` in the models folder."""
    return {"id": model_id, "name": name, "provider": "tiny", "family": "qwen3",
            "capabilities": list(capabilities), "context_length": context_length,
            "source": {"type": "mlx", "hf_repo": "tiny/" + name}}


if __name__ == "__main__":
    write_constant_model(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else " yes",
                         int(sys.argv[3]) if len(sys.argv) > 3 else 4096, sys.argv[4:5] == ["flip"],
                         sys.argv[4:5] == ["short"])
