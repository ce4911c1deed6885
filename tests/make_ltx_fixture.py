#!/usr/bin/python3
"""Writes a whole small LTX model folder (the six weight files with the checkpoint's tensor
names), a small Gemma 3 snapshot in a Hugging Face cache under a home folder (with the real
tokenizer.json cut down to the prompt's tokens), a reference picture, and, given the noise the pipeline draws, what an
independent numpy reference gives for the denoised video latent of a text-to-video and an
image-to-video request.

Usage: make_ltx_fixture.py OUT_DIR [NOISE_DIR]

Written under OUT_DIR: model/ (the LTX folder), model_override/ (the same, with a transformer
tensor repeated in the vocoder file), ref_latent.safetensors, home/.cache/huggingface/hub/
models--mlx-community--gemma-3-12b-it-4bit/snapshots/fixture/, reference.png and
reference.json (the sizes, the request, the shapes). With NOISE_DIR holding noise_video.bin and
noise_audio.bin (little-endian float32 of the shapes in reference.json): ref_t2v_latent.bin and
ref_i2v_latent.bin.

The components come from the fixtures of the transformer and connector, of the video VAE and
audio path (whose vocoder gives the real 640 samples per audio latent frame, so the audio track
lasts as long as the video), and of the Gemma 3 encoder.
"""
import json, os, shutil, struct, sys, zlib
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_gemma3_fixture as gm  # noqa: E402
import make_ltx_dit_fixture as dit  # noqa: E402
import make_ltx_vae_fixture as vae  # noqa: E402
from make_qwen3_fixture import write_safetensors  # noqa: E402

LATENT, AUDIO_LATENT = vae.LATENT, vae.AUDIO_LATENT
CONFIG = dict(dit.CONFIG, latent_channels=LATENT, audio_latent_channels=AUDIO_LATENT)
STACK_WIDTH = gm.HIDDEN * (gm.LAYERS + 1)
PROMPT_TOKENS = 1024  # the length the pipeline encodes every prompt to
PROMPT = "A lighthouse on a cliff at dusk, waves below, gulls calling."
# More than 8 video tokens, audio frames and context rows, so the 4-bit layers never take the
# array layer's int8 path for short inputs.
REQUEST = {"width": 128, "height": 64, "num_frames": 9, "fps": 24, "steps": 2, "guidance": 3.0, "seed": 11}
VIDEO_SCALE, AUDIO_SCALE = dit.VIDEO_SCALE, dit.AUDIO_SCALE
GEMMA_SNAPSHOT = os.path.join("home", ".cache", "huggingface", "hub", "models--mlx-community--gemma-3-12b-it-4bit",
                              "snapshots", "fixture")


def grid():
    w, h, f = REQUEST["width"] // 32, REQUEST["height"] // 32, REQUEST["num_frames"]
    t = (f - 1) // 8 + 1
    audio = int(np.floor(np.float32(f) / np.float32(REQUEST["fps"]) * np.float32(25) + np.float32(0.5)))
    return t, h, w, audio


