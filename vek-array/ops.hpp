// The operations model code calls, as free functions over arrays (MLX's names and meanings).
// Every operation computes its result at once on the CPU and returns a new array; an invalid
// argument, or an input that carries an error, gives an array carrying the error (see
// array.hpp). Results are row-major unless the operation is a view (reshape of a contiguous
// array, transpose, slice, squeeze, expand_dims, broadcast_to). Operations that combine arrays
// promote their dtypes with promote_types. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vek-array/array.hpp"

namespace vek::array {

// ---- creation ----
Array zeros(const Shape& shape, Dtype dtype = Dtype::float32);
Array ones(const Shape& shape, Dtype dtype = Dtype::float32);
// `value` (any one-element array) converted to dtype and repeated.
Array full(const Shape& shape, const Array& value, Dtype dtype);
Array full(const Shape& shape, float value, Dtype dtype = Dtype::float32);
// start, start + step, ... below stop.
Array arange(double start, double stop, double step = 1.0, Dtype dtype = Dtype::float32);

// ---- dtype ----
Array astype(const Array& a, Dtype dtype);
// The elements in row-major order as float32 values: astype and to_vector in one pass, which
// the pool shares for a large contiguous floating array (a vocabulary's logits).
Result<std::vector<float>> float_values(const Array& a);

// ---- views and layout ----
// One dimension may be -1. A view when the strides allow it, otherwise a copy.
Array reshape(const Array& a, Shape shape);
Array flatten(const Array& a);
// Reversed axes, or the given permutation.
Array transpose(const Array& a);
Array transpose(const Array& a, const std::vector<int64_t>& axes);
Array swapaxes(const Array& a, int64_t axis1, int64_t axis2);
Array expand_dims(const Array& a, int64_t axis);
Array squeeze(const Array& a);  // every axis of length 1
Array squeeze(const Array& a, int64_t axis);
Array broadcast_to(const Array& a, const Shape& shape);
// Per axis start, stop and step (steps default to 1). Negative starts and stops count from
// the end; both are clamped to the axis, as in Python slicing.
Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& steps = {});
// The same on one axis.
Array slice_axis(const Array& a, int64_t axis, int64_t start, int64_t stop, int64_t step = 1);
// A row-major copy, or `a` itself when it already is row-major.
Array contiguous(const Array& a);
// Writes `src` into `dst` at `start` (an index per axis), in place: every array sharing dst's
// buffer sees the new values, so it is meant for buffers the caller allocated and whose written
// region no other array reads yet (a cache's spare room). The dtypes must match and src must
// fit; otherwise nothing is written and the error is returned.
std::optional<Error> write_slice(Array& dst, const Array& src, const Shape& start);
// A view of a's elements in row-major order (copied first when a is not row-major) through
// `shape` and element `strides` from element `offset`; overlapping windows are allowed, a view
// reaching outside the elements is an error.
Array as_strided(const Array& a, Shape shape, Strides strides, int64_t offset = 0);

// ---- joining, splitting, repeating ----
Array concatenate(const std::vector<Array>& arrays, int64_t axis = 0);
Array stack(const std::vector<Array>& arrays, int64_t axis = 0);
// `num` equal parts along axis, or cut at the given indices.
std::vector<Array> split(const Array& a, int64_t num, int64_t axis = 0);
std::vector<Array> split(const Array& a, const std::vector<int64_t>& indices, int64_t axis = 0);
Array tile(const Array& a, const std::vector<int64_t>& reps);
// Each element `repeats` times in a row along axis.
Array repeat(const Array& a, int64_t repeats, int64_t axis);

// ---- indexing ----
// Elements of `a` along axis at the integer `indices`: the result's shape is a's with the
// axis replaced by the indices' shape. Negative indices count from the end; an index outside
// [-n, n) is an error, never a read outside the table. Without an axis, `a` is flattened.
Array take(const Array& a, const Array& indices, int64_t axis);
Array take(const Array& a, const Array& indices);
Array where(const Array& condition, const Array& x, const Array& y);

// ---- element-wise ----
Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
// Integer operands give float32.
Array divide(const Array& a, const Array& b);
// A NaN operand gives NaN.
Array maximum(const Array& a, const Array& b);
Array minimum(const Array& a, const Array& b);
Array power(const Array& a, const Array& b);
Array equal(const Array& a, const Array& b);
Array not_equal(const Array& a, const Array& b);
Array less(const Array& a, const Array& b);
Array less_equal(const Array& a, const Array& b);
Array greater(const Array& a, const Array& b);
Array greater_equal(const Array& a, const Array& b);
Array clip(const Array& a, const std::optional<Array>& lo, const std::optional<Array>& hi);

