// Loading and running the shared linear, embedding and expert layers.
#include "vek-array/linear.hpp"

#include <chrono>
#include <cstdlib>

#include "vek-array/cpu/detail/kernels.hpp"
#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/detail/ops_util.hpp"
#include "vek-array/ops.hpp"
#include "vek-base/log.hpp"
#include "vek-base/utf8.hpp"

namespace vek::array {
namespace {

// Log target of the timing lines that qlinear_forward writes while profiling() holds.
constexpr std::string_view kTarget = "vek_inference::backend::mlx";

// The environment is read on each call, and the variable's presence as valid UTF-8 is all that
// counts, so a value of 0 turns timing on just as 1 does.
bool profiling() {
  const char* v = std::getenv("VEK_QLINEAR_PROFILE");
  return v != nullptr && utf8::is_valid(v);
}

// A shape of 2 by 3 gives "[2, 3]", and a shape with no axes gives "[]".
std::string shape_list(const Shape& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

// Whole milliseconds, rounded towards zero: 1.9 ms is logged as 1.
int64_t ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// A dense bias goes into the product itself through addmm, while the quantized product leaves
// l.bias out. Callers therefore pass the result through with_bias wherever the layer may be
// quantized.
Array product(const QLinear& l, const Array& x) {
  if (l.quantized) return quantized_matmul(x, l.weight, *l.scales, *l.biases, true, l.group_size, l.bits, l.input);
  if (l.bias) return addmm(*l.bias, x, transpose(l.weight));
  return matmul(x, transpose(l.weight));
}

// Adds the bias for quantized layers alone. For a dense layer product has already added it, and a
// second add here would count it twice.
Array with_bias(const QLinear& l, Array y) {
  if (l.quantized && l.bias) return add(y, *l.bias);
  return y;
}

}  // namespace

// A missing weight is the one thing that fails the load; the bias is optional. Note the two
// similar names: `.bias` is added to the layer's output, while `.biases` belongs with `.scales` to
// the quantized form of the weight.
Result<QLinear> QLinear::load(const WeightMap& weights, const std::string& prefix,
                              const std::optional<QuantConfig>& quant) {
  auto w = find_weight(weights, prefix + ".weight");
  if (!w) return fail("missing {}.weight", prefix);
  QLinear l;
  l.weight = *w;
  l.bias = find_weight(weights, prefix + ".bias");
  auto s = find_weight(weights, prefix + ".scales");
  auto b = find_weight(weights, prefix + ".biases");
  // All three must be there. With a config but no scales or no biases, the layer stays dense and
  // its weight is used as it was stored, so code that sees `quantized` set may dereference both
  // optionals.
  if (quant && s && b) {
    l.quantized = true;
    l.scales = s;
    l.biases = b;
    l.group_size = quant->group_size;
    l.bits = quant->bits;
  }
  return l;
}

// Names come without the prefix the layer was loaded under. Scales and biases are listed only for
// a quantized layer, where load has set both.
std::vector<std::pair<std::string, Array>> QLinear::parameters() const {
  std::vector<std::pair<std::string, Array>> out{{"weight", weight}};
  if (bias) out.emplace_back("bias", *bias);
  if (quantized) {
    out.emplace_back("scales", *scales);
    out.emplace_back("biases", *biases);
  }
  return out;
}

// The same rule as QLinear::load decides between quantized and dense; no output bias is looked up.
Result<QEmbedding> QEmbedding::load(const WeightMap& weights, const std::string& prefix,
                                    const std::optional<QuantConfig>& quant) {
  auto w = find_weight(weights, prefix + ".weight");
  if (!w) return fail("missing {}.weight", prefix);
  QEmbedding e;
  e.weight = *w;
  auto s = find_weight(weights, prefix + ".scales");
  auto b = find_weight(weights, prefix + ".biases");
  if (quant && s && b) {
    e.quantized = true;
    e.scales = s;
    e.biases = b;
    e.group_size = quant->group_size;
    e.bits = quant->bits;
  }
  return e;
}

// An input of more than two axes is run as one matrix of rows and the leading axes are put back
// afterwards. For a layer from 64 to 128 values, [2, 5, 64] becomes [10, 64], the product is [10,
// 128], and the result is [2, 5, 128]. A failed x is handed back unchanged.
Array qlinear_forward(const QLinear& l, const Array& x) {
  if (!x.ok()) return x;
  const bool prof = profiling();
  const char* kind = l.quantized ? "q" : "dense";
  // Arrays are computed eagerly, so "evaluating" x or a result is a check of its state.
  const auto start = std::chrono::steady_clock::now();
  if (x.ndim() <= 2) {
    Array y = with_bias(l, product(l, x));
    if (prof && y.ok()) {
      log::write(log::Level::info, kTarget,
                 {{"in_shape", shape_list(x.shape())}, {"kind", kind}, {"elapsed_ms", std::to_string(ms_since(start))}},
                 "qlinear forward (2D)");
    }
    return y;
  }
  Shape lead(x.shape().begin(), x.shape().end() - 1);
  Array flat = reshape(x, {-1, x.shape().back()});
  const int64_t pre_ms = ms_since(start);
  Array y;
  if (l.quantized) {
    // A timer of its own for the quantized product, stopped before the bias is added; the
    // matmul_only_ms figure further down includes the bias.
    const auto q0 = std::chrono::steady_clock::now();
    y = product(l, flat);
    if (prof) {
      log::write(log::Level::info, kTarget, {{"raw_qmatmul_ms", std::to_string(ms_since(q0))}},
                 "raw quantized_matmul only");
    }
    y = with_bias(l, y);
  } else {
    y = product(l, flat);
  }
  // Counted from `start`, so the log subtracts pre_ms to get the share of the product.
  const int64_t product_ms = ms_since(start);
  // A failed product has no width to append to the leading axes, so it skips the reshape and its
  // own error reaches the caller.
  if (y.ok()) {
    lead.push_back(y.shape().back());
    y = reshape(y, lead);
  }
  if (prof && y.ok()) {
    log::write(log::Level::info, kTarget,
               {{"in_shape", shape_list(x.shape())},
                {"kind", kind},
                {"pre_matmul_ms", std::to_string(pre_ms)},
                {"matmul_only_ms", std::to_string(product_ms - pre_ms)},
                {"total_ms", std::to_string(ms_since(start))}},
               "qlinear forward (3D)");
  }
  return y;
}

// Runs several layers over one input, with those of matching quantization in a single pass.
// Results come back in the order of `layers`, and each carries its own error if it failed.
std::vector<Array> qlinear_forward_all(std::span<const QLinear* const> layers, const Array& x) {
  std::vector<Array> out(layers.size());
  // Without a last axis, or with a failed input, there is nothing to flatten into rows, so each
  // layer reports on the input by itself.
  if (!x.ok() || x.ndim() < 1) {
    for (size_t i = 0; i < layers.size(); ++i) out[i] = qlinear_forward(*layers[i], x);
    return out;
  }
  // The layers that can share the pass: quantized like the first quantized one.
  const QLinear* lead = nullptr;
  std::vector<size_t> shared;
  std::vector<Quantized> ws;
  shared.reserve(layers.size());
  ws.reserve(layers.size());  // growing would copy every array of the weights taken so far
  for (size_t i = 0; i < layers.size(); ++i) {
    const QLinear& l = *layers[i];
    if (!l.quantized) continue;
    if (!lead) lead = &l;
    // The shared pass takes one group size, bit width and input mode for all its weights. A
    // quantized layer that differs from the first one is left for the loop at the end.
    if (l.group_size != lead->group_size || l.bits != lead->bits || l.input != lead->input) continue;
    shared.push_back(i);
    ws.push_back(Quantized{l.weight, *l.scales, *l.biases});
  }
  // A single layer has nobody to share with. The other branch then empties `shared`, as otherwise
  // the last loop would skip that layer and leave its slot unfilled.
  if (shared.size() >= 2) {
    Shape lead_shape(x.shape().begin(), x.shape().end() - 1);
    std::vector<Array> ys = quantized_matmuls(reshape(x, {-1, x.shape().back()}), ws, lead->group_size, lead->bits, lead->input);
    for (size_t j = 0; j < shared.size(); ++j) {
      Array y = with_bias(*layers[shared[j]], ys[j]);
      if (y.ok()) {
        Shape s = lead_shape;
        s.push_back(y.shape().back());
        y = reshape(y, s);
      }
      out[shared[j]] = std::move(y);
    }
  } else {
    shared.clear();
  }
  // `shared` was filled in rising order, so one cursor is enough to tell which slots are done.
  // With layers 0 and 2 shared out of three, i = 0 and i = 2 advance j and i = 1 is computed here.
  for (size_t i = 0, j = 0; i < layers.size(); ++i) {
    if (j < shared.size() && shared[j] == i) {
      ++j;
    } else {
      out[i] = qlinear_forward(*layers[i], x);
    }
  }
  return out;
}

// For a quantized table the same ids pick rows, scales and biases, so just the looked-up rows are
// dequantized and not the whole table. Ids [2, 5] over a width of 64 are flattened to 10,
// dequantized to [10, 64] and returned as [2, 5, 64].
Array embedding_forward(const QEmbedding& t, const Array& ids) {
  if (!t.quantized) return take(t.weight, ids, 0);
  if (!ids.ok()) return ids;
  Array flat = flatten(ids);
  Array rows = take(t.weight, flat, 0);
  Array s = take(*t.scales, flat, 0);
  Array b = take(*t.biases, flat, 0);
  Array d = dequantize(rows, s, b, t.group_size, t.bits);
  if (!d.ok()) return d;
  Shape out = ids.shape();
  out.push_back(d.shape().back());
  return reshape(d, out);
}

// Multiplies by one expert's matrix out of a stack whose first axis counts the experts.
Array expert_qmatmul(const SwitchLinear& st, const Array& x, int64_t e) {
  if (!st.weight.ok()) return st.weight;
  if (st.weight.ndim() != 3 || e < 0 || e >= st.weight.shape()[0]) {
    // The message reads the stack's size only when there is a first axis, since a weight without
    // axes also ends up here.
    return Array::failed(Error(fmt::format("[expert_qmatmul] expert {} is outside the stack of {}", e,
                                           st.weight.ndim() ? st.weight.shape()[0] : 0),
                               ErrorKind::value));
  }
  // Slicing e to e + 1 keeps an axis of length one, which squeeze drops to leave the two-axis
  // matrix. Weight, scales and biases must be cut at the same e, as they describe one matrix
  // together.
  auto cut = [&](const Array& a) { return squeeze(slice_axis(a, 0, e, e + 1), 0); };
  return quantized_matmul(x, cut(st.weight), cut(st.scales), cut(st.biases), true, st.group_size, st.bits);
}

// The group keeps pointers to the layers, not copies, so the layers must outlive it. matrices_[i]
// always belongs to layers[i]: a single layer that is not quantized or has no packed view clears
// the whole list instead of leaving a gap.
ProductGroup::ProductGroup(std::span<const QLinear* const> layers, int64_t row_parts)
    : layers_(layers.begin(), layers.end()) {
  for (const QLinear* l : layers) {
    std::optional<cpu::QMatrix> view;
    if (l->quantized && l->scales && l->biases) view = detail::packed_matrix(l->weight, *l->scales, *l->biases, l->group_size, l->bits);
    if (!view) {
      matrices_.clear();
      return;
    }
    view->row_parts = row_parts;
    matrices_.push_back(*view);
  }
  if (matrices_.empty()) return;
  const cpu::QMatrix& lead = matrices_[0];
  input_ = layers[0]->input;
  one_job_ = true;
  // One kernel job reads one input in one mode, so every matrix has to agree with the first on
  // input width, group size, bits and scale dtype. A bias rules the job out because few_rows and
  // forward_gated add none.
  for (size_t i = 0; i < layers.size(); ++i) {
    const cpu::QMatrix& w = matrices_[i];
    one_job_ = one_job_ && !layers[i]->bias && layers[i]->input == input_ && w.k == lead.k && w.group == lead.group &&
               w.bits == lead.bits && w.sdtype == lead.sdtype;
  }
}

// Gives the number of rows when the single kernel job can take x, and 0 when it cannot, which
// callers read as "use the operations". All leading axes count as rows: [2, 3, 64] over an input
// width of 64 holds 384 values, thus 6 rows. one_job_ is tested first because matrices_[0] exists
// only when it was set.
int64_t ProductGroup::few_rows_of(const Array& x) const {
  if (!one_job_ || !x.ok() || x.ndim() < 1 || x.shape().back() != matrices_[0].k || !x.is_row_contiguous() ||
      (x.dtype() != Dtype::float32 && x.dtype() != Dtype::bfloat16 && x.dtype() != Dtype::float16))
    return 0;
  const int64_t rows = x.size() / matrices_[0].k;
  return rows >= 1 && rows <= cpu::kQmvMaxRows ? rows : 0;
}

std::vector<Array> ProductGroup::forward(const Array& x) const {
  if (const int64_t rows = few_rows_of(x)) return few_rows(x, rows);
  return qlinear_forward_all(layers_, x);
}

namespace {

// The float32 values of a few-row product job, in this thread's scratch.
float* product_scratch(int64_t values) {
  // Each call on a thread returns the same buffer, and growing it may move it. A caller therefore
  // asks once for everything its job needs and must be done with the values before the next job on
  // that thread. Old contents are not cleared.
  thread_local std::vector<float> scratch;
  if (scratch.size() < static_cast<size_t>(values)) scratch.resize(static_cast<size_t>(values));
  return scratch.data();
}

}  // namespace

// A float32 input is used where it lies; other dtypes are converted into a buffer separate from
// product_scratch, since a product reads the one while it writes the other. Null means the
// conversion is not available.
const float* ProductGroup::float_input(const Array& x, int64_t rows) const {
  if (x.dtype() == Dtype::float32) return static_cast<const float*>(x.raw());
  // Only grown: the widths of a step's products alternate, and a resize back up would clear
  // the difference every time.
  thread_local std::vector<float> input;
  const int64_t n = rows * matrices_[0].k;
  if (input.size() < static_cast<size_t>(n)) input.resize(static_cast<size_t>(n));
  return cpu::kernels().convert(x.raw(), x.dtype(), input.data(), Dtype::float32, n) ? input.data() : nullptr;
}

namespace {

Error group_error(std::string text) { return Error("[product_group] " + std::move(text), ErrorKind::value); }

// Result y [B, L, width] finished as `s` says, by the operations.
Array heads_by_operations(const Array& y, const HeadSteps& s) {
  if (!y.ok()) return y;
  const int64_t width = y.shape().back();
  // The sign test comes first so that a head_dim of 0 is never used as a divisor.
  if (s.head_dim <= 0 || width % s.head_dim != 0) {
    return Array::failed(group_error(fmt::format("{} values do not split into heads of {}", width, s.head_dim)));
  }
  // [B, L, width] becomes [B, heads, L, head_dim]: a width of 64 with a head_dim of 16 gives 4
  // heads. The norm, the rotation and the cache's views all work on this layout.
  Array h = transpose(reshape(y, {y.dim(0), y.dim(1), width / s.head_dim, s.head_dim}), {0, 2, 1, 3});
  if (s.normalise) h = rms_norm(h, s.norm_weight ? std::optional<Array>(*s.norm_weight) : std::nullopt, s.eps);
  if (s.rope_dims > 0) h = rope(h, s.rope_dims, s.traditional, s.base, s.scale, s.offset);
  // The write happens before the heads are joined again, as `into` is laid out [B, heads, L,
  // head_dim]. It takes the values after norm and rotation, which is what the cache holds.
  if (s.into != nullptr) {
    if (auto e = write_slice(*s.into, h, {0, 0, 0, 0})) return Array::failed(*e);
  }
  return reshape(transpose(h, {0, 2, 1, 3}), y.shape());
}

// The kernel threads' form of one result's steps, with what it reads.
struct KernelHeads {
  // norm_weight in here points into `weight`, and cos and sin may point into `fresh` or into that
  // of another result in the same job. Once kernel_heads has filled it, the struct must stay where
  // it is until the product is done.
  cpu::QHeadSteps steps;
  std::vector<float> weight;
  detail::RopeTable fresh;
};

// Steps the kernel threads take as the operations do: the operations keep the result's dtype,
// and their checks pass.
bool kernels_can_finish(const HeadSteps& s, const Array& x, int64_t rows, Dtype t) {
  // `rows` is the matrix's output width here, not a count of positions.
  if (s.head_dim <= 0 || s.head_dim > cpu::QHeadSteps::kMaxWidth || rows % s.head_dim != 0) return false;
  if (s.rope_dims < 0 || s.rope_dims % 2 != 0 || s.rope_dims > s.head_dim) return false;
  // The kernel threads write raw values straight into this view, so its dtype must equal the
  // result's and each head's values must lie next to each other. The other three strides are free,
  // and with a head_dim of 1 the last stride does not matter.
  if (const Array* to = s.into) {
    if (!to->ok() || to->dtype() != t || to->shape() != Shape{x.dim(0), rows / s.head_dim, x.dim(1), s.head_dim} ||
        (s.head_dim > 1 && to->strides()[3] != 1))
      return false;
  }
  // A weight that would widen the result is refused: bfloat16 values with a float32 weight become
  // float32 under the operations, while the kernels would still write bfloat16.
  const Array* w = s.normalise ? s.norm_weight : nullptr;
  return w == nullptr || (w->ok() && w->ndim() == 1 && w->dim(0) == s.head_dim && w->is_row_contiguous() &&
                          promote_types(t, w->dtype()) == t);
}

// `s` for rows of an input of L positions, or false where the weight cannot be read. The
// first result rotated sets `table`; later ones of the same positions and frequencies share it.
bool kernel_heads(const HeadSteps& s, Dtype t, int64_t L, const detail::RopeTable*& table, KernelHeads& k) {
  // The null pointers are for the norm weight and for the cosines and sines; they are filled in
  // below where the steps ask for them.
  k.steps = {s.head_dim, t, s.normalise, nullptr, s.eps, s.rope_dims / 2, s.traditional, nullptr, nullptr, L};
  if (s.into != nullptr) {
    k.steps.into = s.into->mutable_raw();
    k.steps.into_b = s.into->strides()[0], k.steps.into_h = s.into->strides()[1], k.steps.into_l = s.into->strides()[2];
  }
  if (s.normalise && s.norm_weight != nullptr) {
    const Array& w = *s.norm_weight;
    k.weight.resize(static_cast<size_t>(s.head_dim));
    if (w.dtype() == Dtype::float32) {
      std::copy_n(static_cast<const float*>(w.raw()), s.head_dim, k.weight.data());
    } else if (!cpu::kernels().convert(w.raw(), w.dtype(), k.weight.data(), Dtype::float32, s.head_dim)) {
      return false;
    }
    k.steps.norm_weight = k.weight.data();
  }
  if (s.rope_dims == 0) return true;
  const int64_t half = s.rope_dims / 2;
  const detail::RopeTable* mine = nullptr;
  // Queries and keys of a step usually rotate by the same angles, so the table is computed once.
  // Sharing needs all five values to match; a result that differs in any of them, such as the
  // offset, gets a table of its own.
  if (table == nullptr) {
    mine = table = &detail::rope_table(L, half, s.base, s.scale, s.offset, k.fresh);
  } else if (table->L == L && table->half == half && table->offset == s.offset && table->base == s.base &&
             table->scale == s.scale) {
    mine = table;
  } else {
    // Not through this thread's kept table, which the first result's steps read.
    detail::fill_rope_table(k.fresh, L, half, s.base, s.scale, s.offset);
    mine = &k.fresh;
  }
  k.steps.cos = mine->cos.data();
  k.steps.sin = mine->sin.data();
  return true;
}

}  // namespace

// With a single block a key-value group's attention is finished in one go, without partial results
// to add up, which is why GroupAttention can leave part_ empty.
bool attention_fits_product(int64_t positions) { return cpu::decode_blocks(positions) == 1; }

namespace {

// Decode attention taken within a query, key and value product (AttentionAfterHeads) where the
// kernels can: the job, its groups' counters and its float32 queries and results. Built in
// place, as the heads' steps and the counters point into it.
class GroupAttention {
 public:
  // Whether the product's heads and the cache fit the kernel's way; if so, each key-value
  // group's heads now count towards its attention.
  bool start(const AttentionAfterHeads& a, const Array& x, std::span<const HeadSteps* const> heads,
             std::span<const cpu::QMatrix> matrices, const std::vector<Array>& out, std::span<KernelHeads> steps) {
    // Besides the queries' steps this needs keys and values that are written straight into the
    // cache, because a group's attention reads the new positions from there as soon as its heads
    // are done.
    if (heads.size() != 3 || heads[0] == nullptr || heads[1] == nullptr || heads[2] == nullptr ||
        heads[1]->into == nullptr || heads[2]->into == nullptr)
      return false;
    const Array& k = a.keys;
    const Array& v = a.values;
    if (!detail::cache_walkable(k) || !detail::cache_walkable(v)) return false;
    const int64_t B = x.dim(0), L = x.dim(1), D = heads[0]->head_dim;
    // Each key-value head serves Hq / Hkv query heads: 64 query values with D = 16 make 4 heads,
    // so 2 key-value heads serve 2 each. The checks that follow make the cache agree with the
    // product on batch, heads and head width.
    const int64_t Hq = matrices[0].rows / D, Hkv = k.dim(1), S = k.dim(2), Dv = v.dim(3);
    if (Hkv <= 0 || Hq % Hkv != 0 || S == 0 || k.dim(0) != B || k.dim(3) != D || v.dim(0) != B || v.dim(1) != Hkv ||
        v.dim(2) != S || matrices[1].rows != Hkv * heads[1]->head_dim || matrices[2].rows != Hkv * heads[2]->head_dim)
      return false;
    if (!attention_fits_product(S)) return false;
    const Dtype qt = out[0].dtype();
    // The attention is computed in float32 and rounded once, in result(), to the dtype that
    // queries, keys and values promote to.
    result_dtype_ = promote_types(promote_types(qt, k.dtype()), v.dtype());
    queries_ = Array::allocate(Dtype::float32, {B, Hq, L, D});
    out_ = Array::allocate(Dtype::float32, {B, Hq, L, Dv});
    if (!queries_.ok() || !out_.ok()) return false;
    float* q = queries_.mutable_data<float>();
    // Holds raw pointers into queries_, out_ and the caller's out[0], so all of them must stay in
    // place until the product returns.
    after_ = {detail::decode_job(q, queries_.shape(), k, v, a.scale, a.causal_offset, out_.mutable_data<float>(), part_), q,
              static_cast<const std::byte*>(out[0].raw()), qt};
    // A group's attention may start once all its heads are finished: its query heads, one key head
    // and one value head. With 4 query heads over 2 groups the count is 2 + 2 = 4, matching the 2,
    // 1 and 1 heads per group set below. The steps are touched only here, after the last check, so
    // a refusal leaves them as they were.
    groups_.emplace(Hkv, static_cast<int32_t>(Hq / Hkv + 2), &cpu::decode_attention_group, &after_);
    for (size_t i = 0; i < 3; ++i) {
      steps[i].steps.groups = &*groups_;
      steps[i].steps.heads_per_group = i == 0 ? Hq / Hkv : 1;
    }
    return true;
  }
  // Once the product is done.
  Array result() const { return astype(out_, result_dtype_); }

