#!/usr/bin/python3
"""Writes a small Flux-shaped model folder with the exact tensor names of the checkpoints
(text_encoder/, text_encoder_2/, transformer/ and vae/ safetensors files, some layers 4-bit
quantized in MLX's format, the CLIP and T5 tokenizers), and what an independent numpy
reference of the image pipeline gives for it: the pooled CLIP vector, the T5 hidden states,
the transformer's prediction of the first step, the denoised latents, the decoded image and
its 8-bit pixels.

Usage: make_flux_fixture.py OUT_DIR NOISE_BIN

NOISE_BIN holds the packed noise latents [1, N, 64] (little-endian float32) the caller's
pipeline draws for the seed; the reference denoises the same noise.

Folders written under OUT_DIR:
  full       every weight, tokenizer/tokenizer.json and tokenizer_2/tokenizer.json.
  bootstrap  the same weights; the CLIP tokenizer only as tokenizer/vocab.json and merges.txt.
OUT_DIR/expected_clip_tokenizer.json is the tokenizer.json the bootstrap must write (the same
file as full's). OUT_DIR/reference.json holds the sizes, the token ids (from the reference
tokenizer library, node's `tokenizers`) and the shapes of the reference arrays, each written
as OUT_DIR/ref_{name}.bin (float32).
"""
import json, math, os, subprocess, sys
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from make_qwen3_fixture import pack4, write_safetensors  # noqa: E402

SOURCE = os.path.dirname(HERE)
TESTDATA = os.path.join(SOURCE, "vek-tokenizer", "testdata")

PROMPT = "a photo of a cat running in the park"
WIDTH, HEIGHT, STEPS, GUIDANCE = 48, 64, 2, 3.5
# The sizes of the small checkpoint (the real one: 3072, 2 × 128 ... see FluxConfig).
HIDDEN, HEADS, HEAD_DIM, MLP = 256, 2, 128, 512
DOUBLE, SINGLE = 2, 2
CLIP_W, CLIP_LAYERS, CLIP_FF, CLIP_VOCAB, CLIP_POS = 64, 2, 128, 49408, 77
T5_W, T5_LAYERS, T5_FF = 64, 2, 128
LATENT = 16
GROUP = 64

rng = np.random.default_rng(20261217)
tensors = {"text_encoder": {}, "text_encoder_2": {}, "transformer": {}, "vae": {}}

# ---- weights ----

def dense(shape, fan_in):
    return (rng.standard_normal(shape) / math.sqrt(fan_in)).astype(np.float32)

def put(part, name, arr):
    tensors[part][name] = ("F32", np.asarray(arr, dtype=np.float32))