Array negative(const Array& a);
Array abs(const Array& a);  // complex64 gives float32 magnitudes
Array square(const Array& a);
// The rest give at least float32 for integer inputs.
Array exp(const Array& a);
Array log(const Array& a);
Array sin(const Array& a);
Array cos(const Array& a);
Array tanh(const Array& a);
Array sigmoid(const Array& a);
Array erf(const Array& a);
Array sqrt(const Array& a);
Array rsqrt(const Array& a);
Array reciprocal(const Array& a);
Array real(const Array& a);
Array imag(const Array& a);

// Activations in one pass (MLX compiles these from the element-wise forms): silu x·sigmoid(x);
// gelu (erf(x / 1.4142135) + 1) · x / 2; gelu_approx 0.5x · (1 + tanh(sqrt(0.63661975) ·
// (x + 0.044715·x³))). Each value is computed in float32 in that order, so the result equals
// the element-wise form up to the rounding of the vectorised exp. A namespace of their own, so
// argument-dependent lookup never meets them in model code that has helpers of these names.
namespace activations {
Array silu(const Array& a);
Array gelu(const Array& a);
Array gelu_approx(const Array& a);
}  // namespace activations

inline Array operator+(const Array& a, const Array& b) { return add(a, b); }
inline Array operator-(const Array& a, const Array& b) { return subtract(a, b); }
inline Array operator*(const Array& a, const Array& b) { return multiply(a, b); }
inline Array operator/(const Array& a, const Array& b) { return divide(a, b); }
inline Array operator-(const Array& a) { return negative(a); }

// ---- reductions (an empty axis list reduces over every axis) ----
Array sum(const Array& a, const std::vector<int64_t>& axes = {}, bool keepdims = false);
Array mean(const Array& a, const std::vector<int64_t>& axes = {}, bool keepdims = false);
Array max(const Array& a, const std::vector<int64_t>& axes = {}, bool keepdims = false);
Array min(const Array& a, const std::vector<int64_t>& axes = {}, bool keepdims = false);
Array argmax(const Array& a, int64_t axis, bool keepdims = false);  // uint32; first index wins ties
// Over the given axes (default the last). `precise` accumulates half inputs in float32 (they
// always are here); kept for MLX's signature.
Array softmax(const Array& a, const std::vector<int64_t>& axes = {-1}, bool precise = false);

// ---- linear algebra ----
// Matrix product with numpy's rules (1-D operands, broadcast batch axes), on OpenBLAS.
Array matmul(const Array& a, const Array& b);
// alpha * (a @ b) + beta * c, c broadcast to the product's shape.
Array addmm(const Array& c, const Array& a, const Array& b, float alpha = 1.0f, float beta = 1.0f);

// ---- affine group quantization (MLX's format) ----
// w ≈ scale * q + bias per group of `group_size` consecutive elements of the last axis; the
// codes q (0 ... 2^bits - 1) are packed little-endian into uint32 words, element i of a row at
// bit i * bits of the row's bit stream. bits 2, 3, 4, 5, 6, 8; group sizes 32, 64, 128.
struct Quantized {
  Array weight;  // uint32 [..., k * bits / 32]
  Array scales;  // [..., k / group_size], w's dtype
  Array biases;  // same
};
Quantized quantize(const Array& w, int group_size = 64, int bits = 4);
Array dequantize(const Array& w, const Array& scales, const Array& biases, int group_size = 64, int bits = 4);
// How a quantized product with more rows of x than the few-row kernels take multiplies x: in
// float32, or rounded to int8 per group as the few-row kernels always do, which is several
// times faster where the level has an integer kernel for the codes (a language model's prefill
// wants it; models whose activations have large outliers lose precision to it).
enum class QuantizedInput : uint8_t { float32, int8 };
// x @ dequantize(w)^T (transpose) or x @ dequantize(w), on the packed codes: the full weight
// matrix is never materialised. The result's dtype promotes x, scales and biases.
Array quantized_matmul(const Array& x, const Array& w, const Array& scales, const Array& biases,
                       bool transpose = true, int group_size = 64, int bits = 4,
                       QuantizedInput input = QuantizedInput::float32);