def write_png(path, rgb):
    h, w, _ = rgb.shape
    raw = b"".join(b"\x00" + rgb[r].astype(np.uint8).tobytes() for r in range(h))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def write_model(out):
    model = os.path.join(out, "model")
    os.makedirs(model, exist_ok=True)
    W = dit.Weights(20261217)
    tr = dit.make_transformer(W, CONFIG)
    write_safetensors(os.path.join(model, "transformer-distilled.safetensors"), W.tensors)
    dit.STACK_WIDTH = STACK_WIDTH  # the connector reads the small Gemma's stack
    WC = dit.Weights(20261218)
    conn = dit.make_connector(WC, CONFIG)
    write_safetensors(os.path.join(model, "connector.safetensors"), WC.tensors)
    rng = np.random.default_rng(20261219)
    params = vae.write_weight_files(model, rng, LATENT, AUDIO_LATENT)
    # The vocoder again, its tensors at hand for the variant below.
    wv = vae.Weights(rng)
    params["vocoder"] = vae.vocoder(wv, 2 * 4 * (AUDIO_LATENT // vae.MEL_CHANNELS))
    write_safetensors(os.path.join(model, "vocoder.safetensors"), wv.tensors)
    # The same folder with a transformer tensor also in the vocoder file, whose copy must win.
    override = os.path.join(out, "model_override")
    os.makedirs(override, exist_ok=True)
    for name in os.listdir(model):
        if name != "vocoder.safetensors" and not os.path.exists(os.path.join(override, name)):
            os.symlink(os.path.join(model, name), os.path.join(override, name))
    extra = dict(wv.tensors)
    extra["transformer.scale_shift_table"] = ("F32", np.full((2, CONFIG["hidden"]), 7, np.float32))
    write_safetensors(os.path.join(override, "vocoder.safetensors"), extra)
    t, h, w, _ = grid()
    write_safetensors(os.path.join(out, "ref_latent.safetensors"),
                      {"latent": ("F32", np.full(t * h * w * LATENT, 0.25, np.float32))})
    snapshot = os.path.join(out, GEMMA_SNAPSHOT)
    shutil.rmtree(snapshot, ignore_errors=True)
    gemma = gm.write_snapshot(snapshot, texts=(PROMPT,))
    H, Wd = 32 * h, 32 * w
    yy, xx = np.mgrid[0:H, 0:Wd]
    picture = np.stack([xx * 255 // (Wd - 1), yy * 255 // (H - 1), (xx + yy) % 256], axis=-1)
    write_png(os.path.join(out, "reference.png"), picture)
    return tr, conn, params, gemma, picture.astype(np.float64) / 255


def sigma_schedule(n, tokens):
    f = np.float32
    s = [f(1) - f(i) / f(n) for i in range(n + 1)]
    c = f(np.exp(f(tokens) * f(0.0003580729) + f(0.5833334)))
    s = [c / (c + (f(1) / v - f(1))) if v != 0 else f(0) for v in s]
    last = [v for v in s if v != 0][-1]
    k = (f(1) - last) / f(0.9)
    if k != 0:
        s = [f(1) - (f(1) - v) / k if v != 0 else f(0) for v in s]
    return [float(v) for v in s]


def denoise(tr, conn, features, n_tokens, noise_v, noise_a, anchor=None):
    t, h, w, audio = grid()
    N, n0 = t * h * w, h * w
    vctx = dit.connector_forward(conn["video"], features, n_tokens, VIDEO_SCALE)
    actx = dit.connector_forward(conn["audio"], features, n_tokens, AUDIO_SCALE)
    rope = dit.rope_tables(t, h, w, audio, CONFIG, float(REQUEST["fps"]))
    sig = sigma_schedule(REQUEST["steps"], N)
    g = float(np.float32(REQUEST["guidance"]))
    ga = min(g, 3.0)
    x, a = noise_v.copy(), noise_a.copy()
    if anchor is not None:
        x[:, :n0] = anchor
    for i in range(REQUEST["steps"]):
        s = np.float32(sig[i])
        if anchor is not None:
            ts = np.full((1, N), s, np.float64)
            ts[:, :n0] = 0
        else:
            ts = np.array([s], np.float64)
        v_c, a_c = dit.transformer_forward(tr, x, vctx, ts, a, actx, rope)
        v_u, a_u = dit.transformer_forward(tr, x, 0 * vctx, ts, a, 0 * actx, rope)
        v, av = v_u + g * (v_c - v_u), a_u + ga * (a_c - a_u)
        d = float(np.float32(np.float32(sig[i + 1]) - s))
        x, a = x + v * d, a + av * d
        if anchor is not None:
            x[:, :n0] = anchor
    return x


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tr, conn, params, gemma, picture = write_model(out)
    t, h, w, audio = grid()
    shapes = {"noise_video": [1, t * h * w, LATENT], "noise_audio": [1, audio, AUDIO_LATENT]}
    meta = {"config": CONFIG, "request": REQUEST, "prompt": PROMPT, "gemma_snapshot": GEMMA_SNAPSHOT,
            "gemma": {"hidden": gm.HIDDEN, "layers": gm.LAYERS, "heads": gm.HEADS, "kv_heads": gm.KV_HEADS,
                      "head_dim": gm.HEAD_DIM, "intermediate": gm.INTER},
            "grid": [t, h, w], "audio_frames": audio, "shapes": shapes}
    if len(sys.argv) > 2:
        noise = sys.argv[2]
        read = lambda name: np.fromfile(os.path.join(noise, name + ".bin"), "<f4").astype(np.float64).reshape(
            shapes[name])
        nv, na = read("noise_video"), read("noise_audio")
        gm.OUT = out
        n, enc = gm.encode(gemma, gm.reference_ids(PROMPT), PROMPT_TOKENS)
        features = enc["features"]
        clip = np.repeat((picture * 2 - 1)[None, None], 8, axis=1)
        z = vae.vae_encode(params["encoder"], clip)  # [1, C, 1, h, w]
        anchor = z[:, :, 0].transpose(0, 2, 3, 1).reshape(1, h * w, LATENT)
        refs = {"t2v_latent": denoise(tr, conn, features, n, nv, na),
                "i2v_latent": denoise(tr, conn, features, n, nv, na, anchor), "anchor": anchor}
        for name, arr in refs.items():
            np.asarray(arr, dtype="<f4").tofile(os.path.join(out, f"ref_{name}.bin"))
            shapes[name] = list(arr.shape)
        meta["prompt_tokens"] = n
    with open(os.path.join(out, "reference.json"), "w") as f:
        json.dump(meta, f)


if __name__ == "__main__":
    main()
