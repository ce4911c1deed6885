#!/usr/bin/python3
"""Writes tiny Qwen3 checkpoints with the exact tensor names and config.json keys, and the
logits and embeddings a numpy reference of the forward pass gives for them.

Usage: make_qwen3_fixture.py OUT_DIR

Folders written under OUT_DIR: dense_f32 (separate lm_head, q/k norms, grouped heads),
dense_bf16 (bf16 weights, tied lm_head, q_norm only, head_dim derived), q4 (4-bit MLX-quantized
layers and embedding, tied lm_head), moe_q4 (mixture of experts, quantized experts, dense
router), vl (dense_f32 as a Qwen2.5-VL text tower with vision tensors), and the broken
folders missing_norm, missing_k_proj, missing_switch_scales, moe_noquant. OUT_DIR/reference.json
holds, per model, the reference logits and embeddings.
"""
import json, os, struct, sys
import numpy as np

PROMPT = [1, 5, 9, 200, 3, 17, 42]
STEP = [77]
CHUNK = [78, 79]
TEXT = "hello world"

def bf16_bits(a):
    a = np.asarray(a, dtype=np.float32)
    u = a.view(np.uint32).astype(np.uint64)
    rounded = (u + 0x7FFF + ((u >> 16) & 1)) >> 16
    return rounded.astype(np.uint16)

def bf16_values(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)

def write_safetensors(path, tensors):
    # Each array's bytes are written from its own buffer: large checkpoints are never copied whole.
    header, arrays, offset = {}, [], 0
    for name in sorted(tensors):
        dtype, arr = tensors[name]
        arr = np.ascontiguousarray(arr)
        header[name] = {"dtype": dtype, "shape": list(arr.shape), "data_offsets": [offset, offset + arr.nbytes]}
        arrays.append(arr)
        offset += arr.nbytes
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        for a in arrays:
            f.write(memoryview(a).cast("B"))

def pack4(q):
    # Eight 4-bit codes per little-endian uint32 word, element i at bit 4 * (i % 8).
    q = q.astype(np.uint32)
    rows, cols = q.shape[:-1], q.shape[-1]
    q = q.reshape(*rows, cols // 8, 8)
    w = np.zeros(q.shape[:-1], dtype=np.uint32)
    for t in range(8):
        w |= q[..., t] << np.uint32(4 * t)
    return w

def quantize_random(rng, shape, group):
    """Random codes, scales and biases; returns (packed, scales, biases, effective weight)."""
    q = rng.integers(0, 16, size=shape)
    gshape = shape[:-1] + (shape[-1] // group,)
    scales = rng.uniform(0.01, 0.03, size=gshape).astype(np.float32)
    biases = rng.uniform(-0.2, -0.1, size=gshape).astype(np.float32)
    eff = (np.repeat(scales, group, axis=-1) * q + np.repeat(biases, group, axis=-1)).astype(np.float32)
    return pack4(q), scales, biases, eff

def byte_level_tokenizer(vocab_size):
    bs = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    cs, n = bs[:], 0
    for b in range(256):
        if b not in bs:
            bs.append(b); cs.append(256 + n); n += 1
    table = dict(zip(bs, cs))
    vocab = {chr(table[b]): b for b in range(256)}
    for i in range(258, vocab_size):
        vocab["<extra_%d>" % i] = i
    special = lambda c, i: {"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
                            "normalized": False, "special": True}
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}
    return {"version": "1.0", "truncation": None, "padding": None,
            "added_tokens": [special("<|endoftext|>", 256), special("<|im_end|>", 257)],
            "normalizer": {"type": "NFC"}, "pre_tokenizer": byte_level, "post_processor": byte_level,
            "decoder": byte_level,
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                      "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                      "vocab": vocab, "merges": []}}

# ---- the numpy reference of the forward pass (float32 throughout) ----

def rms(x, w, eps):
    return x * (1.0 / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + np.float32(eps))) * w

def rope(x, theta, offset):
    L, D = x.shape[-2], x.shape[-1]
    half = D // 2
    inv = np.exp(-np.arange(half, dtype=np.float64) / half * np.log(theta)).astype(np.float32)
    pos = np.arange(offset, offset + L, dtype=np.float32)[:, None] * inv[None, :]
    c, s = np.cos(pos), np.sin(pos)
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * c - x2 * s, x1 * s + x2 * c], axis=-1)

def softmax(x):
    m = np.max(x, axis=-1, keepdims=True)
    e = np.exp(x - m)
    return e / np.sum(e, axis=-1, keepdims=True)

def silu(g):
    return g / (1.0 + np.exp(-g))

