#!/usr/bin/python3
"""Writes the small video VAE and audio weight files of an LTX-shaped model folder with the exact
tensor names of the checkpoints (vae_decoder, vae_encoder, audio_vae and vocoder safetensors,
float32), and what an independent numpy reference gives for them: the decoded frames of a latent
video (with and without the latent statistics), the latent of an encoded clip, and the mel and
waveform of an audio latent.

Usage: make_ltx_vae_fixture.py OUT_DIR

Files written under OUT_DIR: the four weight files; in_{name}.bin and ref_{name}.bin (float32,
little-endian) for the inputs and reference outputs; reference.json with their shapes and the
small sizes (latent_channels, audio_latent_channels).

Other fixture scripts import write_weight_files() to put the same components into a whole model
folder, and the reference functions to follow their outputs.
"""
import json, math, os, sys
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from make_qwen3_fixture import write_safetensors  # noqa: E402
from make_flux_fixture import conv2d  # noqa: E402  (square kernels, [Cout, k, k, Cin])

LATENT = 16          # video latent channels (the real checkpoint: 128)
AUDIO_LATENT = 32    # 8 mel channels × 4 frequency bins (the real checkpoint: 8 × 16)
MEL_CHANNELS = 8

# Block counts and (time, height, width) factors of the nine stages; fixed by the loader.
DECODER_BLOCKS = [2, 2, 4, 6, 4]
DECODER_FACTORS = [(2, 2, 2), (2, 2, 2), (2, 1, 1), (1, 2, 2)]
ENCODER_BLOCKS = [4, 6, 4, 2, 2]
ENCODER_FACTORS = [(1, 2, 2), (2, 1, 1), (2, 2, 2), (2, 2, 2)]


class Weights:
    """Random float32 tensors under their checkpoint names, kept for the reference too."""

    def __init__(self, rng):
        self.rng = rng
        self.tensors = {}

    def put(self, name, arr):
        arr = np.asarray(arr, dtype=np.float32)
        self.tensors[name] = ("F32", arr)
        return arr.astype(np.float64)

    def dense(self, name, shape, fan_in, scale=1.0):
        return self.put(name, scale * self.rng.standard_normal(shape) / math.sqrt(fan_in))

    def bias(self, name, n):
        return self.put(name, 0.05 * self.rng.standard_normal(n))

    def conv(self, prefix, cout, cin, kernel, bias=True, scale=1.0):
        w = self.dense(prefix + ".weight", (cout, *kernel, cin), int(np.prod(kernel)) * cin, scale)
        return {"w": w, "b": self.bias(prefix + ".bias", cout) if bias else None}


# ---- video VAE weights ----