// quantized_matmul(x, w.weight, w.scales, w.biases, true, group_size, bits, input) for each of
// `ws`, with x read once: the products of matrices whose scales share a dtype run as one job.
std::vector<Array> quantized_matmuls(const Array& x, std::span<const Quantized> ws, int group_size = 64, int bits = 4,
                                     QuantizedInput input = QuantizedInput::float32);

// ---- fused layers (MLX's fast namespace) ----
// x * rsqrt(mean(x^2, -1) + eps) * weight over the last axis; statistics in float32.
Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps);
Array layer_norm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias, float eps);
// {a + b, rms_norm(a + b, weight, eps)} in one pass over the rows: a residual stream and the
// normalised input of the next block.
std::pair<Array, Array> add_rms_norm(const Array& a, const Array& b, const std::optional<Array>& weight, float eps);
// Rotary embedding of the first `dims` features of x [..., L, D], positions offset + l
// scaled by `scale`; traditional pairs adjacent features, otherwise the two halves.
Array rope(const Array& x, int dims, bool traditional, float base, float scale, int64_t offset);
// softmax(q k^T * scale + mask) v for q [B, Hq, L, D], k and v [B, Hkv, S, D] (Hq a multiple
// of Hkv: grouped heads). `mask` is additive (float) or a keep-mask (bool), broadcast to
// [B, Hq, L, S]; `causal` lets query i see keys up to i + S - L. Computed in blocks of query
// rows, so memory stays bounded on long prompts.
Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const std::optional<Array>& mask = std::nullopt, bool causal = false);
// Attention for a few new query positions against a long key-value cache, read once: the same
// as scaled_dot_product_attention for q [B, Hq, L, D], keys [B, Hkv, S, D], values
// [B, Hkv, S, Dv]. The r = Hq / Hkv query heads of a group and their L rows are computed
// together, so each key and value row is read once per group. Keys and values may be views
// with any batch, head and position strides (a cache with spare room) as long as their last
// axis is contiguous; they are read in place, in float32, bfloat16 or float16. With
// `causal_offset` a, query row i sees keys 0 ... a + i only. Positions are cut into fixed
// blocks, so results do not depend on the thread count. Meant for small L (decode steps,
// short chunks): the per-task scores grow with r * L.
Array decode_attention(const Array& q, const Array& keys, const Array& values, float scale,
                       std::optional<int64_t> causal_offset = std::nullopt);

// ---- convolution (channels last, MLX's layouts) ----
// x [N, L, C_in], w [C_out, K, C_in / groups] -> [N, L_out, C_out].
Array conv1d(const Array& x, const Array& w, int stride = 1, int padding = 0, int dilation = 1, int groups = 1);
// x [N, H, W, C_in], w [C_out, kH, kW, C_in / groups] -> [N, H_out, W_out, C_out].
Array conv2d(const Array& x, const Array& w, std::pair<int, int> stride = {1, 1},
             std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1}, int groups = 1);
// The adjoint of conv1d: x [N, L, C_in], w [C_out, K, C_in / groups] -> [N, L_out, C_out] with
// L_out = (L - 1) * stride - 2 * padding + dilation * (K - 1) + output_padding + 1.
Array conv_transpose1d(const Array& x, const Array& w, int stride = 1, int padding = 0, int dilation = 1,
                       int output_padding = 0, int groups = 1);

// ---- FFT ----
// Real FFT of length n (the axis length when n is 0; shorter input is zero-padded, longer
// cut) along axis: complex64 with n / 2 + 1 bins.
Array rfft(const Array& a, int64_t n = 0, int64_t axis = -1);

// ---- random (counter-based: a key and a position decide each value) ----
namespace random {
// A uint32 [2] key from a seed.
Array key(uint64_t seed);
// `num` new keys [num, 2] from a key.
Array split(const Array& key, int64_t num = 2);
// Seeds the calling thread's key sequence, which draws without an explicit key use.
void seed(uint64_t seed);
// Uniform in [low, high).
Array uniform(const Shape& shape, float low = 0.0f, float high = 1.0f, Dtype dtype = Dtype::float32,
              const std::optional<Array>& key = std::nullopt);
Array normal(const Shape& shape, Dtype dtype = Dtype::float32, float loc = 0.0f, float scale = 1.0f,
             const std::optional<Array>& key = std::nullopt);
}  // namespace random

}  // namespace vek::array
