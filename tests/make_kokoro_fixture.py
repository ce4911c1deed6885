#!/usr/bin/python3
"""Writes small Kokoro checkpoints with the exact tensor names, and what an independent numpy
reference of the synthesis gives for them: the encoder output, the durations, the aligned
frames, the decoder output, the waveform and the 16-bit samples.

Usage: make_kokoro_fixture.py OUT_DIR

Folders written under OUT_DIR:
  small   every optional part: two shared ALBERT layers, a 6-bit quantized bert_encoder, two
          duration convolutions with an output layer, style and text projections, a decoder
          with three upsample layers whose resblock groups hold 3, 2 and 0 resblocks, and an
          18-channel spectral head; model.safetensors, voices/test.npy (NumPy version 1) and a
          decoy test.npy beside it.
  single  the same weights as kokoro-v1_0.safetensors, next to a model.safetensors that does
          not load as a Kokoro model.
  voiced  the small model's parts for a style of two 128-wide halves: the text-to-mel style
          projection reads the decoder half, the first duration convolution the prosody half
          beside the hidden states; voices/pack.npy holds nine such styles (shape (9, 1, 256)).
  bf16    the small model's weights rounded to bfloat16 and stored so; bf16_f32 holds the same
          values as float32. Both have the small model's voices/test.npy.
  plain   no duration convolutions, no text-to-mel projections, a one-channel decoder output;
          voices/wide.npy is a raw style as wide as the hidden states.
  corrupt a kokoro-v1_0.safetensors that is not a safetensors file.
OUT_DIR/reference.json holds, per model, the reference values.
"""
import json, math, os, sys
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_qwen3_fixture import write_safetensors  # noqa: E402

WIDTH, HEADS, HEAD_DIM = 768, 12, 64
PASSES = 12
N_TOKEN = 178
TEXT = "Hi there"
N_FFT, HOP = 16, 4

# ---- quantization (MLX's affine format, codes packed little-endian into uint32 words) ----

def pack_codes(q, bits):
    rows, cols = q.shape
    b = ((q[..., None].astype(np.uint64) >> np.arange(bits, dtype=np.uint64)) & 1).reshape(rows, cols * bits)
    b = b.reshape(rows, -1, 32).astype(np.uint64)
    return (b << np.arange(32, dtype=np.uint64)).sum(axis=-1).astype(np.uint32)

def quantized(rng, shape, bits=6, group=64):
    q = rng.integers(0, 1 << bits, size=shape)
    g = (shape[0], shape[1] // group)
    scales = rng.uniform(0.0005, 0.001, size=g).astype(np.float32)
    biases = (-scales * ((1 << bits) - 1) / 2).astype(np.float32)
    eff = np.repeat(scales, group, axis=1) * q + np.repeat(biases, group, axis=1)
    return pack_codes(q, bits), scales, biases, eff.astype(np.float32)

# ---- the numpy reference (float64 throughout) ----

erf = np.vectorize(math.erf)

def layer_norm(x, p):
    mu = x.mean(-1, keepdims=True)
    c = x - mu
    var = (c * c).mean(-1, keepdims=True)
    return c / np.sqrt(var + 1e-12) * p["w"] + p["b"]

def linear(x, p):
    y = x @ p["w"].T.astype(np.float64)
    return y + p["b"] if p.get("b") is not None else y

def softmax(x):
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)

def albert(L, x):
    n = x.shape[0]
    heads = lambda t: t.reshape(n, HEADS, HEAD_DIM).transpose(1, 0, 2)
    q, k, v = heads(linear(x, L["query"])), heads(linear(x, L["key"])), heads(linear(x, L["value"]))
    probs = softmax(q @ k.transpose(0, 2, 1) / math.sqrt(HEAD_DIM))
    ctx = (probs @ v).transpose(1, 0, 2).reshape(n, WIDTH)
    h = layer_norm(x + linear(ctx, L["dense"]), L["attention_norm"])
    f = linear(gelu(linear(h, L["ffn"])), L["ffn_output"])
    return layer_norm(f + h, L["full_norm"])

def gelu(x):
    return x * (1 + erf(x / math.sqrt(2))) / 2

def token_ids(text):
    return [1] + [ord(c) % (N_TOKEN - 2) + 2 for c in text if ord(c) < 128] + [0]