 private:
  Array queries_, out_;
  std::vector<float> part_;  // empty: one block per group
  cpu::DecodeAfterHeads after_{};
  std::optional<cpu::QHeadGroups> groups_;
  Dtype result_dtype_ = Dtype::float32;
};

}  // namespace

std::vector<Array> ProductGroup::forward(const Array& x, std::span<const HeadSteps* const> heads) const {
  return forward_heads(x, heads, nullptr);
}

std::vector<Array> ProductGroup::forward(const Array& x, std::span<const HeadSteps* const> heads,
                                         AttentionAfterHeads& attention) const {
  // Cleared first, so that an earlier step's attention cannot be taken for this one's.
  attention.out = Array();
  bool attended = false;
  std::vector<Array> y = forward_heads(x, heads, &attention, &attended);
  if (attended) return y;
  if (heads.empty() || heads[0] == nullptr || heads[0]->head_dim <= 0) {
    attention.out = Array::failed(group_error("attention after the heads needs the queries' head steps"));
    return y;
  }
  const Array& q = y[0];
  if (!q.ok()) {
    attention.out = q;
    return y;
  }
  const int64_t D = heads[0]->head_dim;
  // Reached when the product ran without the attention. y[0] holds finished query heads joined as
  // [B, L, heads * D], and they are split again here. The keys and values already lie in the
  // cache, because forward_heads wrote them through `into`.
  const Array queries = transpose(reshape(q, {q.dim(0), q.dim(1), q.dim(2) / D, D}), {0, 2, 1, 3});
  attention.out = decode_attention(queries, attention.keys, attention.values, attention.scale, attention.causal_offset);
  return y;
}

// Tries the single kernel job and otherwise runs the layers and finishes their heads by the
// operations. *attended is set only when the job also computed the attention; left false, it tells
// forward to do that itself.
std::vector<Array> ProductGroup::forward_heads(const Array& x, std::span<const HeadSteps* const> heads,
                                               AttentionAfterHeads* attention, bool* attended) const {
  if (heads.size() != layers_.size()) {
    return std::vector<Array>(layers_.size(), Array::failed(group_error(fmt::format(
                                                  "{} head steps for {} layers", heads.size(), layers_.size()))));
  }
  // A failed x passes this test on purpose, so that its own error comes back and not one about its
  // shape.
  if (x.ok() && x.ndim() != 3) {
    return std::vector<Array>(layers_.size(), Array::failed(group_error(fmt::format(
                                                  "heads need an input [B, L, in], not {}", shape_text(x.shape())))));
  }
  if (const int64_t rows = few_rows_of(x)) {
    // All results come out of one job, so a single set of steps the kernels cannot take sends
    // every layer to the operations.
    bool fits = true;
    for (size_t i = 0; i < heads.size(); ++i) {
      if (heads[i] != nullptr) {
        fits = fits && kernels_can_finish(*heads[i], x, matrices_[i].rows, promote_types(x.dtype(), matrices_[i].sdtype));
      }
    }
    if (fits) {
      // An empty answer means the kernels declined. few_rows does so before it starts the product,
      // so nothing has been written into the cache and the operations can begin afresh.
      if (std::vector<Array> y = few_rows(x, rows, heads, attention, attended); !y.empty()) return y;
    }
  }
  std::vector<Array> y = qlinear_forward_all(layers_, x);
  for (size_t i = 0; i < heads.size(); ++i) {
    if (heads[i] != nullptr) y[i] = heads_by_operations(y[i], *heads[i]);
  }
  return y;
}

// The product as quantized_matmuls computes it for a few rows, without the checks and copies
// of the layers' arrays it makes: the input and the float32 results live in this thread's
// scratch, and each result is rounded to its dtype (and its heads finished where asked) by the
// thread that computed it. Nothing, with heads, where the kernels cannot take them.
std::vector<Array> ProductGroup::few_rows(const Array& x, int64_t rows, std::span<const HeadSteps* const> heads,
                                          AttentionAfterHeads* attention, bool* attended) const {
  const float* xf = float_input(x, rows);
  if (xf == nullptr) return heads.empty() ? qlinear_forward_all(layers_, x) : std::vector<Array>{};
  int64_t total = 0;
  // Sized for all results at once, since growing the scratch later would move values already
  // pointed at. Two rows of widths 64, 32 and 32 need 2 * 128 = 256 floats; float32 results leave
  // their share unused.
  for (const cpu::QMatrix& w : matrices_) total += rows * w.rows;
  float* next = product_scratch(total);
  std::vector<Array> out(matrices_.size());
  boost::container::small_vector<cpu::QOut, 4> dst;
  // Both lists get their full length here, because the job keeps pointers to their elements and
  // growing them would leave those dangling.
  boost::container::small_vector<KernelHeads, 4> steps(heads.empty() ? 0 : matrices_.size());
  boost::container::small_vector<std::optional<cpu::QHeads>, 4> finish(steps.size());
  const detail::RopeTable* table = nullptr;
  const Shape lead(x.shape().begin(), x.shape().end() - 1);
  for (size_t i = 0; i < matrices_.size(); ++i) {
    Shape shape = lead;
    shape.push_back(matrices_[i].rows);
    const Dtype t = promote_types(x.dtype(), matrices_[i].sdtype);
    out[i] = Array::allocate(t, std::move(shape));
    if (!out[i].ok()) return std::vector<Array>(matrices_.size(), out[i]);
    const bool finished = !heads.empty() && heads[i] != nullptr;
    // A float32 result is computed directly in its output array. Any other dtype gets the next
    // free piece of scratch and is rounded from there.
    float* values = t == Dtype::float32 ? out[i].mutable_data<float>() : next;
    if (t != Dtype::float32) next += rows * matrices_[i].rows;
    // A narrow result without head steps is rounded by the product itself. One with head steps
    // must stay float32 until norm and rotation are done, so its output array goes to QHeads
    // instead.
    dst.push_back(t == Dtype::float32 || finished ? cpu::QOut{values} : cpu::QOut{values, out[i].mutable_raw(), t});
    if (!finished) continue;
    if (!kernel_heads(*heads[i], t, x.dim(1), table, steps[i])) return {};
  }
  std::optional<GroupAttention> group_attention;
  // This has to sit between the two loops: it needs the allocated queries in out[0] and the filled
  // steps, and it sets the group counters that the QHeads built below take from those steps.
  if (attention != nullptr && !group_attention.emplace().start(*attention, x, heads, matrices_, out, steps))
    group_attention.reset();
  for (size_t i = 0; i < matrices_.size(); ++i) {
    if (heads.empty() || heads[i] == nullptr) continue;
    finish[i].emplace(dst[i].values, rows, matrices_[i].rows, out[i].mutable_raw(), steps[i].steps);
    dst[i] = {dst[i].values, nullptr, Dtype::float32, &*finish[i]};
  }
  // The kernel threads use the scratch, `steps`, `finish` and the group attention during this
  // call, so none of them may be released or resized before it returns.
  cpu::qmm_t(xf, rows, matrices_, dst, input_ == QuantizedInput::int8);
  if (group_attention) {
    attention->out = group_attention->result();
    *attended = true;
  }
  return out;
}

// Computes silu(first) * second. On the kernel path the threads apply the gate as the two products
// are finished, without building arrays for either.
Array ProductGroup::forward_gated(const Array& x) const {
  if (layers_.size() != 2) {
    return Array::failed(group_error(fmt::format("a gated product takes two layers, not {}", layers_.size())));
  }
  // The length is tested first because matrices_ is empty when a layer had no packed view. Unequal
  // widths leave rows at 0, and the multiply below then decides what happens.
  const int64_t rows = matrices_.size() == 2 && matrices_[0].rows == matrices_[1].rows ? few_rows_of(x) : 0;
  const float* xf = rows > 0 ? float_input(x, rows) : nullptr;
  if (xf == nullptr) {
    auto y = forward(x);
    return multiply(activations::silu(y[0]), y[1]);
  }
  const int64_t width = matrices_[0].rows;
  Shape shape(x.shape().begin(), x.shape().end() - 1);
  shape.push_back(width);
  // The first matrix's scale dtype speaks for both, since one_job_ requires them to be equal.
  Array out = Array::allocate(promote_types(x.dtype(), matrices_[0].sdtype), std::move(shape));
  if (!out.ok()) return out;
  // The first product fills the front half and the second the back half: with 2 rows of 256 the
  // second starts at value 512. Both outputs name the same gate, which reads the two halves and
  // writes `out` in its own dtype.
  float* values = product_scratch(2 * rows * width);
  cpu::QGate gate(values, values + rows * width, rows, width, out.mutable_raw(), out.dtype());
  const cpu::QOut dst[2] = {{values, nullptr, Dtype::float32, &gate}, {values + rows * width, nullptr, Dtype::float32, &gate}};
  cpu::qmm_t(xf, rows, matrices_, dst, input_ == QuantizedInput::int8);
  return out;
}

namespace {

void warm_share(const void* ctx, int64_t worker, int64_t parts, const cpu::TrailStop& stop) {
  cpu::warm_qmv_share(static_cast<const ProductGroup*>(ctx)->matrices(), worker, parts, stop);
}

void warm_cache_then_share(const void* ctx, int64_t worker, int64_t parts, const cpu::TrailStop& stop) {
  // ctx must be the ctx_ pair that prefetch_after_next_product filled. The cache comes before the
  // weights because the attention runs before the product that follows it, and `stop` is asked
  // again in between so that a new job does not wait for the second half.
  const auto& [cache, next] = *static_cast<const std::pair<const cpu::DecodeCache*, const ProductGroup*>*>(ctx);
  cpu::warm_decode_share(*cache, worker, parts, stop);
  if (!stop() && next != nullptr) warm_share(next, worker, parts, stop);
}

}  // namespace

// The worker threads read `next` after this call has returned, so the group has to stay alive
// until the prefetch has ended.
void prefetch_after_next_product(const ProductGroup& next) {
  if (!next.empty()) cpu::trail_next_job(&warm_share, &next);
}

// The arrays are kept beside the raw pointers taken from them. cache_ is emptied before the
// checks, so a cache that does not qualify leaves no pointers from an earlier step behind.
void AttentionPrefetch::set(const Array& keys, const Array& values, int64_t fresh) {
  keys_ = keys;
  values_ = values;
  cache_.reset();
  // A cache the kernel would copy first is not worth fetching where it lies.
  if (!detail::cache_walkable(keys) || !detail::cache_walkable(values) || keys.dim(1) != values.dim(1) ||
      keys.dim(2) != values.dim(2))
    return;
  // The last two numbers are the positions held now and those held after `fresh` more: 10 cached
  // and 1 new give 10 and 11.
  cache_ = cpu::DecodeCache{static_cast<const std::byte*>(keys.raw()), static_cast<const std::byte*>(values.raw()),
                            keys.itemsize(), values.itemsize(),
                            keys.strides()[0], keys.strides()[1], keys.strides()[2],
                            values.strides()[0], values.strides()[1], values.strides()[2],
                            keys.dim(0), keys.dim(1), keys.dim(3), values.dim(3), keys.dim(2), keys.dim(2) + fresh};
}

void prefetch_after_next_product(const ProductGroup& next, AttentionPrefetch& cache) {
  // With no cache worth fetching, the weights of the next product are still fetched.
  if (!cache.cache_) return prefetch_after_next_product(next);
  // Kept in `cache` and not in a local, since the workers read it after this function returns.
  // Neither `cache` nor `next` may be changed or destroyed while they might still do so.
  cache.ctx_ = {&*cache.cache_, next.empty() ? nullptr : &next};
  cpu::trail_next_job(&warm_cache_then_share, &cache.ctx_);
}

// Call this before letting go of a group or an AttentionPrefetch that was handed to
// prefetch_after_next_product.
void end_prefetches() { cpu::end_trails(); }

}  // namespace vek::array