def quantized(part, prefix, out, inp):
    """A 4-bit layer: codes, scales, biases stored; the effective weight returned."""
    q = rng.integers(0, 16, size=(out, inp))
    span = math.sqrt(3.0 / inp)
    scales = np.full((out, inp // GROUP), 2 * span / 15, dtype=np.float32) * rng.uniform(0.8, 1.2, (out, inp // GROUP)).astype(np.float32)
    biases = (-7.5 * scales).astype(np.float32)
    tensors[part][prefix + ".weight"] = ("U32", pack4(q))
    put(part, prefix + ".scales", scales)
    put(part, prefix + ".biases", biases)
    return (np.repeat(scales, GROUP, axis=1) * q + np.repeat(biases, GROUP, axis=1)).astype(np.float64)

def linear(part, prefix, out, inp, bias=True, quant=False):
    w = quantized(part, prefix, out, inp) if quant else dense((out, inp), inp)
    if not quant:
        put(part, prefix + ".weight", w)
    b = None
    if bias:
        b = (rng.standard_normal(out) * 0.02).astype(np.float32)
        put(part, prefix + ".bias", b)
    return {"w": np.asarray(w, np.float64), "b": None if b is None else b.astype(np.float64)}

def norm_weight(part, name, n, bias=False):
    w = (1 + 0.1 * rng.standard_normal(n)).astype(np.float32)
    put(part, name + ".weight", w)
    b = None
    if bias:
        b = (0.05 * rng.standard_normal(n)).astype(np.float32)
        put(part, name + ".bias", b)
    return {"w": w.astype(np.float64), "b": None if b is None else b.astype(np.float64)}

def conv(part, prefix, cout, cin, k, bias=True):
    w = dense((cout, k, k, cin), k * k * cin)
    put(part, prefix + ".weight", w)
    b = None
    if bias:
        b = (0.02 * rng.standard_normal(cout)).astype(np.float32)
        put(part, prefix + ".bias", b)
    return {"w": w.astype(np.float64), "b": None if b is None else b.astype(np.float64)}

def make_clip():
    P = "text_model"
    qe = quantized("text_encoder", P + ".embeddings.token_embedding", CLIP_VOCAB, CLIP_W)
    pos = dense((CLIP_POS, CLIP_W), 1) * 0.1
    put("text_encoder", P + ".embeddings.position_embedding.weight", pos)
    layers = []
    for i in range(CLIP_LAYERS):
        p = f"{P}.encoder.layers.{i}"
        layers.append({
            "q": linear("text_encoder", p + ".self_attn.q_proj", CLIP_W, CLIP_W, quant=(i == 0)),
            "k": linear("text_encoder", p + ".self_attn.k_proj", CLIP_W, CLIP_W),
            "v": linear("text_encoder", p + ".self_attn.v_proj", CLIP_W, CLIP_W),
            "o": linear("text_encoder", p + ".self_attn.out_proj", CLIP_W, CLIP_W),
            "ln1": norm_weight("text_encoder", p + ".layer_norm1", CLIP_W, bias=True),
            "fc1": linear("text_encoder", p + ".mlp.fc1", CLIP_FF, CLIP_W),
            "fc2": linear("text_encoder", p + ".mlp.fc2", CLIP_W, CLIP_FF),
            "ln2": norm_weight("text_encoder", p + ".layer_norm2", CLIP_W, bias=(i == 0)),
        })
    final = norm_weight("text_encoder", P + ".final_layer_norm", CLIP_W, bias=True)
    return {"tok": qe, "pos": pos.astype(np.float64), "layers": layers, "final": final}

def make_t5(vocab):
    shared = dense((vocab, T5_W), 1)
    put("text_encoder_2", "shared.weight", shared)
    blocks = []
    for i in range(T5_LAYERS):
        p = f"t5_blocks.{i}"
        a = p + ".attention.SelfAttention"
        blk = {
            "q": linear("text_encoder_2", a + ".q", T5_W, T5_W, bias=False),
            "k": linear("text_encoder_2", a + ".k", T5_W, T5_W, bias=False),
            "v": linear("text_encoder_2", a + ".v", T5_W, T5_W, bias=False),
            "o": linear("text_encoder_2", a + ".o", T5_W, T5_W, bias=False),
            "n1": norm_weight("text_encoder_2", p + ".attention.layer_norm", T5_W),
            "wi0": linear("text_encoder_2", p + ".ff.DenseReluDense.wi_0", T5_FF, T5_W, bias=False, quant=(i == 0)),
            "wi1": linear("text_encoder_2", p + ".ff.DenseReluDense.wi_1", T5_FF, T5_W, bias=False),
            "wo": linear("text_encoder_2", p + ".ff.DenseReluDense.wo", T5_W, T5_FF, bias=False),
            "n2": norm_weight("text_encoder_2", p + ".ff.layer_norm", T5_W),
            "rel": None,
        }
        if i == 0:  # only the first block carries a bucket table, as in the checkpoints
            rel = rng.standard_normal((32, T5_W // 64)).astype(np.float32)
            put("text_encoder_2", a + ".relative_attention_bias.weight", rel)
            blk["rel"] = rel.astype(np.float64)
        blocks.append(blk)
    final = norm_weight("text_encoder_2", "final_layer_norm", T5_W)
    return {"shared": shared.astype(np.float64), "blocks": blocks, "final": final}

def mlp_embedder(prefix, inp):
    return {"l0": linear("transformer", prefix + ".linear_1", HIDDEN, inp),
            "l2": linear("transformer", prefix + ".linear_2", HIDDEN, HIDDEN)}

def make_transformer():
    T = "transformer"
    tr = {
        "x": linear(T, "x_embedder", HIDDEN, 4 * LATENT),
        "ctx": linear(T, "context_embedder", HIDDEN, T5_W),
        "time": mlp_embedder("time_text_embed.timestep_embedder", 256),
        "text": mlp_embedder("time_text_embed.text_embedder", CLIP_W),
        "guid": mlp_embedder("time_text_embed.guidance_embedder", 256),
        "double": [], "single": [],
    }
    for i in range(DOUBLE):
        p = f"transformer_blocks.{i}"
        a = p + ".attn"
        tr["double"].append({
            "to_q": linear(T, a + ".to_q", HIDDEN, HIDDEN, quant=(i == 0)),
            "to_k": linear(T, a + ".to_k", HIDDEN, HIDDEN),
            "to_v": linear(T, a + ".to_v", HIDDEN, HIDDEN),
            "to_out": linear(T, a + ".to_out.0", HIDDEN, HIDDEN),
            "add_q": linear(T, a + ".add_q_proj", HIDDEN, HIDDEN),
            "add_k": linear(T, a + ".add_k_proj", HIDDEN, HIDDEN),
            "add_v": linear(T, a + ".add_v_proj", HIDDEN, HIDDEN),
            "to_add_out": linear(T, a + ".to_add_out", HIDDEN, HIDDEN),
            "nq": norm_weight(T, a + ".norm_q", HEAD_DIM)["w"],
            "nk": norm_weight(T, a + ".norm_k", HEAD_DIM)["w"],
            "naq": norm_weight(T, a + ".norm_added_q", HEAD_DIM)["w"],
            "nak": norm_weight(T, a + ".norm_added_k", HEAD_DIM)["w"],
            "ff1": linear(T, p + ".ff.linear1", MLP, HIDDEN, quant=(i == 0)),
            "ff2": linear(T, p + ".ff.linear2", HIDDEN, MLP),
            "ffc1": linear(T, p + ".ff_context.linear1", MLP, HIDDEN),
            "ffc2": linear(T, p + ".ff_context.linear2", HIDDEN, MLP),
            "norm1": linear(T, p + ".norm1.linear", 6 * HIDDEN, HIDDEN),
            "norm1c": linear(T, p + ".norm1_context.linear", 6 * HIDDEN, HIDDEN),
        })
    for j in range(SINGLE):
        p = f"single_transformer_blocks.{j}"
        tr["single"].append({
            "to_q": linear(T, p + ".attn.to_q", HIDDEN, HIDDEN),
            "to_k": linear(T, p + ".attn.to_k", HIDDEN, HIDDEN),
            "to_v": linear(T, p + ".attn.to_v", HIDDEN, HIDDEN),
            "nq": norm_weight(T, p + ".attn.norm_q", HEAD_DIM)["w"],
            "nk": norm_weight(T, p + ".attn.norm_k", HEAD_DIM)["w"],
            "mlp": linear(T, p + ".proj_mlp", MLP, HIDDEN, quant=(j == 1)),
            "out": linear(T, p + ".proj_out", HIDDEN, HIDDEN + MLP),
            "norm": linear(T, p + ".norm.linear", 3 * HIDDEN, HIDDEN),
        })
    tr["norm_out"] = linear(T, "norm_out.linear", 2 * HIDDEN, HIDDEN)
    tr["proj_out"] = linear(T, "proj_out", 4 * LATENT, HIDDEN)
    return tr

def resnet(prefix, cin, cout):
    r = {"n1": norm_weight("vae", prefix + ".norm1", cin, bias=True),
         "c1": conv("vae", prefix + ".conv1", cout, cin, 3),
         "n2": norm_weight("vae", prefix + ".norm2", cout, bias=True),
         "c2": conv("vae", prefix + ".conv2", cout, cout, 3),
         "sc": None}
    if cin != cout:
        r["sc"] = conv("vae", prefix + ".conv_shortcut", cout, cin, 1)
    return r

def make_vae():
    D = "decoder"
    v = {"conv_in": conv("vae", D + ".conv_in.conv2d", 64, LATENT, 3),
         "mid0": resnet(D + ".mid_block.resnets.0", 64, 64)}
    a = D + ".mid_block.attentions.0"
    v["attn"] = {"gn": norm_weight("vae", a + ".group_norm", 64, bias=True),
                 "q": linear("vae", a + ".to_q", 64, 64, quant=True),
                 "k": linear("vae", a + ".to_k", 64, 64),
                 "v": linear("vae", a + ".to_v", 64, 64),
                 "o": linear("vae", a + ".to_out.0", 64, 64)}
    v["mid1"] = resnet(D + ".mid_block.resnets.1", 64, 64)
    # Up blocks: two residual blocks at 64, one to 32 with a shortcut, one at 32; the last
    # keeps the resolution.
    plan = [[(64, 64), (64, 64)], [(64, 32)], [(32, 32)], [(32, 32)]]
    v["up"] = []
    for u, blocks in enumerate(plan):
        p = f"{D}.up_blocks.{u}"
        res = [resnet(f"{p}.resnets.{j}", cin, cout) for j, (cin, cout) in enumerate(blocks)]
        ups = conv("vae", p + ".upsamplers.0.conv", blocks[-1][1], blocks[-1][1], 3) if u < 3 else None
        v["up"].append({"res": res, "up": ups})
    v["norm_out"] = norm_weight("vae", D + ".conv_norm_out.norm", 32, bias=True)
    v["conv_out"] = conv("vae", D + ".conv_out.conv2d", 3, 32, 3)
    return v

# ---- the numpy reference (float64) ----

erf = np.vectorize(math.erf)

def lin(x, p):
    y = x @ p["w"].T
    return y + p["b"] if p["b"] is not None else y

def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)

def silu(x):
    return x / (1 + np.exp(-x))

def gelu(x):
    return 0.5 * x * (1 + erf(x / math.sqrt(2)))

def gelu_tanh(x):
    return 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))

def layer_norm(x, w=None, b=None, eps=1e-6):
    c = x - x.mean(-1, keepdims=True)
    y = c / np.sqrt((c * c).mean(-1, keepdims=True) + eps)
    if w is not None:
        y = y * w
    if b is not None:
        y = y + b
    return y

def rms(x, w, eps=1e-6):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w

def clip_forward(m, ids):
    L = len(ids)
    x = m["tok"][ids] + m["pos"][:L]
    mask = np.triu(np.full((L, L), -np.inf), 1)
    for l in m["layers"]:
        h = layer_norm(x, l["ln1"]["w"], l["ln1"]["b"], 1e-5)
        q, k, v = lin(h, l["q"]), lin(h, l["k"]), lin(h, l["v"])
        a = softmax(q @ k.T / math.sqrt(64) + mask) @ v
        x = x + lin(a, l["o"])
        h2 = layer_norm(x, l["ln2"]["w"], l["ln2"]["b"], 1e-5)
        f = lin(h2, l["fc1"])
        x = x + lin(f / (1 + np.exp(-1.702 * f)), l["fc2"])
    y = layer_norm(x, m["final"]["w"], m["final"]["b"], 1e-5)
    return y[int(np.argmax(ids))][None, :]

def t5_bucket(rel):
    base = 16 if rel > 0 else 0
    n = abs(rel)
    if n < 8:
        return base + n
    return base + min(15, 8 + int(math.log(n / 8) / math.log(16) * 8))

def t5_forward(m, ids):
    L = len(ids)
    x = m["shared"][ids]
    buckets = np.array([[t5_bucket(j - i) for j in range(L)] for i in range(L)])
    bias = 0
    for b in m["blocks"]:
        h = rms(x, b["n1"]["w"])
        q, k, v = lin(h, b["q"]), lin(h, b["k"]), lin(h, b["v"])
        H = T5_W // 64
        heads = lambda t: t.reshape(L, H, 64).transpose(1, 0, 2)
        s = heads(q) @ heads(k).transpose(0, 2, 1)
        if b["rel"] is not None:  # later blocks reuse the table of the block before
            bias = b["rel"][buckets].transpose(2, 0, 1)
        s = s + bias
        a = (softmax(s) @ heads(v)).transpose(1, 0, 2).reshape(L, T5_W)
        x = x + lin(a, b["o"])
        h2 = rms(x, b["n2"]["w"])
        x = x + lin(gelu_tanh(lin(h2, b["wi0"])) * lin(h2, b["wi1"]), b["wo"])
    return rms(x, m["final"]["w"])[None]

def rope_angles(h, w, text):
    S = text + h * w
    pos = np.zeros((S, 3))
    for r in range(h):
        for c in range(w):
            pos[text + r * w + c] = (0, r, c)
    cols = []
    for axis, d in enumerate((16, 56, 56)):
        omega = 1.0 / 10000 ** (np.arange(0, d, 2) / d)
        cols.append(pos[:, axis:axis + 1] * omega[None, :])
    return np.concatenate(cols, axis=1)  # [S, 64]

def rope(x, theta):
    # x [H, S, D]; pairs (2i, 2i+1) rotated by theta [S, D/2].
    x0, x1 = x[..., 0::2], x[..., 1::2]
    c, s = np.cos(theta), np.sin(theta)
    out = np.empty_like(x)
    out[..., 0::2] = x0 * c - x1 * s
    out[..., 1::2] = x0 * s + x1 * c
    return out

def attention(q, k, v):
    return softmax(q @ k.transpose(0, 2, 1) / math.sqrt(HEAD_DIM)) @ v

def split(t):
    return t.reshape(t.shape[0], HEADS, HEAD_DIM).transpose(1, 0, 2)

def merge(t):
    return t.transpose(1, 0, 2).reshape(t.shape[1], HEADS * HEAD_DIM)

def timestep_embedding(value):
    freqs = np.exp(-math.log(10000) * np.arange(128) / 128)
    a = value * freqs
    return np.concatenate([np.cos(a), np.sin(a)])[None, :]

def chunks(o, n):
    return np.split(o[0], n)

def transformer_forward(tr, latents, txt, pooled, t_emb, g_emb, theta):
    x = lin(latents, tr["x"])
    c = lin(txt, tr["ctx"])
    emb = lambda e, v: lin(silu(lin(v, e["l0"])), e["l2"])
    vec = emb(tr["time"], t_emb) + emb(tr["text"], pooled) + emb(tr["guid"], g_emb)
    sv = silu(vec)
    N = c.shape[0]
    for b in tr["double"]:
        m = chunks(lin(sv, b["norm1"]), 6)
        t = chunks(lin(sv, b["norm1c"]), 6)
        xm = layer_norm(x) * (1 + m[1]) + m[0]
        cm = layer_norm(c) * (1 + t[1]) + t[0]
        q = np.concatenate([rms(split(lin(cm, b["add_q"])), b["naq"]), rms(split(lin(xm, b["to_q"])), b["nq"])], 1)
        k = np.concatenate([rms(split(lin(cm, b["add_k"])), b["nak"]), rms(split(lin(xm, b["to_k"])), b["nk"])], 1)
        v = np.concatenate([split(lin(cm, b["add_v"])), split(lin(xm, b["to_v"]))], 1)
        o = attention(rope(q, theta), rope(k, theta), v)
        ac, ax = lin(merge(o[:, :N]), b["to_add_out"]), lin(merge(o[:, N:]), b["to_out"])
        x = x + m[2] * ax
        c = c + t[2] * ac
        x = x + m[5] * lin(gelu(lin(layer_norm(x) * (1 + m[4]) + m[3], b["ff1"])), b["ff2"])
        c = c + t[5] * lin(gelu_tanh(lin(layer_norm(c) * (1 + t[4]) + t[3], b["ffc1"])), b["ffc2"])
    h = np.concatenate([c, x], 0)
    for b in tr["single"]:
        s = chunks(lin(sv, b["norm"]), 3)
        hm = layer_norm(h) * (1 + s[1]) + s[0]
        q = rope(rms(split(lin(hm, b["to_q"])), b["nq"]), theta)
        k = rope(rms(split(lin(hm, b["to_k"])), b["nk"]), theta)
        a = merge(attention(q, k, split(lin(hm, b["to_v"]))))
        h = h + s[2] * lin(np.concatenate([a, gelu(lin(hm, b["mlp"]))], 1), b["out"])
    sc, sh = chunks(lin(sv, tr["norm_out"]), 2)
    return lin(layer_norm(h[N:]) * (1 + sc) + sh, tr["proj_out"])

def sigmas(n):
    t = np.array([1.0]) if n == 1 else 1 - 0.999 * np.arange(n) / (n - 1)
    s = math.e / (1 / t - 1 + math.e)
    k = 1 - s[-1]
    scale = k / 0.98 if k > 0 else 1
    return list(1 - (1 - s) / scale) + [0.0]

def conv2d(x, p, pad):
    # x [H, W, Cin], weight [Cout, k, k, Cin].
    w = p["w"]
    k = w.shape[1]
    H, W, _ = x.shape
    xp = np.pad(x, ((pad, pad), (pad, pad), (0, 0)))
    Ho, Wo = H + 2 * pad - k + 1, W + 2 * pad - k + 1
    y = np.zeros((Ho, Wo, w.shape[0]))
    for dy in range(k):
        for dx in range(k):
            y += xp[dy:dy + Ho, dx:dx + Wo, :] @ w[:, dy, dx, :].T
    return y + p["b"] if p["b"] is not None else y

def group_norm(x, p):
    # Statistics of each of the 32 groups over all positions and the group's channels.
    H, W, C = x.shape
    g = x.reshape(H * W, 32, C // 32)
    c = g - g.mean(axis=(0, 2), keepdims=True)
    y = (c / np.sqrt((c * c).mean(axis=(0, 2), keepdims=True) + 1e-6)).reshape(H, W, C)
    return y * p["w"] + p["b"]

def resnet_forward(r, x):
    h = conv2d(silu(group_norm(x, r["n1"])), r["c1"], 1)
    h = conv2d(silu(group_norm(h, r["n2"])), r["c2"], 1)
    return (conv2d(x, r["sc"], 0) if r["sc"] is not None else x) + h

def vae_decode(v, z):
    x = conv2d(z[0].transpose(1, 2, 0), v["conv_in"], 1)
    x = resnet_forward(v["mid0"], x)
    H, W, C = x.shape
    a = v["attn"]
    y = group_norm(x, a["gn"]).reshape(H * W, C)
    q, k, vv = lin(y, a["q"]), lin(y, a["k"]), lin(y, a["v"])
    x = x + lin(softmax(q @ k.T / math.sqrt(C)) @ vv, a["o"]).reshape(H, W, C)
    x = resnet_forward(v["mid1"], x)
    for up in v["up"]:
        for r in up["res"]:
            x = resnet_forward(r, x)
        if up["up"] is not None:
            x = conv2d(x.repeat(2, axis=0).repeat(2, axis=1), up["up"], 1)
    x = conv2d(silu(group_norm(x, v["norm_out"])), v["conv_out"], 1)
    return np.clip(x * 0.5 + 0.5, 0, 1)[None]

def unpack(lat, h, w):
    return lat.reshape(1, h, w, LATENT, 2, 2).transpose(0, 3, 1, 4, 2, 5).reshape(1, LATENT, 2 * h, 2 * w)

# ---- tokenizers and files ----

def reference_ids(tokenizer_json, text):
    corpus = os.path.join(OUT, "prompt_corpus.json")
    with open(corpus, "w", encoding="utf-8") as f:
        json.dump([text], f)
    out = subprocess.run(["node", os.path.join(TESTDATA, "reference.js"), tokenizer_json, corpus],
                         check=True, capture_output=True, text=True, env=dict(os.environ, VEK_SOURCE_DIR=SOURCE)).stdout
    return json.loads(out)["ids"][0]

def clip_tokenizer_files():
    """vocab.json and merges.txt in the real CLIP layout (start and end tokens at 49406 and
    49407), and the tokenizer.json the bootstrap writes from them."""
    base = json.load(open(os.path.join(TESTDATA, "clip_like.json"), encoding="utf-8"))
    vocab = {}
    for tok, i in base["model"]["vocab"].items():
        vocab[tok] = {"<|startoftext|>": 49406, "<|endoftext|>": 49407}.get(tok, i)
    # A merges line that starts with "#" reads as a comment, so such a pair is left out.
    pairs = [p for p in base["model"]["merges"] if not p[0].startswith("#")]
    merges = ["#version: 0.2"] + [" ".join(p) for p in pairs] + ["lonely"]
    pattern = r"<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+"
    token = lambda content, i: {"content": content, "id": i, "lstrip": False, "normalized": True,
                                "rstrip": False, "single_word": False, "special": True}
    doc = {
        "added_tokens": [token("<|startoftext|>", 49406), token("<|endoftext|>", 49407)],
        "decoder": {"add_prefix_space": True, "trim_offsets": True, "type": "ByteLevel", "use_regex": True},
        "model": {"byte_fallback": False, "continuing_subword_prefix": "", "dropout": None,
                  "end_of_word_suffix": "</w>", "fuse_unk": False, "ignore_merges": False,
                  "merges": [list(p) for p in pairs], "type": "BPE",
                  "unk_token": "<|endoftext|>", "vocab": vocab},
        "normalizer": {"normalizers": [{"type": "NFC"}, {"content": " ", "pattern": {"Regex": "\\s+"}, "type": "Replace"},
                                       {"type": "Lowercase"}], "type": "Sequence"},
        "padding": None,
        "post_processor": {"add_prefix_space": False, "cls": ["<|startoftext|>", 49406],
                           "sep": ["<|endoftext|>", 49407], "trim_offsets": False, "type": "RobertaProcessing"},
        "pre_tokenizer": {"pretokenizers": [{"behavior": "Removed", "invert": True, "pattern": {"Regex": pattern},
                                             "type": "Split"},
                                            {"add_prefix_space": False, "trim_offsets": True, "type": "ByteLevel",
                                             "use_regex": False}], "type": "Sequence"},
        "truncation": None,
        "version": "1.0",
    }
    text = json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False)
    return vocab, "\n".join(merges) + "\n", text

def write_folder(folder, clip_json, vocab, merges, t5_json):
    for part, ts in tensors.items():
        os.makedirs(os.path.join(folder, part), exist_ok=True)
        write_safetensors(os.path.join(folder, part, "model.safetensors"), ts)
    os.makedirs(os.path.join(folder, "tokenizer"), exist_ok=True)
    os.makedirs(os.path.join(folder, "tokenizer_2"), exist_ok=True)
    if clip_json is not None:
        with open(os.path.join(folder, "tokenizer", "tokenizer.json"), "w", encoding="utf-8") as f:
            f.write(clip_json)
    else:
        with open(os.path.join(folder, "tokenizer", "vocab.json"), "w", encoding="utf-8") as f:
            json.dump(vocab, f, ensure_ascii=False)
        with open(os.path.join(folder, "tokenizer", "merges.txt"), "w", encoding="utf-8", newline="") as f:
            f.write(merges.replace("\n", "\r\n", 1))  # the header line ends in CR LF
    with open(os.path.join(folder, "tokenizer_2", "tokenizer.json"), "w", encoding="utf-8") as f:
        f.write(t5_json)

def main():
    global OUT
    OUT = sys.argv[1]
    noise = np.fromfile(sys.argv[2], dtype="<f4").astype(np.float64)
    os.makedirs(OUT, exist_ok=True)
    vocab, merges, clip_json = clip_tokenizer_files()
    with open(os.path.join(OUT, "expected_clip_tokenizer.json"), "w", encoding="utf-8") as f:
        f.write(clip_json)
    t5_json = open(os.path.join(TESTDATA, "unigram_like.json"), encoding="utf-8").read()
    t5_vocab = len(json.loads(t5_json)["model"]["vocab"])

    clip, t5, tr, vae = make_clip(), make_t5(t5_vocab), make_transformer(), make_vae()
    write_folder(os.path.join(OUT, "full"), clip_json, None, None, t5_json)
    write_folder(os.path.join(OUT, "bootstrap"), None, vocab, merges, t5_json)

    clip_ids = reference_ids(os.path.join(OUT, "expected_clip_tokenizer.json"), PROMPT)
    t5_ids = reference_ids(os.path.join(TESTDATA, "unigram_like.json"), PROMPT)
    clip77 = (clip_ids + [49407] * 77)[:77]
    t5_512 = (t5_ids + [0] * 512)[:512]

    pooled = clip_forward(clip, clip77)
    hidden = t5_forward(t5, t5_512)[0]
    h, w = HEIGHT // 16, WIDTH // 16
    theta = rope_angles(h, w, 512)
    lat = noise.reshape(h * w, 4 * LATENT)
    sig = sigmas(STEPS)
    g_emb = timestep_embedding(GUIDANCE * 1000)
    first_pred = None
    for i in range(STEPS):
        pred = transformer_forward(tr, lat, hidden, pooled, timestep_embedding(sig[i] * 1000), g_emb, theta)
        if i == 0:
            first_pred = pred
        lat = lat + pred * (sig[i + 1] - sig[i])
    image = vae_decode(vae, unpack(lat, h, w))
    pixels = np.clip(image * 255, 0, 255).astype(np.uint8).astype(np.float64)

    refs = {"clip_pooled": pooled, "t5_hidden": hidden[None], "noise_pred_step0": first_pred[None],
            "latents_final": lat[None], "image": image, "pixels": pixels}
    shapes = {}
    for name, arr in refs.items():
        np.asarray(arr, dtype="<f4").tofile(os.path.join(OUT, f"ref_{name}.bin"))
        shapes[name] = list(np.shape(arr))
    meta = {"prompt": PROMPT, "width": WIDTH, "height": HEIGHT, "steps": STEPS, "guidance": GUIDANCE,
            "clip_ids": clip_ids, "t5_ids": t5_ids, "shapes": shapes,
            "config": {"hidden": HIDDEN, "head_dim": HEAD_DIM, "heads": HEADS, "mlp_hidden": MLP,
                       "double_blocks": DOUBLE, "single_blocks": SINGLE, "clip_hidden": CLIP_W,
                       "clip_layers": CLIP_LAYERS, "clip_vocab": CLIP_VOCAB, "clip_max_positions": CLIP_POS,
                       "t5_hidden": T5_W, "t5_layers": T5_LAYERS, "t5_vocab": t5_vocab, "t5_ff": T5_FF,
                       "t5_heads": T5_W // 64, "latent_channels": LATENT}}
    with open(os.path.join(OUT, "reference.json"), "w") as f:
        json.dump(meta, f)

if __name__ == "__main__":
    main()