def reference_hidden(m, ids):
    cfg = m["cfg"]
    H, KV, D, eps = cfg["heads"], cfg["kv"], cfg["head_dim"], cfg["eps"]
    h = m["embed"][ids].astype(np.float32)
    n = len(ids)
    mask = np.triu(np.full((n, n), -np.inf, dtype=np.float32), 1)
    for L in m["layers"]:
        r = h
        x = rms(h, L["in_norm"], eps)
        q = (x @ L["q"].T).reshape(n, H, D).transpose(1, 0, 2)
        k = (x @ L["k"].T).reshape(n, KV, D).transpose(1, 0, 2)
        v = (x @ L["v"].T).reshape(n, KV, D).transpose(1, 0, 2)
        if "q_norm" in L: q = rms(q, L["q_norm"], eps)
        if "k_norm" in L: k = rms(k, L["k_norm"], eps)
        q, k = rope(q, cfg["theta"], 0), rope(k, cfg["theta"], 0)
        k, v = np.repeat(k, H // KV, axis=0), np.repeat(v, H // KV, axis=0)
        s = q @ k.transpose(0, 2, 1) * np.float32(1.0 / np.sqrt(np.float32(D))) + mask
        o = (softmax(s) @ v).transpose(1, 0, 2).reshape(n, H * D)
        h = r + o @ L["o"].T
        x = rms(h, L["post_norm"], eps)
        if "experts" in L:
            probs = softmax(x @ L["router"].T)
            out = np.zeros_like(x)
            for t in range(n):
                order = np.argsort(-probs[t], kind="stable")[: cfg["top_k"]]
                w = probs[t][order]
                if w.sum() > 0: w = w / w.sum()
                for e, we in zip(order, w):
                    G, U, Dn = L["experts"][e]
                    out[t] += (silu(x[t] @ G.T) * (x[t] @ U.T)) @ Dn.T * we
            f = out
        else:
            f = (silu(x @ L["gate"].T) * (x @ L["up"].T)) @ L["down"].T
        h = h + f
    return rms(h, m["norm"], eps)

def reference(m):
    def logits(ids):
        return (reference_hidden(m, ids)[-1] @ m["lm_head"].T).astype(np.float32).tolist()
    ids = list(TEXT.encode())
    hv = reference_hidden(m, ids)[-1].astype(np.float32)
    s = float(np.sum(hv * hv))
    if s > 0: hv = hv / np.sqrt(np.float32(s))
    return {"prompt": PROMPT, "step": STEP, "chunk": CHUNK,
            "prefill": logits(PROMPT), "after_step": logits(PROMPT + STEP),
            "after_chunk": logits(PROMPT + STEP + CHUNK), "text": TEXT, "text_ids": ids,
            "hidden": hv.tolist()}

# ---- checkpoints ----

def build(name, rng, *, dtype="F32", quant=False, moe=False, tied=False, q_norm=True, k_norm=True,
          head_dim_key=True, heads=4, kv=2):
    hidden, inter, layers, vocab, group = 64, 128, 2, 300, 32
    D = hidden // heads
    cfg = {"heads": heads, "kv": kv, "head_dim": D, "eps": 1e-6, "theta": 10000.0, "top_k": 2}
    tensors, model = {}, {"cfg": cfg, "layers": []}

    def dense(name, shape, scale=0.1):
        w = (rng.standard_normal(shape) * scale).astype(np.float32)
        if dtype == "BF16":
            bits = bf16_bits(w)
            tensors[name] = ("BF16", bits)
            return bf16_values(bits)
        tensors[name] = ("F32", w)
        return w

    def linear(prefix, out_f, in_f):
        if quant:
            packed, s, b, eff = quantize_random(rng, (out_f, in_f), group)
            tensors[prefix + ".weight"] = ("U32", packed)
            tensors[prefix + ".scales"] = ("F32", s)
            tensors[prefix + ".biases"] = ("F32", b)
            return eff
        return dense(prefix + ".weight", (out_f, in_f))

    def _norm(name, n):
        w = (1.0 + rng.standard_normal(n) * 0.1).astype(np.float32)
        if dtype == "BF16":
            bits = bf16_bits(w)
            tensors[name] = ("BF16", bits)
            return bf16_values(bits)
        tensors[name] = ("F32", w)
        return w

    if quant:
        model["embed"] = linear("model.embed_tokens", vocab, hidden)
    else:
        model["embed"] = dense("model.embed_tokens.weight", (vocab, hidden), 1.0)
    for i in range(layers):
        p = "model.layers.%d" % i
        L = {"q": linear(p + ".self_attn.q_proj", heads * D, hidden),
             "k": linear(p + ".self_attn.k_proj", kv * D, hidden),
             "v": linear(p + ".self_attn.v_proj", kv * D, hidden),
             "o": linear(p + ".self_attn.o_proj", hidden, heads * D)}
        if q_norm: L["q_norm"] = _norm(p + ".self_attn.q_norm.weight", D)
        if k_norm: L["k_norm"] = _norm(p + ".self_attn.k_norm.weight", D)
        if moe:
            L["router"] = dense(p + ".mlp.gate.weight", (4, hidden), 0.5)
            stacks = {}
            for proj, (o, n) in {"gate_proj": (inter, hidden), "up_proj": (inter, hidden), "down_proj": (hidden, inter)}.items():
                packed, s, b, eff = quantize_random(rng, (4, o, n), group)
                base = p + ".mlp.switch_mlp." + proj
                tensors[base + ".weight"] = ("U32", packed)
                tensors[base + ".scales"] = ("F32", s)
                tensors[base + ".biases"] = ("F32", b)
                stacks[proj] = eff
            L["experts"] = [(stacks["gate_proj"][e], stacks["up_proj"][e], stacks["down_proj"][e]) for e in range(4)]
        else:
            L["gate"] = linear(p + ".mlp.gate_proj", inter, hidden)
            L["up"] = linear(p + ".mlp.up_proj", inter, hidden)
            L["down"] = linear(p + ".mlp.down_proj", hidden, inter)
        L["in_norm"] = _norm(p + ".input_layernorm.weight", hidden)
        L["post_norm"] = _norm(p + ".post_attention_layernorm.weight", hidden)
        model["layers"].append(L)
    model["norm"] = _norm("model.norm.weight", hidden)
    model["lm_head"] = model["embed"] if tied else linear("lm_head", vocab, hidden)

    config = {"architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3", "hidden_size": hidden,
              "intermediate_size": inter, "num_hidden_layers": layers, "num_attention_heads": heads,
              "num_key_value_heads": kv, "vocab_size": vocab, "rms_norm_eps": 1e-6,
              "rope_theta": 10000 if dtype == "BF16" else 10000.0, "max_position_embeddings": 4096,
              "use_sliding_window": False, "tie_word_embeddings": tied, "torch_dtype": "bfloat16"}
    if head_dim_key: config["head_dim"] = D
    if quant or moe: config["quantization"] = {"group_size": group, "bits": 4}
    if moe:
        config["num_experts"] = 4
        config["num_experts_per_tok"] = 2
        config["decoder_sparse_step"] = 1
    return config, tensors, model

def save(out, name, config, tensors, tokenizer):
    d = os.path.join(out, name)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(d, "tokenizer.json"), "w") as f:
        json.dump(tokenizer, f)
    write_safetensors(os.path.join(d, "model.safetensors"), tensors)

