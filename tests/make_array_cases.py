#!/usr/bin/env python3
"""Reference cases for the array layer, computed with numpy.

Usage: make_array_cases.py OUT_FILE
       make_array_cases.py --weights DIR   (small model folders for the weight loader)

Writes named tensors: for case NAME the inputs NAME/in0, NAME/in1, ... and the expected
outputs NAME/out (NAME/out1, ... for more). The C++ tests run the same operation on the inputs
and compare. bfloat16 tensors are float32 values rounded to bfloat16, stored as their upper
16 bits.

File layout (little-endian): b"VKAC1\\n", then per tensor: u32 name length, name, u32 dtype
name length, dtype name, u32 rank, i64 dims, u64 byte count, bytes.
"""
import math
import struct
import sys

import numpy as np

rng = np.random.default_rng(1234)
tensors = []  # (name, dtype name, array)


def bf16_round(x):
    """float32 values rounded to the nearest bfloat16 (ties to even)."""
    x = np.asarray(x, dtype=np.float32)
    u = x.view(np.uint32).astype(np.uint64)
    r = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16) << 16
    out = r.astype(np.uint32).view(np.float32)
    return np.where(np.isnan(x), x, out).astype(np.float32)


class BF16:
    """Marks a float32 array to be written as bfloat16."""

    def __init__(self, values):
        self.values = bf16_round(values)


def put(name, value):
    if isinstance(value, BF16):
        tensors.append((name, "bfloat16", value.values))
        return
    value = np.asarray(value)
    names = {
        np.bool_: "bool", np.uint8: "uint8", np.uint16: "uint16", np.uint32: "uint32",
        np.uint64: "uint64", np.int8: "int8", np.int16: "int16", np.int32: "int32",
        np.int64: "int64", np.float16: "float16", np.float32: "float32",
        np.complex64: "complex64",
    }
    tensors.append((name, names[value.dtype.type], value))


def case(name, inputs, outputs):
    for i, v in enumerate(inputs):
        put(f"{name}/in{i}", v)
    if not isinstance(outputs, (list, tuple)):
        outputs = [outputs]
    for i, v in enumerate(outputs):
        put(f"{name}/out" + (str(i) if i else ""), v)