def video_vae(wts, prefix, kind, latent=LATENT):
    """The decoder or encoder under `prefix`, with channel counts that change across stages."""
    conv3 = lambda p, co, ci, bias=True: wts.conv(p + ".conv", co, ci, (3, 3, 3), bias)
    if kind == "decoder":
        word, blocks, factors = "up_blocks", DECODER_BLOCKS, DECODER_FACTORS
        widths_in, group_widths = 16, [16, 8, 8, 8, 8]
        conv_in_cin, conv_out_cout = latent, 48
        stats = ("mean", "std")
    else:
        word, blocks, factors = "down_blocks", ENCODER_BLOCKS, ENCODER_FACTORS
        widths_in, group_widths = 8, [8, 16, 16, 32, 32]
        conv_in_cin, conv_out_cout = 48, latent + 1
        stats = ("_mean_of_means", "_std_of_means")
    v = {"kind": kind, "conv_in": conv3(prefix + ".conv_in", widths_in, conv_in_cin),
         "groups": [], "resamples": []}
    for s in range(9):
        p = f"{prefix}.{word}.{s}"
        if s % 2 == 0:
            c = group_widths[s // 2]
            # The last block of every group has no biases: optional keys.
            v["groups"].append([{"c1": conv3(f"{p}.res_blocks.{j}.conv1", c, c, j + 1 < blocks[s // 2]),
                                 "c2": conv3(f"{p}.res_blocks.{j}.conv2", c, c, j + 1 < blocks[s // 2])}
                                for j in range(blocks[s // 2])])
        else:
            f = factors[s // 2]
            cin, cnext = group_widths[s // 2], group_widths[s // 2 + 1]
            n = f[0] * f[1] * f[2]
            cout = cnext * n if kind == "decoder" else cnext // n
            v["resamples"].append({"conv": conv3(p + ".conv", cout, cin), "f": f})
    v["conv_out"] = conv3(prefix + ".conv_out", conv_out_cout, group_widths[-1])
    v["mean"] = wts.put(f"{prefix}.per_channel_statistics.{stats[0]}", 0.3 * wts.rng.standard_normal(latent))
    v["std"] = wts.put(f"{prefix}.per_channel_statistics.{stats[1]}", wts.rng.uniform(0.5, 1.5, latent))
    v["latent"] = latent
    return v


# ---- audio weights ----

def audio_resnet(wts, prefix, cin, cout):
    r = {"c1": wts.conv(prefix + ".conv1.conv", cout, cin, (3, 3)),
         "c2": wts.conv(prefix + ".conv2.conv", cout, cout, (3, 3), bias=cin == cout),
         "sc": None}
    if cin != cout:
        r["sc"] = wts.conv(prefix + ".nin_shortcut.conv", cout, cin, (1, 1))
    return r


def audio_vae(wts, audio_latent=AUDIO_LATENT):
    d = "audio_vae.decoder"
    a = {"conv_in": wts.conv(d + ".conv_in.conv", 16, MEL_CHANNELS, (3, 3)),
         "mid1": audio_resnet(wts, d + ".mid.block_1", 16, 16),
         "mid2": audio_resnet(wts, d + ".mid.block_2", 16, 16)}
    # Stages run from the last to the first: 2 (16 -> 16, up), 1 (16 -> 8, up), 0 (8, no up).
    a["up"] = [
        {"blocks": [audio_resnet(wts, f"{d}.up.0.block.{j}", 8, 8) for j in range(2)], "up": None},
        {"blocks": [audio_resnet(wts, f"{d}.up.1.block.0", 16, 8), audio_resnet(wts, f"{d}.up.1.block.1", 8, 8)],
         "up": wts.conv(f"{d}.up.1.upsample.conv.conv", 8, 8, (3, 3))},
        {"blocks": [audio_resnet(wts, f"{d}.up.2.block.{j}", 16, 16) for j in range(2)],
         "up": wts.conv(f"{d}.up.2.upsample.conv.conv", 16, 16, (3, 3), bias=False)},
    ]
    a["conv_out"] = wts.conv(d + ".conv_out.conv", 2, 8, (3, 3))
    a["mean"] = wts.put("audio_vae.per_channel_statistics._mean_of_means", 0.2 * wts.rng.standard_normal(audio_latent))
    a["std"] = wts.put("audio_vae.per_channel_statistics._std_of_means", wts.rng.uniform(0.5, 1.5, audio_latent))
    return a


def snake(wts, prefix, c, alpha=True, beta=False):
    s = {"alpha": np.ones(1), "beta": None}
    if alpha:
        s["alpha"] = wts.put(prefix + ".act.alpha", wts.rng.uniform(0.5, 1.5, c))
    if beta:
        s["beta"] = wts.put(prefix + ".act.beta", wts.rng.uniform(0.5, 1.5, c))
    return s


def vocoder(wts, mel_rows):
    v = "vocoder"
    # (channels, kernel, layers, alphas present, betas present) of each residual block.
    plan = [(8, 3, 3, True, False), (8, 5, 1, False, False),
            (4, 3, 2, True, True), (4, 3, 1, True, False), (4, 3, 7, True, False)]
    voc = {"pre": wts.conv(v + ".conv_pre", 16, mel_rows, (7,)),
           # 10 × 16 = 160 samples per mel frame, 4 mel frames per latent frame: 640 samples,
           # so A latent frames last A / 25 seconds at 16000 Hz, as the real checkpoint's do.
           "ups": [{"conv": wts.conv(v + ".ups.0", 8, 16, (20,)), "stride": 10},
                   {"conv": wts.conv(v + ".ups.1", 4, 8, (32,), bias=False), "stride": 16}],
           "res": [[], []]}
    for r, (c, k, layers, alpha, beta) in enumerate(plan):
        p = f"{v}.resblocks.{r}"
        block = []
        for j in range(layers):
            block.append({"a1": snake(wts, f"{p}.acts1.{j}", c, alpha, beta),
                          "c1": wts.conv(f"{p}.convs1.{j}", c, c, (k,)),
                          "a2": snake(wts, f"{p}.acts2.{j}", c, alpha, beta),
                          "c2": wts.conv(f"{p}.convs2.{j}", c, c, (k,), bias=j != 1),
                          "d": [1, 3, 5, 7, 11, 13][j] if j < 6 else 1})
        # Five blocks over two up stages: blocks 0, 1 and then 2, 3, 4.
        voc["res"][0 if r < 2 else 1].append(block)
    voc["post_act"] = snake(wts, v + ".act_post", 4, True, True)
    # Small enough that the final tanh stays mostly off its limits.
    voc["post"] = wts.conv(v + ".conv_post", 2, 4, (7,), scale=0.1)
    return voc


# ---- the reference: video VAE ----

def silu(x):
    return x / (1 + np.exp(-x))


def pixel_norm(x):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + 1e-8)


def causal_conv3d(x, p):
    # x [T, H, W, Cin], weight [Cout, kT, kH, kW, Cin]; time padded in front with the first frame.
    w = p["w"]
    _, kt, kh, kw, _ = w.shape
    T, H, W, _ = x.shape
    xp = np.concatenate([np.repeat(x[:1], kt - 1, axis=0), x], axis=0)
    xp = np.pad(xp, ((0, 0), (kh // 2, kh // 2), (kw // 2, kw // 2), (0, 0)))
    y = np.zeros((T, H, W, w.shape[0]))
    for dt in range(kt):
        for dy in range(kh):
            for dx in range(kw):
                y += xp[dt:dt + T, dy:dy + H, dx:dx + W] @ w[:, dt, dy, dx].T
    return y + p["b"] if p["b"] is not None else y


def vae_res_block(r, x):
    h = causal_conv3d(silu(pixel_norm(x)), r["c1"])
    return x + causal_conv3d(silu(pixel_norm(h)), r["c2"])


def depth_to_space(x, f):
    # Output channel c at offsets (i, j, k) of (time, row, column) comes from c·n + i·fh·fw + j·fw + k.
    ft, fh, fw = f
    T, H, W, K = x.shape
    y = x.reshape(T, H, W, K // (ft * fh * fw), ft, fh, fw).transpose(0, 4, 1, 5, 2, 6, 3)
    y = y.reshape(T * ft, H * fh, W * fw, -1)
    return y[1:] if ft >= 2 else y


def space_to_depth(x, f):
    ft, fh, fw = f
    T, H, W, C = x.shape
    y = x.reshape(T // ft, ft, H // fh, fh, W // fw, fw, C).transpose(0, 2, 4, 6, 1, 3, 5)
    return y.reshape(T // ft, H // fh, W // fw, C * ft * fh * fw)


def vae_stages(v, x, rearrange):
    """conv_in, the nine stages (resamples rearranged by `rearrange`) and conv_out."""
    x = causal_conv3d(x, v["conv_in"])
    for s in range(9):
        if s % 2 == 0:
            for r in v["groups"][s // 2]:
                x = vae_res_block(r, x)
        else:
            rs = v["resamples"][s // 2]
            x = rearrange(causal_conv3d(x, rs["conv"]), rs["f"])
    return causal_conv3d(silu(pixel_norm(x)), v["conv_out"])


def vae_decode(v, z, stats=True):
    """z [B, C, T, H, W] -> frames [B, 8T - 7, 32H, 32W, 3]."""
    out = []
    for zb in z:
        x = zb.transpose(1, 2, 3, 0)
        if stats:
            x = x * v["std"] + v["mean"]
        x = vae_stages(v, x, depth_to_space)
        T, H, W, _ = x.shape
        # Pixel (4h + q, 4w + p) of colour c is channel c·16 + p·4 + q.
        x = x.reshape(T, H, W, 3, 4, 4).transpose(0, 1, 5, 2, 4, 3).reshape(T, 4 * H, 4 * W, 3)
        out.append(np.clip((x + 1) * 0.5, 0, 1))
    return np.stack(out)


def vae_encode(v, pixels):
    """pixels [B, T, H, W, 3] -> latents [B, C, T/8, H/32, W/32]."""
    out = []
    for xb in pixels:
        T, H, W, _ = xb.shape
        # Channel colour·16 + row offset·4 + column offset.
        x = xb.reshape(T, H // 4, 4, W // 4, 4, 3).transpose(0, 1, 3, 5, 2, 4).reshape(T, H // 4, W // 4, 48)
        x = vae_stages(v, x, space_to_depth)[..., :v["latent"]]
        out.append(((x - v["mean"]) / v["std"]).transpose(3, 0, 1, 2))
    return np.stack(out)


# ---- the reference: audio ----

def audio_resnet_forward(r, x):
    h = conv2d(silu(conv2d(silu(x), r["c1"], 1)), r["c2"], 1)
    return (conv2d(x, r["sc"], 0) if r["sc"] is not None else x) + h


def audio_vae_decode(a, z):
    """z [8, T, F] (one batch element) -> mel [2, T', F']."""
    x = conv2d(z.transpose(1, 2, 0), a["conv_in"], 1)
    x = audio_resnet_forward(a["mid2"], audio_resnet_forward(a["mid1"], x))
    for stage in reversed(a["up"]):
        for r in stage["blocks"]:
            x = audio_resnet_forward(r, x)
        if stage["up"] is not None:
            x = conv2d(x.repeat(2, axis=0).repeat(2, axis=1), stage["up"], 1)
    return conv2d(silu(x), a["conv_out"], 1).transpose(2, 0, 1)


def conv1d(x, p, pad, dil=1):
    # x [L, Cin], weight [Cout, K, Cin].
    w = p["w"]
    k = w.shape[1]
    xp = np.pad(x, ((pad, pad), (0, 0)))
    L = xp.shape[0] - dil * (k - 1)
    y = np.zeros((L, w.shape[0]))
    for t in range(k):
        y += xp[t * dil:t * dil + L] @ w[:, t].T
    return y + p["b"] if p["b"] is not None else y


def conv_transpose1d(x, p, stride):
    # Input position i meets kernel tap t at output position i·stride + t − pad.
    w = p["w"]
    k = w.shape[1]
    pad = (k - stride) // 2
    L = x.shape[0]
    full = np.zeros(((L - 1) * stride + k, w.shape[0]))
    for i in range(L):
        for t in range(k):
            full[i * stride + t] += w[:, t] @ x[i]
    y = full[pad:pad + (L - 1) * stride - 2 * pad + k]
    return y + p["b"] if p["b"] is not None else y


def snake_forward(s, x):
    t = np.sin(x * s["alpha"]) ** 2
    return x + (t * s["beta"] if s["beta"] is not None else t / s["alpha"])


def vocoder_forward(voc, mel):
    """mel [C_mel, T] -> waveform [2, S]."""
    x = conv1d(mel.T, voc["pre"], 3)
    for up, blocks in zip(voc["ups"], voc["res"]):
        x = conv_transpose1d(x, up["conv"], up["stride"])
        outs = []
        for block in blocks:
            y = x
            for layer in block:
                k1, k2 = layer["c1"]["w"].shape[1], layer["c2"]["w"].shape[1]
                h = conv1d(snake_forward(layer["a1"], y), layer["c1"], layer["d"] * (k1 - 1) // 2, layer["d"])
                y = conv1d(snake_forward(layer["a2"], h), layer["c2"], (k2 - 1) // 2) + y
            outs.append(y)
        if outs:
            x = sum(outs) / len(outs)
    x = conv1d(snake_forward(voc["post_act"], x), voc["post"], 3)
    return np.tanh(x).T


def decode_audio(a, voc, z):
    """z [1, A, C] -> (mel [1, 2, T', F'], waveform [1, 2, S])."""
    z = z * a["std"] + a["mean"]
    A, C = z.shape[1], z.shape[2]
    z = z[0].reshape(A, MEL_CHANNELS, C // MEL_CHANNELS).transpose(1, 0, 2)
    mel = audio_vae_decode(a, z)
    rows = mel.transpose(0, 2, 1).reshape(-1, mel.shape[1])  # left channel's bins, then the right's
    return mel[None], vocoder_forward(voc, rows)[None]


# ---- files ----

def write_weight_files(folder, rng, latent=LATENT, audio_latent=AUDIO_LATENT, encoder=True):
    """Writes vae_decoder, vae_encoder (optional), audio_vae and vocoder safetensors into
    `folder`; returns the parameters for the reference functions."""
    files = {"vae_decoder": Weights(rng), "vae_encoder": Weights(rng), "audio_vae": Weights(rng),
             "vocoder": Weights(rng)}
    params = {"decoder": video_vae(files["vae_decoder"], "vae_decoder", "decoder", latent),
              "encoder": video_vae(files["vae_encoder"], "vae_encoder", "encoder", latent),
              "audio_vae": audio_vae(files["audio_vae"], audio_latent)}
    params["vocoder"] = vocoder(files["vocoder"], 2 * 4 * (audio_latent // MEL_CHANNELS))
    os.makedirs(folder, exist_ok=True)
    for name, wts in files.items():
        if name == "vae_encoder" and not encoder:
            continue
        write_safetensors(os.path.join(folder, name + ".safetensors"), wts.tensors)
    return params


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(20261217)
    params = write_weight_files(out, rng)
    inputs = {"latents": rng.standard_normal((2, LATENT, 2, 2, 3)),
              "pixels": rng.uniform(-1, 1, (1, 8, 64, 64, 3)),
              "audio_latent": rng.standard_normal((1, 5, AUDIO_LATENT))}
    inputs = {k: v.astype(np.float32).astype(np.float64) for k, v in inputs.items()}
    mel, wave = decode_audio(params["audio_vae"], params["vocoder"], inputs["audio_latent"])
    refs = {"frames": vae_decode(params["decoder"], inputs["latents"]),
            "frames_no_stats": vae_decode(params["decoder"], inputs["latents"], stats=False),
            "encoded": vae_encode(params["encoder"], inputs["pixels"]),
            "mel": mel, "waveform": wave}
    shapes = {}
    for prefix, arrays in (("in", inputs), ("ref", refs)):
        for name, arr in arrays.items():
            np.asarray(arr, dtype="<f4").tofile(os.path.join(out, f"{prefix}_{name}.bin"))
            shapes[name] = list(arr.shape)
    with open(os.path.join(out, "reference.json"), "w") as f:
        json.dump({"shapes": shapes, "latent_channels": LATENT, "audio_latent_channels": AUDIO_LATENT}, f)


if __name__ == "__main__":
    main()
