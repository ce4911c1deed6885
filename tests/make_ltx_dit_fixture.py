#!/usr/bin/python3
"""Writes a small LTX-shaped audio-video transformer and text connector with the exact tensor
names of the checkpoint (some layers 4-bit quantized in MLX's format), inputs for them, and
what an independent numpy reference (float64, float32 where the model's own formulas fix it)
gives: the rotary tables, the transformer's outputs for a per-sample and a per-token timestep
and without audio, two of its intermediate stages, and the connector's contexts.

Usage: make_ltx_dit_fixture.py OUT_DIR

Written under OUT_DIR: transformer-distilled.safetensors, connector.safetensors,
reference.json (the sizes, the scalar inputs and the shape of every array), and each array as
in_{name}.bin (inputs) or ref_{name}.bin (references), little-endian float32.

Importable: make_transformer / make_connector put the tensors into a Weights and return the
parameters; transformer_forward, connector_forward and rope_tables are the reference.
"""
import json, math, os, sys
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from make_qwen3_fixture import pack4, write_safetensors  # noqa: E402

# The sizes of the small checkpoint (the real one: see LtxConfig).
CONFIG = {"hidden": 128, "heads": 2, "head_dim": 64, "layers": 3, "latent_channels": 128,
          "audio_hidden": 64, "audio_heads": 2, "audio_head_dim": 32, "connector_blocks": 2,
          "connector_heads": 2, "audio_latent_channels": 16}
STACK_WIDTH = 192  # the Gemma stack's last axis (49 × 3840 in the real model)
GROUP = 64
EPS = 1e-6
HALF_PI = np.float32(1.5707964)

# ---- weights ----