def f32(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def write(path):
    with open(path, "wb") as f:
        f.write(b"VKAC1\n")
        for name, dt, arr in tensors:
            nb = name.encode()
            f.write(struct.pack("<I", len(nb)) + nb)
            db = dt.encode()
            f.write(struct.pack("<I", len(db)) + db)
            f.write(struct.pack("<I", arr.ndim))
            for d in arr.shape:
                f.write(struct.pack("<q", d))
            if dt == "bfloat16":
                data = (np.ascontiguousarray(arr, dtype=np.float32).view(np.uint32) >> 16).astype("<u2").tobytes()
            else:
                data = np.ascontiguousarray(arr).tobytes()
            f.write(struct.pack("<Q", len(data)))
            f.write(data)


# ---------------- element-wise ----------------
def elementwise():
    a, b = f32(3, 1, 4), f32(2, 4)
    case("add_bcast_f32", [a, b], a + b)
    x, y = rng.integers(-100, 100, (2, 3), dtype=np.int32), rng.integers(0, 255, (3,), dtype=np.uint8)
    case("add_i32_u8", [x, y], x + y.astype(np.int32))
    x, y = rng.integers(0, 255, (4,), dtype=np.uint8), rng.integers(-128, 127, (4,), dtype=np.int8)
    case("add_u8_i8", [x, y], x.astype(np.int16) + y.astype(np.int16))
    x, s = bf16_round(f32(2, 3)), np.float32(0.3)
    case("mul_bf16_f32scalar", [BF16(x), s], x * s)
    x, y = bf16_round(f32(5)), bf16_round(f32(5))
    case("mul_bf16", [BF16(x), BF16(y)], BF16(x * y))
    h, y = f32(4).astype(np.float16), bf16_round(f32(4))
    case("add_f16_bf16", [h, BF16(y)], h.astype(np.float32) + y)
    a, b = f32(4, 3), f32(3, 4)
    case("sub_transposed", [a, b], a.T - b)
    x, y = rng.integers(-50, 50, (6,), dtype=np.int32), rng.integers(1, 9, (6,), dtype=np.int32)
    case("div_int", [x, y], (x / y).astype(np.float32))
    a = np.array([1, np.nan, 3, -1], np.float32)
    b = np.array([2, 0, np.nan, -2], np.float32)
    case("maximum_nan", [a, b], np.maximum(a, b))
    case("minimum_nan", [a, b], np.minimum(a, b))
    a, b = np.abs(f32(5)) + 0.1, f32(5)
    case("power_f32", [a, b], np.power(a, b))
    x, y = rng.integers(-4, 5, (6,), dtype=np.int32), rng.integers(0, 6, (6,), dtype=np.int32)
    case("power_i32", [x, y], np.power(x, y))
    a, b = f32(2, 3), f32(3)
    case("less_bcast", [a, b], a < b)
    x = rng.integers(0, 3, (4, 4), dtype=np.int32)
    case("equal_i32", [x, x.T], x == x.T)
    c, a, b = rng.random((3, 1)) > 0.5, f32(3, 4), np.float32(7.0)
    case("where_bcast", [c, a, b], np.where(c, a, b).astype(np.float32))
    x = f32(3, 5)
    p = np.abs(x) + 0.05
    case("exp", [x], np.exp(x))
    case("log", [p], np.log(p))
    case("sin", [x], np.sin(x))
    case("cos", [x], np.cos(x))
    case("tanh", [x], np.tanh(x))
    case("sigmoid", [x], (1 / (1 + np.exp(-x.astype(np.float64)))).astype(np.float32))
    case("erf", [x], np.array([math.erf(v) for v in x.ravel()], np.float32).reshape(x.shape))
    case("sqrt", [p], np.sqrt(p))
    case("rsqrt", [p], (1 / np.sqrt(p.astype(np.float64))).astype(np.float32))
    case("square", [x], x * x)
    case("negative", [x], -x)
    i8 = np.array([-128, -3, 0, 5, 127], np.int8)
    case("abs_i8", [i8], np.abs(i8))
    xb = bf16_round(f32(7))
    case("exp_bf16", [BF16(xb)], BF16(np.exp(xb)))
    xh = f32(6).astype(np.float16)
    case("sigmoid_f16", [xh], (1 / (1 + np.exp(-xh.astype(np.float64)))).astype(np.float16))
    ii = rng.integers(0, 100, (5,), dtype=np.int32)
    case("sqrt_i32", [ii], np.sqrt(ii.astype(np.float64)).astype(np.float32))
    z = (f32(4) + 1j * f32(4)).astype(np.complex64)
    case("abs_c64", [z], np.abs(z).astype(np.float32))
    case("mul_c64", [z, z[::-1].copy()], (z * z[::-1]).astype(np.complex64))


def conversions():
    v = np.array([-1e10, -129.7, -1.9, -0.5, 0.5, 1.9, 127.9, 300.0, 1e10, np.nan], np.float32)
    with np.errstate(invalid="ignore"):
        i8 = np.clip(np.trunc(np.nan_to_num(v, nan=0.0)), -128, 127).astype(np.int8)
    case("astype_f32_i8", [v], i8)
    v = f32(9) * 100
    case("astype_f32_bf16", [v], BF16(v))
    h = np.array([1e-7, 6e-8, 3e-5, 65504, 70000, -2.5e-6, 0.1, np.inf, -0.0], np.float32)
    with np.errstate(over="ignore"):
        hh = h.astype(np.float16)
    case("astype_f32_f16", [h], hh)
    case("astype_f16_f32", [hh], hh.astype(np.float32))
    n = np.array([0, 3, -2, 0], np.int32)
    case("astype_i32_bool", [n], n != 0)
    case("astype_bool_f32", [n != 0], (n != 0).astype(np.float32))
    z = np.array([1.5 + 2j, -3 - 1j], np.complex64)
    case("astype_c64_f32", [z], z.real.astype(np.float32))


# ---------------- reductions ----------------
def reductions():
    x = f32(3, 4, 5)
    case("sum_axis1_keep", [x], x.sum(axis=1, keepdims=True))
    i = rng.integers(-1000, 1000, (4, 6), dtype=np.int32)
    case("sum_all_i32", [i], np.array(i.sum(), np.int32))
    bo = rng.random((5, 3)) > 0.4
    case("sum_bool", [bo], bo.sum(axis=0).astype(np.int32))
    t = f32(4, 3, 5)  # used as transpose (2, 0, 1) -> (5, 4, 3)
    case("mean_transposed", [t], np.transpose(t, (2, 0, 1)).mean(axis=(0, 2)))
    case("mean_i32", [i], i.mean(axis=1).astype(np.float32))
    xb = bf16_round(f32(3, 7))
    case("max_bf16", [BF16(xb)], BF16(xb.max(axis=-1)))
    case("min_axis0", [x], x.min(axis=0))
    a = np.array([[1, 5, 5, 2], [7, 1, 9, 9], [0, 0, 0, 0]], np.float32)
    case("argmax_ties", [a], np.argmax(a, axis=1).astype(np.uint32))
    s = f32(4, 9) * 3

    def sm(v, ax):
        e = np.exp(v - v.max(axis=ax, keepdims=True))
        return (e / e.sum(axis=ax, keepdims=True)).astype(np.float32)

    case("softmax_last", [s], sm(s, -1))
    case("softmax_axis0_bf16", [BF16(s)], BF16(sm(bf16_round(s), 0)))
    case("softmax_strided", [s], sm(s.T, -1))  # input transposed in the test


# ---------------- shapes ----------------
def shapes():
    x = f32(2, 3, 4)
    case("reshape_of_transpose", [x], np.transpose(x, (2, 0, 1)).reshape(4, 6))
    case("slice_steps", [x], x[1:, ::-2, 1:4:2])
    case("slice_negative", [x], x[-1:, -3:-1, -1:])
    a, b = f32(2, 3), rng.integers(-5, 5, (2, 2), dtype=np.int32)
    case("concat_mixed", [a, b], np.concatenate([a, b.astype(np.float32)], axis=1))
    c = f32(2, 3)
    case("stack_axis1", [a, c], np.stack([a, c], axis=1))
    case("tile", [a], np.tile(a, (2, 1, 3)))
    case("repeat_axis1", [a], np.repeat(a, 3, axis=1))
    t = f32(5, 3)
    idx = np.array([4, 0, -1, 2], np.int32)
    case("take_axis0", [t, idx], t[idx])
    idx2 = np.array([[0, 2], [1, 1]], np.int64)
    case("take_axis1_2d", [t, idx2], np.take(t, idx2, axis=1))
    case("take_flat", [t, np.array(7, np.uint32)], np.array(t.ravel()[7], np.float32))
    tb = bf16_round(f32(6, 4))
    case("take_bf16", [BF16(tb), np.array([[5, 1]], np.int32)], BF16(tb[[[5, 1]]]))
    v = f32(3, 1)
    case("broadcast_contiguous", [v], np.ascontiguousarray(np.broadcast_to(v, (2, 3, 4))))


# ---------------- linear algebra ----------------
def linalg():
    a, b = f32(2, 3, 4), f32(4, 5)
    case("matmul_batch", [a, b], a @ b)
    a, b = f32(2, 1, 3, 4), f32(5, 4, 6)
    case("matmul_bcast", [a, b], a @ b)
    a, b = f32(4, 3), f32(5, 4)  # both used transposed: a.T @ b.T
    case("matmul_transposed", [a, b], a.T @ b.T)
    v, m = f32(4), f32(4, 3)
    case("matmul_vec", [v, m], v @ m)
    case("matmul_mat_vec", [m.T.copy(), v], m.T @ v)
    x, w = bf16_round(f32(3, 8)), bf16_round(f32(8, 2))
    case("matmul_bf16", [BF16(x), BF16(w)], BF16(x @ w))
    c, a, b = f32(5), f32(3, 4), f32(5, 4)  # addmm(c, a, b.T)
    case("addmm_bias", [c, a, b], (0.5 * c + 2.0 * (a @ b.T)).astype(np.float32))


# ---------------- fused layers ----------------
def rms(x, w, eps):
    x64 = x.astype(np.float64)
    return x64 / np.sqrt((x64 * x64).mean(-1, keepdims=True) + eps) * w


def rope_ref(x, dims, traditional, base, scale, offset):
    x = x.astype(np.float64)
    L = x.shape[-2]
    half = dims // 2
    inv = base ** (-np.arange(half) / half)
    pos = (offset + np.arange(L)) * scale
    th = pos[:, None] * inv[None, :]
    c, s = np.cos(th), np.sin(th)
    out = x.copy()
    if traditional:
        x1, x2 = x[..., 0:dims:2], x[..., 1:dims:2]
        out[..., 0:dims:2] = x1 * c - x2 * s
        out[..., 1:dims:2] = x1 * s + x2 * c
    else:
        x1, x2 = x[..., :half], x[..., half:dims]
        out[..., :half] = x1 * c - x2 * s
        out[..., half:dims] = x1 * s + x2 * c
    return out


def fused():
    x, w = f32(3, 16), f32(16)
    case("rms_norm", [x, w], rms(x, w, 1e-5).astype(np.float32))
    xb = bf16_round(f32(2, 8))
    case("rms_norm_bf16_f32w", [BF16(xb), w[:8].copy()], rms(xb, w[:8], 1e-6).astype(np.float32))
    b = f32(16)
    x64 = x.astype(np.float64)
    mu = x64.mean(-1, keepdims=True)
    var = ((x64 - mu) ** 2).mean(-1, keepdims=True)
    ln = (x64 - mu) / np.sqrt(var + 1e-5)
    case("layer_norm", [x, w, b], (ln * w + b).astype(np.float32))
    case("layer_norm_plain", [x], ln.astype(np.float32))
    q = f32(1, 5, 3, 8)  # [B, L, H, D], transposed to [B, H, L, D] in the test
    qt = np.transpose(q, (0, 2, 1, 3))
    case("rope_halves", [q], rope_ref(qt, 8, False, 10000.0, 1.0, 3).astype(np.float32))
    case("rope_traditional_partial", [q], rope_ref(qt, 6, True, 500.0, 0.5, 0).astype(np.float32))

    def sdpa(q, k, v, scale, mask=None, causal=False):
        B, Hq, L, D = q.shape
        rep = Hq // k.shape[1]
        k = np.repeat(k, rep, axis=1).astype(np.float64)
        v = np.repeat(v, rep, axis=1).astype(np.float64)
        s = q.astype(np.float64) @ np.swapaxes(k, -1, -2) * scale
        if mask is not None:
            s = s + mask
        if causal:
            S = k.shape[2]
            i = np.arange(L)[:, None]
            j = np.arange(S)[None, :]
            s = np.where(j <= i + S - L, s, -np.inf)
        s = s - s.max(-1, keepdims=True)
        p = np.exp(s)
        p /= p.sum(-1, keepdims=True)
        return (p @ v).astype(np.float32)

    q, k, v = f32(1, 4, 3, 8), f32(1, 2, 5, 8), f32(1, 2, 5, 6)
    case("sdpa_gqa", [q, k, v], sdpa(q, k, v, 0.35))
    m = f32(3, 5)
    case("sdpa_mask", [q, k, v, m], sdpa(q, k, v, 0.35, m))
    q, k, v = f32(2, 2, 70, 4), f32(2, 2, 70, 4), f32(2, 2, 70, 4)
    case("sdpa_causal_blocks", [q, k, v], sdpa(q, k, v, 0.5, causal=True))


# ---------------- convolution ----------------
def conv_ref(x, w, stride, pad, dil, groups):
    """x [N, H, W, C], w [O, kH, kW, C/g]."""
    N, H, W, C = x.shape
    O, kH, kW, Cg = w.shape
    oH = (H + 2 * pad[0] - dil[0] * (kH - 1) - 1) // stride[0] + 1
    oW = (W + 2 * pad[1] - dil[1] * (kW - 1) - 1) // stride[1] + 1
    xp = np.zeros((N, H + 2 * pad[0], W + 2 * pad[1], C))
    xp[:, pad[0]:pad[0] + H, pad[1]:pad[1] + W, :] = x
    out = np.zeros((N, oH, oW, O))
    Og = O // groups
    for g in range(groups):
        for i in range(kH):
            for j in range(kW):
                patch = xp[:, i * dil[0]: i * dil[0] + stride[0] * (oH - 1) + 1: stride[0],
                           j * dil[1]: j * dil[1] + stride[1] * (oW - 1) + 1: stride[1], g * Cg:(g + 1) * Cg]
                out[..., g * Og:(g + 1) * Og] += patch @ w[g * Og:(g + 1) * Og, i, j, :].T
    return out.astype(np.float32)


def conv_t_ref(x, w, stride, pad, dil, out_pad, groups):
    N, L, C = x.shape
    O, K, Cg = w.shape
    oL = (L - 1) * stride - 2 * pad + dil * (K - 1) + out_pad + 1
    out = np.zeros((N, oL, O))
    Og = O // groups
    for n in range(N):
        for l in range(L):
            for k in range(K):
                t = l * stride + k * dil - pad
                if 0 <= t < oL:
                    for g in range(groups):
                        out[n, t, g * Og:(g + 1) * Og] += w[g * Og:(g + 1) * Og, k, :] @ x[n, l, g * Cg:(g + 1) * Cg]
    return out.astype(np.float32)


def convolutions():
    x, w = f32(2, 11, 4), f32(6, 3, 4)
    case("conv1d_stride_pad_dil", [x, w], conv_ref(x[:, None], w[:, None], (1, 2), (0, 1), (1, 2), 1)[:, 0])
    w2 = f32(6, 3, 2)
    case("conv1d_groups", [x, w2], conv_ref(x[:, None], w2[:, None], (1, 1), (0, 1), (1, 1), 2)[:, 0])
    wd = f32(4, 5, 1)
    case("conv1d_depthwise", [x, wd], conv_ref(x[:, None], wd[:, None], (1, 1), (0, 2), (1, 1), 4)[:, 0])
    xi, wi = f32(1, 7, 6, 3), f32(5, 3, 2, 3)
    case("conv2d", [xi, wi], conv_ref(xi, wi, (2, 1), (1, 2), (1, 2), 1))
    wg = f32(4, 3, 3, 1)
    xg = f32(1, 5, 5, 2)
    case("conv2d_groups", [xg, wg], conv_ref(xg, wg, (1, 1), (1, 1), (1, 1), 2))
    xt, wt = f32(2, 6, 4), f32(3, 4, 4)
    case("conv_transpose1d", [xt, wt], conv_t_ref(xt, wt, 3, 1, 2, 1, 1))
    wt2 = f32(4, 3, 2)
    case("conv_transpose1d_groups", [xt, wt2], conv_t_ref(xt, wt2, 2, 0, 1, 0, 2))
    xb, wb = bf16_round(f32(1, 6, 2)), bf16_round(f32(2, 3, 2))
    case("conv1d_bf16", [BF16(xb), BF16(wb)], BF16(conv_ref(xb[:, None], wb[:, None], (1, 1), (0, 1), (1, 1), 1)[:, 0]))


def ffts():
    x = f32(3, 16)
    case("rfft_even", [x], np.fft.rfft(x).astype(np.complex64))
    y = f32(2, 9)
    case("rfft_odd", [y], np.fft.rfft(y).astype(np.complex64))
    case("rfft_pad", [y], np.fft.rfft(y, n=12).astype(np.complex64))
    case("rfft_cut_axis0", [x], np.fft.rfft(x, n=2, axis=0).astype(np.complex64))


# ---------------- affine quantization (MLX's format) ----------------
def quantize_ref(w, group, bits):
    """MLX's affine quantization in float32; codes packed little-endian into uint32 words."""
    w = w.astype(np.float32)
    rows, k = w.shape
    g = w.reshape(rows, k // group, group)
    lo, hi = g.min(-1), g.max(-1)
    n_bins = np.float32(2 ** bits - 1)
    neg = np.abs(lo) > np.abs(hi)
    scale = np.maximum((hi - lo) / n_bins, np.float32(1e-7)).astype(np.float32)
    scale = np.where(neg, scale, -scale).astype(np.float32)
    edge = np.where(neg, lo, hi).astype(np.float32)
    q0 = np.rint(edge / scale)
    scale = np.where(q0 != 0, edge / np.where(q0 == 0, 1, q0), scale).astype(np.float32)
    bias = np.where(q0 == 0, 0, edge).astype(np.float32)
    q = np.clip(np.rint((g - bias[..., None]) / scale[..., None]), 0, n_bins).astype(np.uint64).reshape(rows, k)
    return pack(q, bits), scale, bias


def pack(q, bits):
    rows, k = q.shape
    words = np.zeros((rows, k * bits // 32), np.uint64)
    pos = np.arange(k) * bits
    wi, off = pos // 32, (pos % 32).astype(np.uint64)
    for r in range(rows):
        np.bitwise_or.at(words[r], wi, (q[r] << off) & 0xFFFFFFFF)
        spill = off + bits > 32
        np.bitwise_or.at(words[r], wi[spill] + 1, q[r][spill] >> (np.uint64(32) - off[spill]))
    return words.astype(np.uint32)


def dequantize_ref(wq, scale, bias, group, bits):
    rows = wq.shape[0]
    k = wq.shape[1] * 32 // bits
    words = wq.astype(np.uint64)
    pos = np.arange(k) * bits
    wi, off = pos // 32, (pos % 32).astype(np.uint64)
    lo = words[:, wi] >> off
    nxt = np.where(wi + 1 < words.shape[1], wi + 1, wi)
    hi_part = np.where(off + bits > 32, words[:, nxt] << (np.uint64(32) - off), 0)
    q = ((lo | hi_part) & np.uint64(2 ** bits - 1)).astype(np.float64)
    s = np.repeat(scale.astype(np.float64), group, axis=1)
    b = np.repeat(bias.astype(np.float64), group, axis=1)
    return s * q + b


def quantized():
    K, N = 256, 40
    for bits in (2, 3, 4, 5, 6, 8):
        for group in (32, 64, 128):
            name = f"q{bits}g{group}"
            w = f32(N, K)
            wq, sc, bi = quantize_ref(w, group, bits)
            deq = dequantize_ref(wq, sc, bi, group, bits)
            # inputs: packed, scales, biases, x [3, K], x [20, K], x [1, 2, K]
            x3, x20, x12 = f32(3, K), f32(20, K), f32(1, 2, K)
            case(name, [wq, sc, bi, x3, x20, x12, w],
                 [deq.astype(np.float32), (x3 @ deq.T).astype(np.float32), (x20 @ deq.T).astype(np.float32),
                  (x12 @ deq.T).astype(np.float32)])
    # bfloat16 scales and biases promote a float32 input to float32; a bfloat16 input stays.
    w = f32(64, 128)
    wq, sc, bi = quantize_ref(w, 64, 4)
    sc, bi = bf16_round(sc), bf16_round(bi)
    deq = dequantize_ref(wq, sc, bi, 64, 4)
    x = bf16_round(f32(2, 128))
    case("q4_bf16", [wq, BF16(sc), BF16(bi), BF16(x)], BF16(x @ deq.T))
    # Not transposed: w is [K, N] packed along N.
    wt = f32(96, 64)
    wq, sc, bi = quantize_ref(wt, 32, 4)
    deq = dequantize_ref(wq, sc, bi, 32, 4)
    x = f32(5, 96)
    case("q4_not_transposed", [wq, sc, bi, x], (x @ deq).astype(np.float32))


# ---------------- model folders for the weight loader ----------------
def write_safetensors(path, named):
    """named: list of (name, array or BF16); numpy dtypes mapped to safetensors names."""
    import json
    import os
    codes = {"float32": "F32", "float16": "F16", "int32": "I32", "uint32": "U32", "int64": "I64",
             "uint8": "U8", "bool": "BOOL", "bfloat16": "BF16"}
    header, blobs, off = {}, [], 0
    for name, v in named:
        if isinstance(v, BF16):
            data = (np.ascontiguousarray(v.values).view(np.uint32) >> 16).astype("<u2").tobytes()
            dt, shape = "BF16", v.values.shape
        else:
            v = np.asarray(v)
            data = np.ascontiguousarray(v).tobytes()
            dt, shape = codes[v.dtype.name], v.shape
        header[name] = {"dtype": dt, "shape": list(shape), "data_offsets": [off, off + len(data)]}
        blobs.append(data)
        off += len(data)
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h + b"".join(blobs))


def weights(root):
    import json
    import os

    def folder(name):
        d = os.path.join(root, name)
        os.makedirs(d, exist_ok=True)
        return d

    def index(d, value):
        with open(os.path.join(d, "model.safetensors.index.json"), "w") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))

    d = folder("index_and_single")
    write_safetensors(os.path.join(d, "a.safetensors"), [("from_shard", np.arange(3, dtype=np.float32))])
    write_safetensors(os.path.join(d, "sub/b.safetensors"), [("from_sub", np.ones(2, np.int32))])
    write_safetensors(os.path.join(d, "model.safetensors"), [("from_single", np.zeros(1, np.float32))])
    index(d, {"weight_map": {"t1": "a.safetensors", "t2": "a.safetensors", "t3": "a.safetensors",
                             "t4": "a.safetensors", "t5": "a.safetensors", "t6": 7, "t7": None,
                             "t8": "sub/b.safetensors"}})
    index(folder("index_array"), [1, 2])
    index(folder("index_no_map"), {"other": {}})
    index(folder("index_map_not_object"), {"weight_map": ["a.safetensors"]})
    index(folder("index_empty_map"), {"weight_map": {}})
    index(folder("index_bad_json"), "{\"weight_map\": ")
    d = folder("index_escape")
    index(d, {"weight_map": {"t": "../outside.safetensors"}})
    write_safetensors(os.path.join(root, "outside.safetensors"), [("secret", np.ones(1, np.float32))])
    d = folder("index_missing_shard")
    index(d, {"weight_map": {"t": "gone.safetensors"}})

    d = folder("walk")
    write_safetensors(os.path.join(d, "b_text/model.safetensors"), [("shared", np.full(2, 2, np.float32)),
                                                                     ("only_b", np.ones(1, np.float32))])
    write_safetensors(os.path.join(d, "a_vae/weights.SafeTensors"), [("shared", np.full(2, 1, np.float32))])
    write_safetensors(os.path.join(d, "c.safetensors.bak"), [("bak", np.ones(1, np.float32))])
    write_safetensors(os.path.join(d, ".safetensors"), [("dotfile", np.ones(1, np.float32))])
    folder("empty")

    d = folder("aliases")
    write_safetensors(os.path.join(d, "model.safetensors"), [
        ("t5_blocks.3.layer.0.attention.SelfAttention.q.weight", np.ones(1, np.float32)),
        ("decoder.conv_in.conv2d.weight", np.full(1, 2, np.float32)),
        ("time_text_embed.guidance_embedder.linear_2.bias", np.full(1, 3, np.float32)),
        ("final_layer_norm.bias", np.full(1, 4, np.float32)),
        ("text_model.x", np.full(1, 5, np.float32)),
        ("text_encoders.clip.transformer.text_model.x", np.full(1, 6, np.float32)),
    ])

    # Layers: dense with bias, quantized with bias, scales without biases, embeddings, experts.
    d = folder("layers")
    K, N, V = 64, 24, 10
    wd, bd = f32(N, K), f32(N)
    wq_f = f32(N, K)
    wq, sq, bq = quantize_ref(wq_f, 32, 4)
    qb = f32(N)
    deq = dequantize_ref(wq, sq, bq, 32, 4)
    emb = f32(V, K)
    eq, es, eb = quantize_ref(emb, 32, 4)
    edeq = dequantize_ref(eq, es, eb, 32, 4)
    experts = f32(3, N, K)
    xs = [quantize_ref(experts[e], 32, 4) for e in range(3)]
    xw = np.stack([x[0] for x in xs])
    xsc = np.stack([x[1] for x in xs])
    xbi = np.stack([x[2] for x in xs])
    x_deq = dequantize_ref(xs[2][0], xs[2][1], xs[2][2], 32, 4)
    bf = bf16_round(f32(N, K))
    write_safetensors(os.path.join(d, "model.safetensors"), [
        ("dense.weight", wd), ("dense.bias", bd),
        ("q.weight", wq), ("q.scales", sq), ("q.biases", bq), ("q.bias", qb),
        ("half.weight", wd), ("half.scales", sq),
        ("bf.weight", BF16(bf)),
        ("emb.weight", eq), ("emb.scales", es), ("emb.biases", eb),
        ("demb.weight", emb),
        ("experts.weight", xw), ("experts.scales", xsc), ("experts.biases", xbi),
    ])
    x = f32(2, 3, 5, K)
    ids = np.array([[3, 0, 9], [1, 1, 2]], np.int32)
    tok = f32(4, K)
    global tensors
    tensors = []
    put("x", x)
    put("dense", (x @ wd.T + bd).astype(np.float32))
    put("q", (x @ deq.T + qb).astype(np.float32))
    put("bf", (x @ bf.T).astype(np.float32))
    put("ids", ids)
    put("emb", edeq[ids].astype(np.float32))
    put("demb", emb[ids])
    put("tok", tok)
    put("expert2", (tok @ x_deq.T).astype(np.float32))
    write(os.path.join(d, "expected.bin"))


def main():
    if sys.argv[1] == "--weights":
        weights(sys.argv[2])
        return
    quantized()
    elementwise()
    conversions()
    reductions()
    shapes()
    linalg()
    fused()
    convolutions()
    ffts()
    write(sys.argv[1])


if __name__ == "__main__":
    main()
