#!/usr/bin/python3
"""Writes WAV files (espeak-ng and sox), Parakeet-TDT checkpoints with the exact tensor names,
and what an independent numpy reference computes for them.

Usage: make_parakeet_fixture.py OUT_DIR [--audio-only]

OUT_DIR/wav/: speech.wav (espeak-ng, 16 kHz mono 16-bit), speech_s32.wav (32-bit integer
PCM), speech_stereo.wav (16-bit, speech left, silence right), and the refused variants
speech_44k.wav, speech_float.wav (IEEE float), speech_24.wav (24-bit PCM), speech_24x.wav
(24-bit, extensible header) and speech_u8.wav; bursts.wav (noise bursts in silence on the
80 ms encoder grid, from sox).

Without --audio-only also:
- random/: the recogniser at its fixed widths (24 layers of width 1024, 8 heads of 128, two
  LSTM layers of 640, 128 mel bands) with random weights and small feed-forward (64),
  convolution (256 channels, depthwise kernel 9) and table (33 rows) sizes; tokenizer.vocab of
  32 pieces, so id 32 lies outside the vocabulary.
- designed/: random/'s weights (a.safetensors, a link) with the tensors of b.safetensors
  read after them: every residual branch of the encoder gives zero, the subsampling sees only
  the mean log-mel power of a frame, and the prediction and joint networks walk a fixed chain
  of tokens on frames with sound and emit blanks on silent ones. Its transcript of bursts.wav
  is known by construction (reference.json "designed").
- missing_bias/ and no_optional/: one-element tensors under every name (shapes are not
  checked while loading) less encoder.layers.23.final_norm.bias, or less every optional bias.

OUT_DIR/reference.json holds the shapes, files and values below; float arrays are raw
little-endian float32 files in OUT_DIR/ref/.
"""
import json, os, struct, subprocess, sys

# The reference's products are small: OpenBLAS threads would only cost here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_qwen3_fixture import write_safetensors  # noqa: E402

D, HEADS, HEAD_DIM, LAYERS = 1024, 8, 128, 24
LSTM_H, MELS = 640, 128
FF, CONV_C, DW_K, SUB_C = 64, 256, 9, 256
ROWS, DURATIONS, JOINT = 33, 5, 640
MARK = "\u2581"
PHRASE = "the cat sat on the mat"

# ---- WAV files ----