def encode(m, ids):
    n = len(ids)
    x = m["word"][ids] + m["position"][np.arange(n)] + m["token_type"][np.zeros(n, dtype=int)]
    x = linear(x.astype(np.float64), m["mapping_in"])
    for i in range(PASSES):
        x = albert(m["layers"][i % len(m["layers"])], x)
    return linear(x, m["bert_encoder"])

def conv1d(x, p, padding, dilation=1):
    w = p["w"].astype(np.float64)
    cout, k, _ = w.shape
    xp = np.pad(x, ((padding, padding), (0, 0)))
    length = x.shape[0] + 2 * padding - dilation * (k - 1)
    out = np.zeros((length, cout))
    for j in range(k):
        out += xp[j * dilation: j * dilation + length] @ w[:, j, :].T
    return out + p["b"] if p.get("b") is not None else out

def conv_transpose1d(x, p, stride, padding):
    w = p["w"].astype(np.float64)
    cout, k, _ = w.shape
    n = x.shape[0]
    full = np.zeros(((n - 1) * stride + k, cout))
    for j in range(k):
        full[j: j + (n - 1) * stride + 1: stride] += x @ w[:, j, :].T
    out = full[padding: padding + (n - 1) * stride - 2 * padding + k]
    return out + p["b"] if p.get("b") is not None else out

def silu(x):
    return x / (1 + np.exp(-x))

def round_half_away(v):
    return np.floor(np.abs(v) + 0.5)

def with_style(x, style, in_width):
    """The prosody style beside every token, for a layer that is that much wider."""
    if style is None or in_width != x.shape[1] + style.shape[0]:
        return x
    return np.concatenate([x, np.broadcast_to(style, (x.shape[0], style.shape[0]))], axis=1)

def predicted_values(m, h, prosody=None):
    x = h
    for c in m["duration_convs"]:
        x = np.maximum(conv1d(with_style(x, prosody, c["w"].shape[2]), c, 1), 0)
    if m.get("duration_output") is not None:
        out = m["duration_output"]
        x = linear(with_style(x, prosody, out["w"].shape[1]), out)
    return x[:, 0]

def durations(m, h, prosody=None):
    if not m["duration_convs"]:
        return [10] * h.shape[0]
    return [max(1, int(round_half_away(v))) for v in predicted_values(m, h, prosody)]

def text_to_mel(m, h, style):
    if m.get("style_proj") is not None:
        h = h + linear(np.broadcast_to(style, (h.shape[0], style.shape[0])), m["style_proj"])
    elif style.shape[0] == h.shape[1]:
        h = h + style
    if m.get("text_proj") is not None:
        h = linear(h, m["text_proj"])
    return h