class Weights:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.tensors = {}

    def put(self, name, arr):
        arr = np.asarray(arr, dtype=np.float32)
        self.tensors[name] = ("F32", arr)
        return arr.astype(np.float64)

    def normal(self, shape, scale):
        return self.rng.standard_normal(shape) * scale

    def linear(self, prefix, out, inp, bias=True, quant=False):
        """A layer as QLinear / DenseLinear read it; the effective weight returned."""
        if quant:
            q = self.rng.integers(0, 16, size=(out, inp))
            span = math.sqrt(3.0 / inp)
            scales = (np.full((out, inp // GROUP), 2 * span / 15) *
                      self.rng.uniform(0.8, 1.2, (out, inp // GROUP))).astype(np.float32)
            biases = (-7.5 * scales).astype(np.float32)
            self.tensors[prefix + ".weight"] = ("U32", pack4(q))
            self.put(prefix + ".scales", scales)
            self.put(prefix + ".biases", biases)
            w = np.repeat(scales.astype(np.float64), GROUP, axis=1) * q + np.repeat(biases.astype(np.float64), GROUP, axis=1)
        else:
            w = self.put(prefix + ".weight", self.normal((out, inp), 1 / math.sqrt(inp)))
        b = self.put(prefix + ".bias", self.normal(out, 0.02)) if bias else None
        return {"w": w, "b": b}

# 4 bits wherever the input width allows, except block 1 and the timestep modules. The array
# layer multiplies up to 8 rows with int8 activations (a 1e-2 difference), so the quantized
# layers here only meet more rows than that: 12 video tokens, 10 audio tokens, 10 and 9 context
# positions.
def quantizable(prefix, inp):
    return inp % GROUP == 0 and ".transformer_blocks.1." not in prefix and "adaln_single" not in prefix

def qlinear(W, prefix, out, inp, bias=True):
    return W.linear(prefix, out, inp, bias, quantizable(prefix, inp))

def adaln(W, prefix, width, k):
    return {"l1": qlinear(W, prefix + ".emb.timestep_embedder.linear1", width, 256),
            "l2": qlinear(W, prefix + ".emb.timestep_embedder.linear2", width, width),
            "l": qlinear(W, prefix + ".linear", k * width, width)}

def attention(W, prefix, q_width, kv_width, heads, head_dim):
    inner = heads * head_dim
    a = {"q": qlinear(W, prefix + ".to_q", inner, q_width), "k": qlinear(W, prefix + ".to_k", inner, kv_width),
         "v": qlinear(W, prefix + ".to_v", inner, kv_width), "o": qlinear(W, prefix + ".to_out", q_width, inner)}
    a["qn"] = W.put(prefix + ".q_norm.weight", 1 + 0.1 * W.normal(inner, 1))
    a["kn"] = W.put(prefix + ".k_norm.weight", 1 + 0.1 * W.normal(inner, 1))
    a["gate"] = qlinear(W, prefix + ".to_gate_logits", heads, q_width)
    a["heads"], a["head_dim"] = heads, head_dim
    return a

def feed_forward(W, prefix, width):
    return {"in": qlinear(W, prefix + ".proj_in", 4 * width, width),
            "out": qlinear(W, prefix + ".proj_out", width, 4 * width)}

def table(W, name, rows, width):
    return W.put(name, W.normal((rows, width), 0.1))

def make_transformer(W, c=CONFIG):
    D, Da, p = c["hidden"], c["audio_hidden"], "transformer"
    H, Dh, Ha, Dha = c["heads"], c["head_dim"], c["audio_heads"], c["audio_head_dim"]
    t = {"patchify": qlinear(W, p + ".patchify_proj", D, c["latent_channels"]),
         "proj_out": qlinear(W, p + ".proj_out", c["latent_channels"], D),
         "adaln": adaln(W, p + ".adaln_single", D, 9),
         "prompt_adaln": adaln(W, p + ".prompt_adaln_single", D, 2),
         "sst": table(W, p + ".scale_shift_table", 2, D),
         "a_patchify": W.linear(p + ".audio_patchify_proj", Da, c["audio_latent_channels"]),
         "a_proj_out": W.linear(p + ".audio_proj_out", c["audio_latent_channels"], Da, bias=False),
         "a_adaln": adaln(W, p + ".audio_adaln_single", Da, 9),
         "a_prompt_adaln": adaln(W, p + ".audio_prompt_adaln_single", Da, 2),
         "a_sst": table(W, p + ".audio_scale_shift_table", 2, Da),
         "a2v_gate": adaln(W, p + ".av_ca_a2v_gate_adaln_single", D, 1),
         "v2a_gate": adaln(W, p + ".av_ca_v2a_gate_adaln_single", Da, 1),
         "av_video": adaln(W, p + ".av_ca_video_scale_shift_adaln_single", D, 4),
         "av_audio": adaln(W, p + ".av_ca_audio_scale_shift_adaln_single", Da, 4),
         "blocks": []}
    for i in range(c["layers"]):
        b = f"{p}.transformer_blocks.{i}"
        t["blocks"].append({
            "attn1": attention(W, b + ".attn1", D, D, H, Dh), "attn2": attention(W, b + ".attn2", D, D, H, Dh),
            "ff": feed_forward(W, b + ".ff", D),
            "sst": table(W, b + ".scale_shift_table", 9, D),
            "prompt_sst": table(W, b + ".prompt_scale_shift_table", 2, D),
            "a_attn1": attention(W, b + ".audio_attn1", Da, Da, Ha, Dha),
            "a_attn2": attention(W, b + ".audio_attn2", Da, Da, Ha, Dha),
            "a_ff": feed_forward(W, b + ".audio_ff", Da),
            "a_sst": table(W, b + ".audio_scale_shift_table", 9, Da),
            "a_prompt_sst": table(W, b + ".audio_prompt_scale_shift_table", 2, Da),
            "a2v": attention(W, b + ".audio_to_video_attn", D, Da, Ha, Dha),
            "v2a": attention(W, b + ".video_to_audio_attn", Da, D, Ha, Dha),
            "ca_audio": table(W, b + ".scale_shift_table_a2v_ca_audio", 5, Da),
            "ca_video": table(W, b + ".scale_shift_table_a2v_ca_video", 5, D)})
    return t

def connector_stream(W, stream, width, c, registers, gated):
    p = "connector"
    heads = c["connector_heads"]
    s = {"proj": W.linear(f"{p}.text_embedding_projection.{stream}_aggregate_embed", width, STACK_WIDTH),
         "blocks": [], "registers": None, "heads": heads, "head_dim": width // heads}
    for i in range(c["connector_blocks"]):
        b = f"{p}.{stream}_embeddings_connector.transformer_1d_blocks.{i}"
        blk = {"q": W.linear(b + ".attn1.to_q", width, width), "k": W.linear(b + ".attn1.to_k", width, width),
               "v": W.linear(b + ".attn1.to_v", width, width), "o": W.linear(b + ".attn1.to_out.0", width, width),
               "ff_in": W.linear(b + ".ff.net.0.proj", 4 * width, width),
               "ff_out": W.linear(b + ".ff.net.2", width, 4 * width), "qn": None, "kn": None, "gate": None}
        if gated:
            blk["qn"] = W.put(b + ".attn1.q_norm.weight", 1 + 0.1 * W.normal(width, 1))
            blk["kn"] = W.put(b + ".attn1.k_norm.weight", 1 + 0.1 * W.normal(width, 1))
            blk["gate"] = W.linear(b + ".attn1.to_gate_logits", heads, width)
        s["blocks"].append(blk)
    if registers:
        s["registers"] = W.put(f"{p}.{stream}_embeddings_connector.learnable_registers",
                               W.normal((registers, width), 1.0))
    return s

def make_connector(W, c=CONFIG, registers=5):
    """The video stream with registers, gates and query/key norms; the audio stream without."""
    return {"video": connector_stream(W, "video", c["hidden"], c, registers, True),
            "audio": connector_stream(W, "audio", c["audio_hidden"], c, None, False)}

# ---- reference ----

def bf16(x):
    """Round to bfloat16 (nearest, ties to even), as the model's entry casts do."""
    u = np.asarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    u = (u + 0x7FFF + ((u >> 16) & 1)) & 0xFFFF0000
    return u.astype(np.uint32).view(np.float32).astype(np.float64)

def lin(x, p):
    y = x @ p["w"].T
    return y if p["b"] is None else y + p["b"]

def silu(x):
    return x / (1 + np.exp(-x))

def gelu_tanh(x):
    return 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))

def sigmoid(x):
    return 1 / (1 + np.exp(-x))

def rms(x, w=None):
    y = x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + EPS)
    return y if w is None else y * w

def layer_norm(x):
    m = x.mean(-1, keepdims=True)
    return (x - m) / np.sqrt(((x - m) ** 2).mean(-1, keepdims=True) + EPS)

def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)

def timestep_embedding(t):
    f = np.exp(-np.arange(128) / 128 * math.log(10000))
    a = np.asarray(t, np.float64)[..., None] * f
    return np.concatenate([np.cos(a), np.sin(a)], -1)

def adaln_forward(m, t):
    emb = lin(silu(lin(timestep_embedding(t * 1000), m["l1"])), m["l2"])
    return lin(silu(emb), m["l"]), emb

def chunk(tab, params, i, count):
    C = tab.shape[1]
    if params.ndim == 2:
        p = params.reshape(params.shape[0], count, C)[:, i:i + 1]
    else:
        p = params.reshape(params.shape[0], params.shape[1], count, C)[:, :, i]
    return p + tab[i][None, None]

def modulate(x, scale, shift):
    return x * (1 + scale) + shift

def rope(x, cs):
    cos, sin = cs
    h = x.shape[-1] // 2
    x1, x2 = x[..., :h], x[..., h:]
    return np.concatenate([x1 * cos - x2 * sin, x1 * sin + x2 * cos], -1)

def heads_first(x, heads):
    B, L, W = x.shape
    return x.reshape(B, L, heads, W // heads).transpose(0, 2, 1, 3)

def attend(q, k, v, head_dim):
    o = softmax(q @ k.transpose(0, 1, 3, 2) / math.sqrt(head_dim)) @ v
    return o.transpose(0, 2, 1, 3)  # [B, L, H, Dh]

def attention_forward(a, x, ctx, q_rope=None, k_rope=None):
    H, Dh = a["heads"], a["head_dim"]
    q = heads_first(rms(lin(x, a["q"]), a["qn"]), H)
    k = heads_first(rms(lin(ctx, a["k"]), a["kn"]), H)
    v = heads_first(lin(ctx, a["v"]), H)
    if q_rope is not None:
        q = rope(q, q_rope)
    if k_rope is not None:
        k = rope(k, k_rope)
    o = attend(q, k, v, Dh) * (2 * sigmoid(lin(x, a["gate"])))[..., None]
    return lin(o.reshape(x.shape[0], x.shape[1], H * Dh), a["o"])

def ff_forward(f, x):
    return lin(gelu_tanh(lin(x, f["in"])), f["out"])

def rope_table(positions, heads, width, maxima):
    """(cos, sin) [1, heads, L, width / 2]; angles in float32 as the tables define them."""
    n, L = len(positions), len(positions[0])
    D = heads * width
    F, half = D // (2 * n), D // 2
    k = np.arange(F, dtype=np.float32)
    freqs = HALF_PI * np.power(np.float32(10000), k / np.float32(max(F - 1, 1)))
    angles = np.zeros((L, half), np.float32)
    for a in range(n):
        frac = np.asarray(positions[a], np.float32) / np.float32(maxima[a]) * np.float32(2) - np.float32(1)
        angles[:, half - n * F + a::n] = frac[:, None] * freqs[None, :]
    cos = np.cos(angles.astype(np.float64)).reshape(1, L, heads, width // 2).transpose(0, 2, 1, 3)
    sin = np.sin(angles.astype(np.float64)).reshape(1, L, heads, width // 2).transpose(0, 2, 1, 3)
    return cos, sin

def rope_tables(t, h, w, audio_frames, c, fps):
    times = [((max(8 * k - 7, 0) + max(8 * k + 1, 0)) * 0.5) / fps for k in range(t)]
    vt = [times[k] for k in range(t) for _ in range(h) for _ in range(w)]
    rows = [32 * m + 16 for _ in range(t) for m in range(h) for _ in range(w)]
    cols = [32 * p + 16 for _ in range(t) for _ in range(h) for p in range(w)]
    at = [(max(4 * k - 3, 0) * 0.01 + max(4 * k + 1, 0) * 0.01) * 0.5 for k in range(audio_frames)]
    Ha, Dha = c["audio_heads"], c["audio_head_dim"]
    return {"video": rope_table([vt, rows, cols], c["heads"], c["head_dim"], [20, 2048, 2048]),
            "audio": rope_table([at], Ha, Dha, [20]) if audio_frames else None,
            "video_cross": rope_table([vt], Ha, Dha, [20]),
            "audio_cross": rope_table([at], Ha, Dha, [20]) if audio_frames else None,
            "video_times": times, "audio_times": at}

def output_stage(tab, emb, x, proj):
    e = emb[:, None, None, :] if emb.ndim == 2 else emb[:, :, None, :]
    ss = tab.reshape(1, 1, 2, -1) + e
    return lin(modulate(layer_norm(x), ss[:, :, 1], ss[:, :, 0]), proj)

def transformer_forward(tr, latents, ctx, timestep, audio, actx, rope, stages=None):
    """Per-token timesteps [B, T] modulate the video tokens; the text contexts and the audio
    stream take the per-sample level (the largest, the σ of the noisy tokens)."""
    stages = {} if stages is None else stages
    t = bf16(timestep)
    ts_sample = t.max(axis=1) if t.ndim == 2 else t
    x = lin(bf16(latents), tr["patchify"])
    stages["patchify_out"] = x
    ctx = bf16(ctx)
    ts, ts_emb = adaln_forward(tr["adaln"], t)
    prompt = adaln_forward(tr["prompt_adaln"], ts_sample)[0]
    avv = adaln_forward(tr["av_video"], t)[0]
    a2v = adaln_forward(tr["a2v_gate"], t)[0]
    xa = None
    if audio is not None:
        xa = lin(bf16(audio), tr["a_patchify"])
        ats, ats_emb = adaln_forward(tr["a_adaln"], ts_sample)
        aprompt = adaln_forward(tr["a_prompt_adaln"], ts_sample)[0]
        ava = adaln_forward(tr["av_audio"], ts_sample)[0]
        v2a = adaln_forward(tr["v2a_gate"], ts_sample)[0]
        actx = bf16(actx)
    for i, b in enumerate(tr["blocks"]):
        c = [chunk(b["sst"], ts, k, 9) for k in range(9)]
        n = modulate(rms(x), c[1], c[0])
        x = x + attention_forward(b["attn1"], n, n, rope["video"], rope["video"]) * c[2]
        p = [chunk(b["prompt_sst"], prompt, k, 2) for k in range(2)]
        x = x + attention_forward(b["attn2"], modulate(rms(x), c[7], c[6]), modulate(ctx, p[1], p[0])) * c[8]
        if xa is not None and actx is not None:
            a = [chunk(b["a_sst"], ats, k, 9) for k in range(9)]
            n = modulate(rms(xa), a[1], a[0])
            xa = xa + attention_forward(b["a_attn1"], n, n, rope["audio"], rope["audio"]) * a[2]
            q = [chunk(b["a_prompt_sst"], aprompt, k, 2) for k in range(2)]
            xa = xa + attention_forward(b["a_attn2"], modulate(rms(xa), a[7], a[6]), modulate(actx, q[1], q[0])) * a[8]
            nv, na = rms(x), rms(xa)
            m = [chunk(b["ca_video"], avv, k, 4) for k in range(4)]
            w = [chunk(b["ca_audio"], ava, k, 4) for k in range(4)]
            gv = b["ca_video"][4][None, None] + (a2v[:, None] if a2v.ndim == 2 else a2v)
            ga = b["ca_audio"][4][None, None] + (v2a[:, None] if v2a.ndim == 2 else v2a)
            x = x + attention_forward(b["a2v"], modulate(nv, m[0], m[1]), modulate(na, w[0], w[1]),
                                      rope["video_cross"], rope["audio_cross"]) * gv
            xa = xa + attention_forward(b["v2a"], modulate(na, w[2], w[3]), modulate(nv, m[2], m[3]),
                                        rope["audio_cross"], rope["video_cross"]) * ga
            xa = xa + ff_forward(b["a_ff"], modulate(rms(xa), a[4], a[3])) * a[5]
        else:
            xa = None
        x = x + ff_forward(b["ff"], modulate(rms(x), c[4], c[3])) * c[5]
        stages[f"block{i:02}"] = x
    video = output_stage(tr["sst"], ts_emb, x, tr["proj_out"])
    audio_out = output_stage(tr["a_sst"], ats_emb, xa, tr["a_proj_out"]) if xa is not None else None
    return video, audio_out

def connector_rope(T, heads, width):
    F = width // 2
    d = F - 1 if F - 1 > 1 else 1
    freqs = np.power(np.float32(10000), np.arange(F, dtype=np.float32) / np.float32(d)) * HALF_PI
    pos = np.float32(2) * (np.arange(T, dtype=np.float32) / np.float32(4096)) - np.float32(1)
    ang = (pos[:, None] * freqs[None, :]).astype(np.float64)
    shape = lambda a: a.reshape(1, T, heads, width // (2 * heads)).transpose(0, 2, 1, 3)
    return shape(np.cos(ang)), shape(np.sin(ang))

def connector_forward(s, stack, tokens, scale, stack_is_zero=False):
    B, T, _ = stack.shape
    regs = s["registers"]
    tiled = None
    if regs is not None:
        R = regs.shape[0]
        tiled = np.tile(regs[None], (B, -(-T // R), 1))[:, :T]
    if stack_is_zero and regs is not None:
        h = tiled
    else:
        h = lin(stack * scale, s["proj"])
        if regs is not None and not stack_is_zero:
            m = min(T, tokens)
            real = np.zeros_like(h)
            real[:, :m] = h[:, T - m:]
            h = np.where((np.arange(T) < m)[None, :, None], real, tiled)
    H, Dh = s["heads"], s["head_dim"]
    cs = connector_rope(T, H, H * Dh)
    for b in s["blocks"]:
        nh = rms(h)
        q, k, v = lin(nh, b["q"]), lin(nh, b["k"]), lin(nh, b["v"])
        if b["qn"] is not None:
            q, k = rms(q) * b["qn"], rms(k) * b["kn"]
        o = attend(rope(heads_first(q, H), cs), rope(heads_first(k, H), cs), heads_first(v, H), Dh)
        if b["gate"] is not None:
            o = o * (2 * sigmoid(lin(nh, b["gate"])))[..., None]
        h = h + lin(o.reshape(B, T, H * Dh), b["o"])
        h = h + lin(gelu_tanh(lin(rms(h), b["ff_in"])), b["ff_out"])
    return rms(h)

# ---- the fixture ----

GRID = (2, 2, 3)  # latent frames, rows, columns
AUDIO_FRAMES = 10
FPS = 24.0
SIGMA = 0.6
CONTEXT, AUDIO_CONTEXT = 10, 9
TEXT_POSITIONS, PROMPT_TOKENS = 16, 6
VIDEO_SCALE, AUDIO_SCALE = float(np.float32(1.0327955)), float(np.float32(0.7302968))

def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    W = Weights(20261217)
    tr = make_transformer(W)
    write_safetensors(os.path.join(out, "transformer-distilled.safetensors"), W.tensors)
    WC = Weights(20261218)
    conn = make_connector(WC)
    write_safetensors(os.path.join(out, "connector.safetensors"), WC.tensors)

    c = CONFIG
    rng = np.random.default_rng(7)
    t, h, w = GRID
    N = t * h * w
    f32 = lambda a: np.asarray(a, np.float32).astype(np.float64)
    inputs = {"latents": f32(rng.standard_normal((1, N, c["latent_channels"]))),
              "context": f32(rng.standard_normal((1, CONTEXT, c["hidden"]))),
              "audio_latents": f32(rng.standard_normal((1, AUDIO_FRAMES, c["audio_latent_channels"]))),
              "audio_context": f32(rng.standard_normal((1, AUDIO_CONTEXT, c["audio_hidden"]))),
              "stack": np.zeros((1, TEXT_POSITIONS, STACK_WIDTH))}
    # A left-padded prompt: zeros, then the real tokens at the end.
    inputs["stack"][:, TEXT_POSITIONS - PROMPT_TOKENS:] = f32(rng.standard_normal((1, PROMPT_TOKENS, STACK_WIDTH)))
    per_token = np.full((1, N), np.float32(SIGMA), np.float64)
    per_token[:, :h * w] = 0.0
    inputs["timestep_tokens"] = per_token

    rope = rope_tables(t, h, w, AUDIO_FRAMES, c, FPS)
    scalar = np.array([np.float32(SIGMA)], np.float64)
    stages = {}
    v_s, a_s = transformer_forward(tr, inputs["latents"], inputs["context"], scalar, inputs["audio_latents"],
                                   inputs["audio_context"], rope, stages)
    v_t, a_t = transformer_forward(tr, inputs["latents"], inputs["context"], per_token, inputs["audio_latents"],
                                   inputs["audio_context"], rope)
    v_o, _ = transformer_forward(tr, inputs["latents"], inputs["context"], scalar, None, None, rope)
    stack = inputs["stack"]
    refs = {"video_scalar": v_s, "audio_scalar": a_s, "video_tokens": v_t, "audio_tokens": a_t, "video_only": v_o,
            "patchify_out": stages["patchify_out"], "block00_out": stages["block00"],
            "rope_video_cos": rope["video"][0], "rope_video_sin": rope["video"][1],
            "rope_audio_cross_sin": rope["audio_cross"][1],
            "connector_video": connector_forward(conn["video"], stack, PROMPT_TOKENS, VIDEO_SCALE),
            "connector_audio": connector_forward(conn["audio"], stack, PROMPT_TOKENS, AUDIO_SCALE),
            "connector_video_all_tokens": connector_forward(conn["video"], stack, 40, VIDEO_SCALE),
            "connector_video_zero": connector_forward(conn["video"], 0 * stack, 0, VIDEO_SCALE, True),
            "connector_audio_zero": connector_forward(conn["audio"], 0 * stack, 0, AUDIO_SCALE, True)}
    shapes = {}
    for kind, arrays in (("in", inputs), ("ref", refs)):
        for name, arr in arrays.items():
            np.asarray(arr, dtype="<f4").tofile(os.path.join(out, f"{kind}_{name}.bin"))
            shapes[name] = list(np.shape(arr))
    meta = {"config": c, "grid": list(GRID), "audio_frames": AUDIO_FRAMES, "fps": FPS, "sigma": SIGMA,
            "prompt_tokens": PROMPT_TOKENS, "video_scale": VIDEO_SCALE, "audio_scale": AUDIO_SCALE,
            "video_times": rope["video_times"], "audio_times": rope["audio_times"], "shapes": shapes}
    with open(os.path.join(out, "reference.json"), "w") as f:
        json.dump(meta, f)

if __name__ == "__main__":
    main()