def sox(*args):
    # No dither: digital silence must stay exactly zero.
    subprocess.run(["sox", "-D", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def make_wavs(out):
    os.makedirs(out, exist_ok=True)
    raw = os.path.join(out, "espeak.wav")
    subprocess.run(["espeak-ng", "-w", raw, PHRASE], check=True, stdout=subprocess.DEVNULL)
    p = lambda name: os.path.join(out, name)
    sox(raw, "-r", "16000", "-c", "1", "-b", "16", p("speech.wav"))
    sox(raw, "-r", "16000", "-c", "1", "-b", "32", "-t", "wavpcm", p("speech_s32.wav"))
    sox(p("speech.wav"), "-c", "2", "-t", "wavpcm", p("speech_stereo.wav"), "remix", "1", "0")
    sox(raw, "-r", "44100", "-c", "1", "-b", "16", p("speech_44k.wav"))
    sox(raw, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", p("speech_float.wav"))
    sox(raw, "-r", "16000", "-c", "1", "-b", "24", "-t", "wavpcm", p("speech_24.wav"))
    sox(raw, "-r", "16000", "-c", "1", "-b", "24", p("speech_24x.wav"))
    sox(raw, "-r", "16000", "-c", "1", "-b", "8", p("speech_u8.wav"))
    # Silence and noise on the 80 ms grid: 3, 6, 4, 6 and 2 encoder frames.
    parts = []
    for i, (kind, frames) in enumerate([("s", 3), ("n", 6), ("s", 4), ("n", 6), ("s", 2)]):
        part = p("part%d.wav" % i)
        secs = "%.2f" % (frames * 0.08)
        if kind == "n":
            sox("-n", "-r", "16000", "-c", "1", "-b", "16", part, "synth", secs, "whitenoise", "vol", "0.3")
        else:
            sox("-n", "-r", "16000", "-c", "1", "-b", "16", part, "trim", "0", secs)
        parts.append(part)
    sox(*parts, p("bursts.wav"))
    for f in parts + [raw]:
        os.remove(f)

def read_wav16(path):
    """Samples of a canonical 16-bit PCM WAV file (first channel), by its own reading."""
    data = open(path, "rb").read()
    pos, fmt, body = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", data[pos + 8:pos + 24])
        elif cid == b"data":
            body = data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    assert fmt[0] == 1 and fmt[2] == 16000 and fmt[5] == 16
    x = np.frombuffer(body[:len(body) // (2 * fmt[1]) * 2 * fmt[1]], dtype="<i2").reshape(-1, fmt[1])[:, 0]
    return x.astype(np.float32) / np.float32(32768)

# ---- numpy reference (float64 from float32 inputs) ----

def log_mel(samples):
    n = len(samples)
    if n >= 400:
        padded_len = n + (160 - (n - 400) % 160) % 160
    else:
        padded_len = 400
    x = np.zeros(padded_len, dtype=np.float32)
    x[:n] = samples
    frames = (padded_len - 400) // 160 + 1
    k = np.arange(400, dtype=np.float32)
    w = np.sin(np.float32(np.pi) * k / np.float32(399)).astype(np.float32) ** 2
    idx = np.arange(frames)[:, None] * 160 + np.arange(400)[None, :]
    spec = np.fft.rfft(x[idx].astype(np.float64) * w.astype(np.float64), n=512, axis=-1)
    power = np.abs(spec) ** 2
    m_max = 2595.0 * np.log10(1.0 + 8000.0 / 700.0)
    edges = 700.0 * (10.0 ** (np.arange(130) * m_max / 129 / 2595.0) - 1.0)
    f = np.arange(257) * 16000.0 / 512
    fb = np.zeros((128, 257))
    for b in range(128):
        L, C, R = edges[b], edges[b + 1], edges[b + 2]
        for l in range(257):
            if L < C and L <= f[l] <= C:
                fb[b, l] = (f[l] - L) / (C - L)
            elif C < R and C < f[l] <= R:
                fb[b, l] = (R - f[l]) / (R - C)
    fb = fb.astype(np.float32).astype(np.float64)
    return np.log(np.maximum(power @ fb.T, 1e-10))

def conv1d(x, w, b, stride, pad, groups=1):
    """x [L, Cin], w [Cout, K, Cin / groups] -> [Lout, Cout]."""
    L, cin = x.shape
    cout, K, cg = w.shape
    xp = np.concatenate([np.zeros((pad, cin), x.dtype), x, np.zeros((pad, cin), x.dtype)])
    lout = (L + 2 * pad - K) // stride + 1
    out = np.zeros((lout, cout), x.dtype)
    og = cout // groups
    for g in range(groups):
        xs = xp[:, g * cg:(g + 1) * cg]
        ws = w[g * og:(g + 1) * og]
        for k in range(K):
            out[:, g * og:(g + 1) * og] += xs[k:k + stride * (lout - 1) + 1:stride] @ ws[:, k, :].T
    return out + b

def depthwise(x, w, b):
    """x [L, C], w [C, K, 1], one group per channel."""
    L, C = x.shape
    K = w.shape[1]
    pad = (K - 1) // 2
    xp = np.concatenate([np.zeros((pad, C), x.dtype), x, np.zeros((pad, C), x.dtype)])
    return sum(xp[k:k + L] * w[:, k, 0] for k in range(K)) + b

def layer_norm(x, p, name):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-5) * p[name + ".weight"] + p[name + ".bias"]

def linear(x, p, name):
    y = x @ p[name + ".weight"].T
    return y + p[name + ".bias"] if name + ".bias" in p else y

def sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))

def silu(z):
    return z * sigmoid(z)

def subsampling(p, feats):
    x = feats
    for i in (0, 2, 4):
        x = np.maximum(conv1d(x, p["encoder.subsampling.conv.%d.weight" % i], p["encoder.subsampling.conv.%d.bias" % i], 2, 1), 0)
    return layer_norm(linear(x, p, "encoder.subsampling.proj"), p, "encoder.subsampling.norm")

def position_bias(p, name, T):
    r = (np.arange(T)[:, None] - np.arange(T)[None, :]).astype(np.float32)
    return r[None] * p[name + ".weight"][:, 0][:, None, None] + p[name + ".bias"][:, None, None]

def conformer_layer(p, i, x):
    e = "encoder.layers.%d" % i
    ff = lambda x, n: linear(silu(linear(layer_norm(x, p, n + ".norm"), p, n + ".linear1")), p, n + ".linear2")
    x = x + 0.5 * ff(x, e + ".ff1")
    T = x.shape[0]
    h = layer_norm(x, p, e + ".mhsa.norm")
    q, k, v = (linear(h, p, e + ".mhsa." + n).reshape(T, HEADS, HEAD_DIM).transpose(1, 0, 2) for n in ("q_proj", "k_proj", "v_proj"))
    s = q @ k.transpose(0, 2, 1) * np.float32(0.088388346) + position_bias(p, e + ".mhsa.pos_bias", T)
    s = np.exp(s - s.max(-1, keepdims=True))
    att = (s / s.sum(-1, keepdims=True)) @ v
    x = x + linear(att.transpose(1, 0, 2).reshape(T, D), p, e + ".mhsa.o_proj")
    c = e + ".conv"
    h = layer_norm(x, p, c + ".norm")
    h = conv1d(h, p[c + ".pointwise_conv1.weight"], p[c + ".pointwise_conv1.bias"], 1, 0)
    half = h.shape[1] // 2
    h = h[:, :half] * sigmoid(h[:, half:])
    h = depthwise(h, p[c + ".depthwise_conv.weight"], p[c + ".depthwise_conv.bias"])
    h = (h - p[c + ".batch_norm.running_mean"]) / np.sqrt(p[c + ".batch_norm.running_var"] + 1e-5) * p[c + ".batch_norm.weight"] + p[c + ".batch_norm.bias"]
    h = conv1d(silu(h), p[c + ".pointwise_conv2.weight"], p[c + ".pointwise_conv2.bias"], 1, 0)
    x = x + h
    x = x + 0.5 * ff(x, e + ".ff2")
    return layer_norm(x, p, e + ".final_norm")

def encoder(p, feats):
    x = subsampling(p, feats)
    for i in range(LAYERS):
        x = conformer_layer(p, i, x)
    return layer_norm(x, p, "encoder.final_norm")

def prediction(p, token, state):
    x = p["prediction.embedding.weight"][token][None]
    new = []
    for i in range(2):
        n = "prediction.lstm.layers.%d" % i
        h, c = state[i]
        g = x @ p[n + ".wx"].T + h @ p[n + ".wh"].T
        if n + ".bias" in p:
            g = g + p[n + ".bias"]
        H = h.shape[1]
        c = sigmoid(g[:, H:2 * H]) * c + sigmoid(g[:, :H]) * np.tanh(g[:, 2 * H:3 * H])
        h = sigmoid(g[:, 3 * H:]) * np.tanh(c)
        new.append((h, c))
        x = h
    return linear(x, p, "prediction.proj"), new

def joint(p, e, pr):
    z = np.maximum(linear(e, p, "joint.encoder_proj") + linear(pr, p, "joint.pred_proj"), 0)
    return linear(z, p, "joint.joint_proj")[0], linear(z, p, "joint.duration_proj")[0]

def margin(v):
    s = np.sort(v)
    return s[-1] - s[-2]

def greedy(p, enc):
    T = enc.shape[0]
    state = [(np.zeros((1, LSTM_H), np.float32), np.zeros((1, LSTM_H), np.float32)) for _ in range(2)]
    t, last, out, worst = 0, 0, [], np.inf
    while t < T:
        pr, cand = prediction(p, last, state)
        tl, dl = joint(p, enc[t:t + 1], pr)
        worst = min(worst, margin(tl), margin(dl))
        tok, dur = int(np.argmax(tl)), int(np.argmax(dl))
        if tok != 0:
            out.append([t, dur, tok])
            state, last = cand, tok
        t += max(dur, 1)
    return out, worst

# ---- checkpoints ----

TENSOR_SUFFIXES_LAYER = (
    [".ff1.norm.weight", ".ff1.norm.bias", ".ff1.linear1.weight", ".ff1.linear1.bias", ".ff1.linear2.weight", ".ff1.linear2.bias",
     ".mhsa.norm.weight", ".mhsa.norm.bias"]
    + [".mhsa.%s.%s" % (n, s) for n in ("q_proj", "k_proj", "v_proj", "o_proj", "pos_bias") for s in ("weight", "bias")]
    + [".conv." + n for n in ("norm.weight", "norm.bias", "pointwise_conv1.weight", "pointwise_conv1.bias", "depthwise_conv.weight",
                              "depthwise_conv.bias", "batch_norm.weight", "batch_norm.bias", "batch_norm.running_mean",
                              "batch_norm.running_var", "pointwise_conv2.weight", "pointwise_conv2.bias")]
    + [".ff2.norm.weight", ".ff2.norm.bias", ".ff2.linear1.weight", ".ff2.linear1.bias", ".ff2.linear2.weight", ".ff2.linear2.bias",
       ".final_norm.weight", ".final_norm.bias"])
OPTIONAL = (["prediction.lstm.layers.%d.bias" % i for i in range(2)] + ["prediction.proj.bias"]
            + ["joint.%s.bias" % n for n in ("encoder_proj", "pred_proj", "joint_proj", "duration_proj")])

def tensor_names():
    names = ["encoder.layers.%d%s" % (i, s) for i in range(LAYERS) for s in TENSOR_SUFFIXES_LAYER]
    names += ["encoder.subsampling.conv.%d.%s" % (i, s) for i in (0, 2, 4) for s in ("weight", "bias")]
    names += ["encoder.subsampling.%s.%s" % (n, s) for n in ("norm", "proj") for s in ("weight", "bias")]
    names += ["encoder.final_norm.weight", "encoder.final_norm.bias", "prediction.embedding.weight"]
    names += ["prediction.lstm.layers.%d.%s" % (i, s) for i in range(2) for s in ("wx", "wh", "bias")]
    names += ["prediction.proj.weight", "prediction.proj.bias"]
    names += ["joint.%s.%s" % (n, s) for n in ("encoder_proj", "pred_proj", "joint_proj", "duration_proj") for s in ("weight", "bias")]
    return names

def shapes():
    s = {}
    for i in range(LAYERS):
        e = "encoder.layers.%d" % i
        for ff in ("ff1", "ff2"):
            s.update({e + "." + ff + ".norm.weight": (D,), e + "." + ff + ".norm.bias": (D,),
                      e + "." + ff + ".linear1.weight": (FF, D), e + "." + ff + ".linear1.bias": (FF,),
                      e + "." + ff + ".linear2.weight": (D, FF), e + "." + ff + ".linear2.bias": (D,)})
        s.update({e + ".mhsa.norm.weight": (D,), e + ".mhsa.norm.bias": (D,),
                  e + ".mhsa.pos_bias.weight": (HEADS, 1), e + ".mhsa.pos_bias.bias": (HEADS,)})
        for n in ("q_proj", "k_proj", "v_proj", "o_proj"):
            s.update({e + ".mhsa." + n + ".weight": (D, D), e + ".mhsa." + n + ".bias": (D,)})
        c = e + ".conv."
        s.update({c + "norm.weight": (D,), c + "norm.bias": (D,), c + "pointwise_conv1.weight": (2 * CONV_C, 1, D),
                  c + "pointwise_conv1.bias": (2 * CONV_C,), c + "depthwise_conv.weight": (CONV_C, DW_K, 1),
                  c + "depthwise_conv.bias": (CONV_C,), c + "pointwise_conv2.weight": (D, 1, CONV_C),
                  c + "pointwise_conv2.bias": (D,)})
        for n in ("weight", "bias", "running_mean", "running_var"):
            s[c + "batch_norm." + n] = (CONV_C,)
        s.update({e + ".final_norm.weight": (D,), e + ".final_norm.bias": (D,)})
    cin = MELS
    for i in (0, 2, 4):
        s["encoder.subsampling.conv.%d.weight" % i] = (SUB_C, 3, cin)
        s["encoder.subsampling.conv.%d.bias" % i] = (SUB_C,)
        cin = SUB_C
    s.update({"encoder.subsampling.norm.weight": (D,), "encoder.subsampling.norm.bias": (D,),
              "encoder.subsampling.proj.weight": (D, SUB_C), "encoder.subsampling.proj.bias": (D,),
              "encoder.final_norm.weight": (D,), "encoder.final_norm.bias": (D,),
              "prediction.embedding.weight": (ROWS, LSTM_H),
              "prediction.proj.weight": (LSTM_H, LSTM_H), "prediction.proj.bias": (LSTM_H,),
              "joint.encoder_proj.weight": (JOINT, D), "joint.encoder_proj.bias": (JOINT,),
              "joint.pred_proj.weight": (JOINT, LSTM_H), "joint.pred_proj.bias": (JOINT,),
              "joint.joint_proj.weight": (ROWS, JOINT), "joint.joint_proj.bias": (ROWS,),
              "joint.duration_proj.weight": (DURATIONS, JOINT), "joint.duration_proj.bias": (DURATIONS,)})
    for i in range(2):
        n = "prediction.lstm.layers.%d" % i
        s.update({n + ".wx": (4 * LSTM_H, LSTM_H), n + ".wh": (4 * LSTM_H, LSTM_H), n + ".bias": (4 * LSTM_H,)})
    assert sorted(s) == sorted(tensor_names())
    return s

def random_weights(rng):
    w = {}
    for name, shape in shapes().items():
        last = name.rsplit(".", 1)[-1]
        fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 1
        if last == "running_var":
            w[name] = rng.uniform(0.5, 1.5, shape).astype(np.float32)
            continue
        # Uniform with unit variance: as good as normal here, and far quicker to draw.
        a = rng.random(shape, dtype=np.float32)
        a -= np.float32(0.5)
        a *= np.float32(np.sqrt(12.0))
        if "norm" in name and last == "weight":
            a *= np.float32(0.1)
            a += np.float32(1.0)
        elif "pos_bias" in name:
            a *= np.float32(0.05 if last == "weight" else 0.3)
        elif len(shape) == 1:
            a *= np.float32(0.1)
        else:
            a *= np.float32(1.0 / np.sqrt(fan_in))
        w[name] = a
    w["joint.joint_proj.weight"] *= np.float32(4.0)
    w["joint.duration_proj.weight"] *= np.float32(4.0)
    w["joint.joint_proj.bias"][0] += np.float32(1.0)  # some blanks among the emissions
    return w

# The designed chain: on a frame with sound the last token l gives NEXT[l] with duration
# DUR[l]; on a silent frame a blank with duration SILENT_DUR.
NEXT = {0: 1, 1: 2, 2: 3, 3: 4, 4: 5, 5: 6, 6: 31, 31: 7, 7: 0}
DUR = {0: 1, 1: 2, 2: 0, 3: 1, 4: 1, 5: 0, 6: 3, 31: 1, 7: 1}
SILENT_DUR = 2
DESIGNED_VOCAB = (["<unk>", MARK + "the", MARK + "c", "at", MARK, MARK + "s", "it", MARK + "down"]
                  + ["p%d" % i for i in range(8, 31)])  # 31 pieces: id 31 lies outside

def designed_overrides(random_w):
    o = {}
    z = lambda n: np.zeros(random_w[n].shape, np.float32)
    for i in range(LAYERS):
        e = "encoder.layers.%d" % i
        # Each residual branch gives exactly zero, so a layer is its final norm.
        for n in [".ff1.norm.weight", ".ff1.norm.bias", ".ff1.linear1.bias", ".ff1.linear2.bias",
                  ".ff2.norm.weight", ".ff2.norm.bias", ".ff2.linear1.bias", ".ff2.linear2.bias",
                  ".mhsa.norm.weight", ".mhsa.norm.bias", ".mhsa.v_proj.bias", ".mhsa.o_proj.bias",
                  ".conv.norm.weight", ".conv.norm.bias", ".conv.pointwise_conv1.bias",
                  ".conv.batch_norm.weight", ".conv.batch_norm.bias", ".conv.pointwise_conv2.bias",
                  ".final_norm.bias"]:
            o[e + n] = z(e + n)
        o[e + ".final_norm.weight"] = np.ones(D, np.float32)
    # Channel 0 of the subsampling: relu(mean log-mel power + 22) of every eighth mel frame,
    # > 0 for sound, 0 for digital silence (ln 1e-10 everywhere).
    for i, cin in ((0, MELS), (2, SUB_C), (4, SUB_C)):
        w = np.zeros((SUB_C, 3, cin), np.float32)
        b = np.zeros(SUB_C, np.float32)
        if i == 0:
            w[0, 1, :] = 1.0 / MELS
            b[0] = 22.0
        else:
            w[0, 1, 0] = 1.0
        o["encoder.subsampling.conv.%d.weight" % i] = w
        o["encoder.subsampling.conv.%d.bias" % i] = b
    u = np.tile(np.array([1, -1], np.float32), D // 2)
    v = np.tile(np.array([1, 1, -1, -1], np.float32), D // 4)
    proj = np.zeros((D, SUB_C), np.float32)
    proj[:, 0] = u
    o["encoder.subsampling.proj.weight"] = proj
    o["encoder.subsampling.proj.bias"] = v
    for n in ("encoder.subsampling.norm", "encoder.final_norm"):
        o[n + ".weight"] = np.ones(D, np.float32)
        o[n + ".bias"] = np.zeros(D, np.float32)
    # Encoder frames are (a u + v) / sqrt(a^2 + 1): S = e . u / D is ~1 for sound, 0 for silence.
    # The prediction network's output is one-hot of the last token.
    emb = np.zeros((ROWS, LSTM_H), np.float32)
    emb[np.arange(ROWS), np.arange(ROWS)] = 1.0
    o["prediction.embedding.weight"] = emb
    for i in range(2):
        n = "prediction.lstm.layers.%d" % i
        wx = np.zeros((4 * LSTM_H, LSTM_H), np.float32)
        wx[2 * LSTM_H + np.arange(ROWS), np.arange(ROWS)] = 3.0
        bias = np.zeros(4 * LSTM_H, np.float32)
        bias[:LSTM_H], bias[LSTM_H:2 * LSTM_H], bias[3 * LSTM_H:] = 12.0, -12.0, 12.0
        o[n + ".wx"], o[n + ".wh"], o[n + ".bias"] = wx, np.zeros((4 * LSTM_H, LSTM_H), np.float32), bias
    # Exact per-layer value of the one-hot entry: c = i * tanh(3 x), h = o * tanh(c).
    x = 1.0
    for _ in range(2):
        c = sigmoid(12.0) * np.tanh(3.0 * np.float32(x))
        x = sigmoid(12.0) * np.tanh(c)
    proj = np.zeros((LSTM_H, LSTM_H), np.float32)
    proj[np.arange(ROWS), np.arange(ROWS)] = 1.0 / x
    o["prediction.proj.weight"], o["prediction.proj.bias"] = proj, np.zeros(LSTM_H, np.float32)
    ep = np.zeros((JOINT, D), np.float32)
    eb = np.zeros(JOINT, np.float32)
    ep[:ROWS] = u / D
    eb[:ROWS] = -1.0
    ep[ROWS] = -u / D
    eb[ROWS] = 1.0
    pp = np.zeros((JOINT, LSTM_H), np.float32)
    pp[np.arange(ROWS), np.arange(ROWS)] = 1.0
    jp = np.zeros((ROWS, JOINT), np.float32)
    dp = np.zeros((DURATIONS, JOINT), np.float32)
    for l, nxt in NEXT.items():
        jp[nxt, l] = 10.0
        dp[DUR[l], l] = 10.0
    jp[0, ROWS] = 10.0
    dp[SILENT_DUR, ROWS] = 10.0
    o.update({"joint.encoder_proj.weight": ep, "joint.encoder_proj.bias": eb, "joint.pred_proj.weight": pp,
              "joint.pred_proj.bias": np.zeros(JOINT, np.float32), "joint.joint_proj.weight": jp,
              "joint.joint_proj.bias": np.zeros(ROWS, np.float32), "joint.duration_proj.weight": dp,
              "joint.duration_proj.bias": np.zeros(DURATIONS, np.float32)})
    return o

def designed_expectation(sound_frames, T):
    """The emissions the chain gives by construction."""
    t, last, out = 0, 0, []
    while t < T:
        if sound_frames(t) and NEXT[last] != 0:
            out.append([t, DUR[last], NEXT[last]])
            d, last = DUR[last], NEXT[last]
        else:
            d = DUR[last] if sound_frames(t) else SILENT_DUR
        t += max(d, 1)
    return out

def f32_file(out, name, a):
    path = os.path.join(out, "ref", name + ".f32")
    np.ascontiguousarray(a, dtype="<f4").tofile(path)
    return {"file": "ref/" + name + ".f32", "shape": list(np.shape(a))}

def write_vocab(folder, pieces):
    with open(os.path.join(folder, "tokenizer.vocab"), "w", encoding="utf-8") as f:
        f.write("".join(p + "\n" for p in pieces))

def main():
    out = sys.argv[1]
    audio_only = "--audio-only" in sys.argv[2:]
    os.makedirs(os.path.join(out, "ref"), exist_ok=True)
    make_wavs(os.path.join(out, "wav"))
    speech = read_wav16(os.path.join(out, "wav", "speech.wav"))
    ref = {"speech_samples": f32_file(out, "speech_samples", speech),
           "speech_mel": f32_file(out, "speech_mel", log_mel(speech)),
           "short_mel": f32_file(out, "short_mel", log_mel(speech[4000:4401]))}
    if not audio_only:
        rng = np.random.default_rng(4)
        w = random_weights(rng)
        rand = os.path.join(out, "random")
        os.makedirs(rand, exist_ok=True)
        write_safetensors(os.path.join(rand, "model.safetensors"), {n: ("F32", a) for n, a in w.items()})
        write_vocab(rand, ["<unk>"] + [MARK + "w%d" % i if i % 3 == 0 else "s%d" % i for i in range(1, 32)])
        p = w  # the reference runs in float32, as the recogniser does
        feats = log_mel(speech).astype(np.float32)
        sub = subsampling(p, feats)
        layer0 = conformer_layer(p, 0, sub)
        enc = encoder(p, feats)
        state0 = [(np.zeros((1, LSTM_H), np.float32), np.zeros((1, LSTM_H), np.float32)) for _ in range(2)]
        p5, s5 = prediction(p, 5, state0)
        p7, s7 = prediction(p, 7, s5)
        tl, dl = joint(p, enc[2:3], p7)
        emissions, worst = greedy(p, enc)
        ref["random"] = {
            "features": f32_file(out, "features", feats), "subsampled": f32_file(out, "subsampled", sub),
            "layer0": f32_file(out, "layer0", layer0), "encoded": f32_file(out, "encoded", enc),
            "pos_bias": f32_file(out, "pos_bias", position_bias(p, "encoder.layers.0.mhsa.pos_bias", 5)),
            "pred_5": f32_file(out, "pred_5", p5), "pred_5_7": f32_file(out, "pred_5_7", p7),
            "h_5_7": f32_file(out, "h_5_7", np.concatenate([s7[0][0], s7[1][0]])),
            "c_5_7": f32_file(out, "c_5_7", np.concatenate([s7[0][1], s7[1][1]])),
            "token_logits": f32_file(out, "token_logits", tl), "duration_logits": f32_file(out, "duration_logits", dl),
            "emissions": emissions, "smallest_margin": float(worst)}
        des = os.path.join(out, "designed")
        os.makedirs(des, exist_ok=True)
        os.symlink(os.path.join("..", "random", "model.safetensors"), os.path.join(des, "a.safetensors"))
        over = designed_overrides(w)
        write_safetensors(os.path.join(des, "b.safetensors"), {n: ("F32", a) for n, a in over.items()})
        write_vocab(des, DESIGNED_VOCAB)
        pd = {**w, **over}
        bursts = read_wav16(os.path.join(out, "wav", "bursts.wav"))
        denc = encoder(pd, log_mel(bursts).astype(np.float32))
        got, worst_d = greedy(pd, denc)
        sound = lambda t: 3 <= t < 9 or 13 <= t < 19
        want = designed_expectation(sound, denc.shape[0])
        assert got == want, (got, want)
        ref["designed"] = {"frames": int(denc.shape[0]), "emissions": want, "smallest_margin": float(worst_d)}
        for name, drop in (("missing_bias", {"encoder.layers.23.final_norm.bias"}), ("no_optional", set(OPTIONAL))):
            folder = os.path.join(out, name)
            os.makedirs(folder, exist_ok=True)
            write_safetensors(os.path.join(folder, "model.safetensors"),
                              {n: ("F32", np.ones(1, np.float32)) for n in tensor_names() if n not in drop})
            write_vocab(folder, ["<unk>", MARK + "a"])
    with open(os.path.join(out, "reference.json"), "w") as f:
        json.dump(ref, f)

if __name__ == "__main__":
    main()