def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tok = byte_level_tokenizer(300)
    refs = {}
    specs = {
        "dense_f32": dict(),
        "dense_bf16": dict(dtype="BF16", tied=True, k_norm=False, head_dim_key=False, kv=4),
        "q4": dict(quant=True, tied=True),
        "moe_q4": dict(moe=True, quant=True),
    }
    built = {}
    for i, (name, kw) in enumerate(specs.items()):
        config, tensors, model = build(name, np.random.default_rng(100 + i), **kw)
        built[name] = (config, tensors)
        save(out, name, config, tensors, tok)
        refs[name] = reference(model)
    # The same dense model as the text tower of a vision-language checkpoint.
    config, tensors = built["dense_f32"]
    vl = {"language_model." + k: v for k, v in tensors.items()}
    vl["visual.patch_embed.proj.weight"] = ("F32", np.zeros((4, 4), np.float32))
    vl["vision_tower.blocks.0.weight"] = ("F32", np.zeros((2,), np.float32))
    vl["lonely"] = ("F32", np.zeros((1,), np.float32))
    save(out, "vl", config, vl, tok)
    refs["vl"] = refs["dense_f32"]
    # Broken folders.
    def without(src, name, drop):
        config, tensors = built[src]
        save(out, name, config, {k: v for k, v in tensors.items() if k != drop}, tok)
    without("dense_f32", "missing_norm", "model.layers.1.post_attention_layernorm.weight")
    without("dense_f32", "missing_k_proj", "model.layers.0.self_attn.k_proj.weight")
    without("moe_q4", "missing_switch_scales", "model.layers.0.mlp.switch_mlp.up_proj.scales")
    config, tensors = built["moe_q4"]
    noquant = dict(config)
    del noquant["quantization"]
    save(out, "moe_noquant", noquant, tensors, tok)
    with open(os.path.join(out, "reference.json"), "w") as f:
        json.dump(refs, f)

if __name__ == "__main__":
    main()