def decode(m, a):
    d = m["decoder"]
    x = conv1d(a, d["conv_pre"], (d["conv_pre"]["w"].shape[1] - 1) // 2)
    for u, up in enumerate(d["ups"]):
        k = up["w"].shape[1]
        x = conv_transpose1d(silu(x), up, up["stride"], (k - up["stride"]) // 2)
        group = d["resblocks"][u]
        if group:
            outs = []
            for block in group:
                y = x
                for c in block:
                    y = conv1d(silu(y), c, ((c["w"].shape[1] - 1) * c["dilation"]) // 2, c["dilation"])
                outs.append(x + y)
            x = sum(outs) / len(outs)
    return conv1d(silu(x), d["conv_post"], (d["conv_post"]["w"].shape[1] - 1) // 2)

def waveform(x):
    bins = N_FFT // 2 + 1
    if x.shape[1] < 2 * bins:
        return x[:, 0]
    spectrum = np.exp(x[:, :bins]) * np.exp(1j * x[:, bins: 2 * bins])
    n = np.arange(N_FFT)
    window = 0.5 * (1 - np.cos(2 * np.pi * n / N_FFT))
    k = np.arange(bins)[:, None]
    scale = np.where((k == 0) | (k == N_FFT // 2), 0.5, 1.0) * 2 / N_FFT
    angle = 2 * np.pi * k * n[None, :] / N_FFT
    frames = (spectrum.real @ (np.cos(angle) * scale) + spectrum.imag @ (np.sin(angle) * scale)) * window
    f = x.shape[0]
    y, env = np.zeros(N_FFT + HOP * f), np.zeros(N_FFT + HOP * f)
    for i in range(f):
        y[i * HOP: i * HOP + N_FFT] += frames[i]
        env[i * HOP: i * HOP + N_FFT] += window ** 2
    return np.where(env > 1e-8, y / np.where(env > 1e-8, env, 1), y)

def pcm16(y):
    peak = np.max(np.abs(y))
    if peak > 1e-8:
        y = y / peak * 0.95
    return np.trunc(np.clip(y, -1, 1) * 32767).astype(int)

def reference(m, text, style, prosody=None):
    ids = token_ids(text)
    h = encode(m, ids)
    d = durations(m, h, prosody)
    x = text_to_mel(m, h, style)
    a = np.repeat(x, d, axis=0)
    dec = decode(m, a)
    wave = waveform(dec)
    out = {"text": text, "ids": ids, "hidden": h.ravel().tolist(), "hidden_shape": list(h.shape),
           "durations": d, "aligned": a.ravel().tolist(), "aligned_shape": list(a.shape),
           "decoded": dec.ravel().tolist(), "decoded_shape": list(dec.shape),
           "waveform": wave.tolist(), "pcm16": pcm16(wave).tolist()}
    if m["duration_convs"]:
        out["predicted"] = predicted_values(m, h, prosody).tolist()
    return out

# ---- checkpoints ----

class Builder:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.tensors = {}

    def dense(self, name, shape, scale):
        w = (self.rng.standard_normal(shape) * scale).astype(np.float32)
        self.tensors[name] = ("F32", w)
        return w

    def linear(self, prefix, out_f, in_f, scale=None, bias=True):
        scale = scale if scale is not None else 1 / math.sqrt(in_f)
        p = {"w": self.dense(prefix + ".weight", (out_f, in_f), scale)}
        p["b"] = self.dense(prefix + ".bias", (out_f,), 0.1) if bias else None
        return p

    def quantized_linear(self, prefix, out_f, in_f):
        packed, s, b, eff = quantized(self.rng, (out_f, in_f))
        self.tensors[prefix + ".weight"] = ("U32", packed)
        self.tensors[prefix + ".scales"] = ("F32", s)
        self.tensors[prefix + ".biases"] = ("F32", b)
        return {"w": eff, "b": self.dense(prefix + ".bias", (out_f,), 0.1)}

    def norm(self, prefix, n):
        w = (1 + self.rng.standard_normal(n) * 0.1).astype(np.float32)
        self.tensors[prefix + ".weight"] = ("F32", w)
        return {"w": w, "b": self.dense(prefix + ".bias", (n,), 0.1)}

    def conv(self, prefix, cout, k, cin, scale=None, bias=True):
        scale = scale if scale is not None else 1 / math.sqrt(k * cin)
        p = {"w": self.dense(prefix + ".weight", (cout, k, cin), scale)}
        p["b"] = self.dense(prefix + ".bias", (cout,), 0.1) if bias else None
        return p


def encoder(b, m, *, embed, positions, ffn, hidden, layers, quantized_projection, mapping_bias):
    m["word"] = b.dense("bert.embeddings.word_embeddings.weight", (N_TOKEN, embed), 1.0)
    m["position"] = b.dense("bert.embeddings.position_embeddings.weight", (positions, embed), 1.0)
    m["token_type"] = b.dense("bert.embeddings.token_type_embeddings.weight", (2, embed), 1.0)
    m["mapping_in"] = b.linear("bert.encoder.embedding_hidden_mapping_in", WIDTH, embed, bias=mapping_bias)
    m["layers"] = []
    for l in range(layers):
        p = "bert.encoder.albert_layer_groups.0.albert_layers.%d" % l
        L = {name: b.linear(p + ".attention." + name, WIDTH, WIDTH) for name in ("query", "key", "value", "dense")}
        L["attention_norm"] = b.norm(p + ".attention.LayerNorm", WIDTH)
        L["ffn"] = b.linear(p + ".ffn", ffn, WIDTH)
        L["ffn_output"] = b.linear(p + ".ffn_output", WIDTH, ffn)
        L["full_norm"] = b.norm(p + ".full_layer_layer_norm", WIDTH)
        m["layers"].append(L)
    b.linear("bert.pooler.dense", WIDTH, WIDTH)
    if quantized_projection:
        m["bert_encoder"] = b.quantized_linear("bert_encoder", hidden, WIDTH)
    else:
        m["bert_encoder"] = b.linear("bert_encoder", hidden, WIDTH)


def small_model(style=16, prosody=0):
    """prosody: the width of the style the first duration convolution reads beside the
    hidden states (0: none)."""
    b, m = Builder(7), {}
    hidden, mel = 48, 24
    encoder(b, m, embed=32, positions=24, ffn=64, hidden=hidden, layers=2, quantized_projection=True,
            mapping_bias=True)
    m["duration_convs"] = [b.conv("duration_predictor.conv_layers.%d" % i, hidden, 3, hidden + (prosody if i == 0 else 0))
                           for i in range(2)]
    m["duration_output"] = b.linear("duration_predictor.output", 1, hidden, scale=3.0)
    b.linear("style_encoder.proj", style, style)
    m["style_proj"] = b.linear("text_to_mel.style_proj", hidden, style)
    m["text_proj"] = b.linear("text_to_mel.text_proj", mel, hidden)
    d = {"conv_pre": b.conv("decoder.conv_pre", 32, 7, mel)}
    d["ups"] = []
    for i, (cout, k, cin, stride) in enumerate([(16, 16, 32, 8), (8, 16, 16, 8), (4, 4, 8, 2)]):
        up = b.conv("decoder.ups.%d" % i, cout, k, cin)
        up["stride"] = stride
        d["ups"].append(up)
    groups = {0: [(16, [3, 3]), (16, [5, 5]), (16, [3])], 1: [(8, [3]), (8, [3, 3])], 2: []}
    d["resblocks"] = []
    for u in range(3):
        blocks = []
        for j, (ch, kernels) in enumerate(groups[u]):
            r = 3 * u + j
            block = []
            for c, k in enumerate(kernels):
                conv = b.conv("decoder.resblocks.%d.convs.%d" % (r, c), ch, k, ch, bias=(c == 0))
                conv["dilation"] = 1 if c % 2 == 0 else 3
                block.append(conv)
            blocks.append(block)
        d["resblocks"].append(blocks)
    # A resblock of a group past the last upsample layer: never loaded.
    b.conv("decoder.resblocks.9.convs.0", 4, 3, 4)
    d["conv_post"] = b.conv("decoder.conv_post", 18, 7, 4, scale=0.3)
    m["decoder"] = d
    return b, m


def plain_model():
    b, m = Builder(11), {}
    hidden = 48
    encoder(b, m, embed=16, positions=16, ffn=32, hidden=hidden, layers=1, quantized_projection=False,
            mapping_bias=False)
    m["duration_convs"] = []
    d = {"conv_pre": b.conv("decoder.conv_pre", 8, 3, hidden)}
    up = b.conv("decoder.ups.0", 4, 16, 8)
    up["stride"] = 8
    d["ups"] = [up]
    d["resblocks"] = [[]]
    d["conv_post"] = b.conv("decoder.conv_post", 1, 3, 4)
    m["decoder"] = d
    return b, m


def fit_durations(b, m, cases=((TEXT, None),), margin=0.05, limit=6):
    """Moves the output bias until no predicted value of the (text, prosody style) cases lies
    near a rounding boundary, so the frame counts do not depend on float32 rounding."""
    hs = [(encode(m, token_ids(text)), prosody) for text, prosody in cases]
    base = m["duration_output"]["b"].copy()
    for shift in np.linspace(-4, 1, 201):
        m["duration_output"]["b"] = (base + shift).astype(np.float32)
        vs = [np.abs(predicted_values(m, h, prosody)) for h, prosody in hs]
        v = np.concatenate(vs)
        frac = v - np.floor(v)
        if np.all(np.abs(frac - 0.5) > margin) and np.all(v < limit) and \
                all(len(set(np.floor(x + 0.5))) > 2 for x in vs):
            b.tensors["duration_predictor.output.bias"] = ("F32", m["duration_output"]["b"])
            return
    raise SystemExit("no duration bias keeps the values off the rounding boundaries")


def npy_v1(values):
    values = np.asarray(values, dtype="<f4")
    shape = "(%s)" % "".join("%d," % d for d in values.shape) if values.ndim == 1 else str(values.shape)
    header = "{'descr': '<f4', 'fortran_order': False, 'shape': %s, }" % shape
    header += " " * ((64 - (10 + len(header) + 1) % 64) % 64) + "\n"
    return b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header.encode() + values.tobytes()


def bf16_bits(a):
    """float32 values rounded to the nearest bfloat16 (ties to even), as its 16-bit patterns."""
    u = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def bf16_twins(tensors):
    """The tensors with every float32 one rounded to bfloat16: stored as bfloat16, and as
    float32 holding the same values."""
    half, full = {}, {}
    for name, (dtype, a) in tensors.items():
        if dtype != "F32":
            half[name] = full[name] = (dtype, a)
            continue
        bits = bf16_bits(a)
        half[name] = ("BF16", bits)
        full[name] = ("F32", (bits.astype(np.uint32) << 16).view(np.float32))
    return half, full


VOICED_TEXTS = (TEXT, "Hey you")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    refs = {}

    b, m = small_model()
    style = np.random.default_rng(3).standard_normal(16).astype(np.float32)
    fit_durations(b, m)
    d = os.path.join(out, "small")
    os.makedirs(os.path.join(d, "voices"), exist_ok=True)
    write_safetensors(os.path.join(d, "model.safetensors"), b.tensors)
    with open(os.path.join(d, "voices", "test.npy"), "wb") as f:
        f.write(npy_v1(style))
    with open(os.path.join(d, "test.npy"), "wb") as f:
        f.write(npy_v1(np.zeros(3, dtype=np.float32)))
    refs["small"] = reference(m, TEXT, style.astype(np.float64))
    refs["small"]["style"] = style.tolist()
    refs["small"]["tensors"] = len(b.tensors)

    s = os.path.join(out, "single")
    os.makedirs(s, exist_ok=True)
    write_safetensors(os.path.join(s, "kokoro-v1_0.safetensors"), b.tensors)
    write_safetensors(os.path.join(s, "model.safetensors"), {"unrelated.weight": ("F32", np.zeros(2, np.float32))})

    for name, tensors in zip(("bf16", "bf16_f32"), bf16_twins(b.tensors)):
        t = os.path.join(out, name)
        os.makedirs(os.path.join(t, "voices"), exist_ok=True)
        write_safetensors(os.path.join(t, "model.safetensors"), tensors)
        with open(os.path.join(t, "voices", "test.npy"), "wb") as f:
            f.write(npy_v1(style))

    b, m = small_model(style=128, prosody=128)
    pack = (np.random.default_rng(13).standard_normal((9, 1, 256)) * 0.5).astype(np.float32)
    rows = [pack[min(len(token_ids(t)) - 2, 8), 0].astype(np.float64) for t in VOICED_TEXTS]
    fit_durations(b, m, [(t, r[128:]) for t, r in zip(VOICED_TEXTS, rows)], limit=12)
    v = os.path.join(out, "voiced")
    os.makedirs(os.path.join(v, "voices"), exist_ok=True)
    write_safetensors(os.path.join(v, "model.safetensors"), b.tensors)
    with open(os.path.join(v, "voices", "pack.npy"), "wb") as f:
        f.write(npy_v1(pack))
    refs["voiced"] = {t: reference(m, t, r[:128], r[128:]) for t, r in zip(VOICED_TEXTS, rows)}
    for t in VOICED_TEXTS:
        refs["voiced"][t]["unvoiced_durations"] = durations(m, encode(m, token_ids(t)), np.zeros(128))

    b, m = plain_model()
    wide = np.random.default_rng(5).standard_normal(48).astype(np.float32)
    p = os.path.join(out, "plain")
    os.makedirs(os.path.join(p, "voices"), exist_ok=True)
    write_safetensors(os.path.join(p, "model.safetensors"), b.tensors)
    with open(os.path.join(p, "voices", "wide.npy"), "wb") as f:
        f.write(wide.astype("<f4").tobytes())
    refs["plain"] = reference(m, "abc", wide.astype(np.float64))
    refs["plain"]["unvoiced_aligned"] = np.repeat(encode(m, token_ids("abc")), 10, axis=0).ravel().tolist()

    c = os.path.join(out, "corrupt")
    os.makedirs(c, exist_ok=True)
    with open(os.path.join(c, "kokoro-v1_0.safetensors"), "wb") as f:
        f.write(b"not a safetensors file")

    with open(os.path.join(out, "reference.json"), "w") as f:
        json.dump(refs, f)


if __name__ == "__main__":
    main()
