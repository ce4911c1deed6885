// The Gemma 3 prompt encoder: finding the snapshot, loading the two shards into the layers, the
// decoder stack over the left-filled prompt, and the stack of its normalised hidden states.
#include "vek-models/gemma3/gemma3.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "vek-array/ops.hpp"
#include "vek-array/safetensors.hpp"
#include "vek-base/log.hpp"
#include "vek-base/utf8.hpp"
#include "vek-models/common/detail/native_frame.hpp"

namespace vek::backend {

namespace fs = std::filesystem;
namespace ar = vek::array;
using ar::Array;
using inference::InferenceError;
using inference::InferenceResult;

namespace {

// The tests look up log records by this exact target.
constexpr std::string_view kTarget = "vek_inference::backend::mlx_gemma3";
// Relative to HOME; find_gemma3_encoder joins the two.
constexpr std::string_view kSnapshots = ".cache/huggingface/hub/models--mlx-community--gemma-3-12b-it-4bit/snapshots";
// Read in this order, and a tensor name found in both shards keeps the later one's data.
constexpr const char* kShards[] = {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"};
const std::string kPrefix = "language_model.model";
// The additive mask value of a key a query may not see, and the stack's own epsilon.
constexpr float kMasked = -1e9f;
// Separate from Gemma3Config::rms_eps, so changing the model's epsilon leaves the normalisation of
// the stacked features alone.
constexpr float kStackEps = 1e-6f;
// Rows below which the quantized product rounds its activations to int8; a short prompt keeps
// some filler rows so that it is computed in float32 like a long one.
constexpr int64_t kMinRows = 16;

// Every failure text of the encoder.
namespace texts {
std::string load_tokenizer(std::string_view cause) { return fmt::format("load tokenizer: {}", cause); }
std::string missing_shard(std::string_view path) { return fmt::format("missing Gemma shard: {}", path); }
std::string load_shard(std::string_view name, std::string_view cause) { return fmt::format("load {}: {}", name, cause); }
std::string missing(std::string_view key) { return fmt::format("missing {}", key); }
constexpr std::string_view zero_max_len = "max_len must be at least 1";
std::string layer_flags(size_t flags, uint64_t layers) {
  return fmt::format("Gemma 3 configuration: {} global-layer flags for {} layers", flags, layers);
}
std::string too_large(std::string_view name, uint64_t value, uint64_t limit) {
  return fmt::format("Gemma 3 configuration: {} {} is larger than {}", name, value, limit);
}
std::string heads(uint64_t heads, uint64_t kv_heads) {
  return fmt::format("Gemma 3 configuration: {} query heads cannot share {} key heads", heads, kv_heads);
}
}  // namespace texts

using inference::failed;

void info(std::string_view message, std::vector<log::Field> fields = {}) {
  log::write(log::Level::info, kTarget, std::move(fields), "{}", message);
}

// A variable's value when it is set with valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Only an unset variable or invalid UTF-8 counts as absent; a variable set to nothing yields an
  // empty text, which still switches a dump on.
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

void create_folder(const std::string& dir) {
  std::error_code ec;
  // This overload reports a failure through ec, where the one without it would throw.
  fs::create_directories(fs::path(dir), ec);  // dumps never fail the encoding
}

// Operations record a failure inside the Array they return. This turns it into an InferenceResult,
// so that the encoding can stop at the step that failed.
InferenceResult<Array> checked(Array a) {
  if (auto s = a.status(); !s) return failed(s.error());
  return a;
}

// ---- loading ----

InferenceResult<ar::WeightMap> load_shards(const fs::path& dir) {
  ar::WeightMap weights;
  for (const char* shard : kShards) {
    const fs::path path = dir / shard;
    struct stat st {};
    // Tested apart from the load so that an absent shard and an unreadable one give different
    // messages.
    if (::stat(path.c_str(), &st) != 0) return failed(texts::missing_shard(path.string()));
    auto file = ar::load_safetensors(path);
    if (!file) return failed(file.error(), texts::load_shard(shard, file.error().message));
    for (auto& [name, tensor] : file->tensors) weights.insert_or_assign(name, std::move(tensor));
  }
  return weights;
}

InferenceResult<ar::QLinear> load_linear(const ar::WeightMap& w, const std::string& prefix, const Gemma3Config& c) {
  auto l = ar::QLinear::load(w, prefix, c.quantization);
  if (!l) return failed(l.error());
  return std::move(*l);
}

// Needs n to be below the size of c.global_layers, which check_config has ensured before the
// loader gets here.
InferenceResult<Gemma3Layer> load_layer(const ar::WeightMap& w, const Gemma3Config& c, uint64_t n) {
  // Ends in a dot so that the piece names can follow directly: layer 3 gives
  // "language_model.model.layers.3." and then "mlp.up_proj".
  const std::string p = fmt::format("{}.layers.{}.", kPrefix, n);
  Gemma3Layer l;
  // One piece each: a norm or a linear layer. In the checkpoint's order, so the first missing
  // weight is the one reported.
  struct Piece {
    // Exactly one of the two pointers is set in each entry, and the loop below chooses the loader
    // by testing norm. Both point into the local l, so the table must not outlive it.
    Gemma3RmsNorm* norm;
    ar::QLinear* linear;
    const char* name;
  };
  const Piece pieces[] = {
      {&l.input_layernorm, nullptr, "input_layernorm"},
      {nullptr, &l.q_proj, "self_attn.q_proj"},
      {nullptr, &l.k_proj, "self_attn.k_proj"},
      {nullptr, &l.v_proj, "self_attn.v_proj"},
      {nullptr, &l.o_proj, "self_attn.o_proj"},
      {&l.q_norm, nullptr, "self_attn.q_norm"},
      {&l.k_norm, nullptr, "self_attn.k_norm"},
      {&l.post_attention_layernorm, nullptr, "post_attention_layernorm"},
      {&l.pre_feedforward_layernorm, nullptr, "pre_feedforward_layernorm"},
      {nullptr, &l.gate_proj, "mlp.gate_proj"},
      {nullptr, &l.up_proj, "mlp.up_proj"},
      {nullptr, &l.down_proj, "mlp.down_proj"},
      {&l.post_feedforward_layernorm, nullptr, "post_feedforward_layernorm"},
  };
  for (const Piece& piece : pieces) {
    if (piece.norm) {
      auto r = load_gemma3_rms_norm(w, p + piece.name, c.rms_eps);
      if (!r) return std::unexpected(r.error());
      *piece.norm = std::move(*r);
    } else {
      auto r = load_linear(w, p + piece.name, c);
      if (!r) return std::unexpected(r.error());
      *piece.linear = std::move(*r);
    }
  }
  const bool global = c.global_layers[n];
  // The sizes are copied into the layer so that attention_block and apply_gemma3_rope work without
  // the configuration.
  l.heads = c.heads;
  l.kv_heads = c.kv_heads;
  l.head_dim = c.head_dim;
  // With the default sizes a global layer rotates 0.25 · 256 = 64 features of each head and the
  // other layers all 256. Rounding keeps a product just below a whole number from losing one.
  l.rope_dims = global ? static_cast<int32_t>(std::lround(c.global_rope_fraction * static_cast<float>(c.head_dim)))
                       : static_cast<int32_t>(c.head_dim);
  l.rope_base = global ? c.rope_theta : c.rope_local_base;
  return l;
}

// Has to run before the layers are loaded and used: load_layer indexes the flags without a bounds
// check, and attention_block divides by kv_heads.
InferenceResult<void> check_config(const Gemma3Config& c) {
  // Far above any real model, and low enough that no product of two shapes overflows.
  constexpr uint64_t kWidth = uint64_t{1} << 20;
  constexpr uint64_t kCount = uint64_t{1} << 16;
  const std::pair<std::string_view, std::pair<uint64_t, uint64_t>> sizes[] = {
      {"hidden", {c.hidden, kWidth}}, {"layers", {c.layers, kCount}},     {"heads", {c.heads, kCount}},
      {"kv_heads", {c.kv_heads, kCount}}, {"head_dim", {c.head_dim, kCount}},
  };
  for (const auto& [name, v] : sizes)
    if (v.first > v.second) return failed(texts::too_large(name, v.first, v.second));
  if (c.global_layers.size() != c.layers) return failed(texts::layer_flags(c.global_layers.size(), c.layers));
  // Zero is tested first because the remainder by zero is undefined. 16 query heads over 8 key
  // heads pass, with each key head serving two; 16 over 6 are refused.
  if (c.kv_heads == 0 || c.heads % c.kv_heads != 0) return failed(texts::heads(c.heads, c.kv_heads));
  return {};
}

// ---- encoding ----

// The prompt's ids cut to max_len and filled on the left with id 0 to max_len.
std::vector<int32_t> filled_ids(const std::vector<uint32_t>& ids, uint32_t max_len) {
  // Keeps the beginning of a long prompt and drops its tail. The ids 2, 5, 9 become 0, 0, 2, 5, 9
  // for max_len 5 and 2, 5 for max_len 2.
  const size_t n = std::min<size_t>(ids.size(), max_len);
  std::vector<int32_t> out(max_len - n, 0);
  out.insert(out.end(), ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// [1, 1, L, L]: a query sees the keys at or before it that are not filler.
Array prompt_mask(int64_t L, int64_t filler) {
  // Takes L² floats, 4 MiB for L = 1024.
  std::vector<float> m(static_cast<size_t>(L * L), 0.0f);
  // With L = 3 and one filler row, the last query gets -1e9, 0, 0 and the filler query gets -1e9
  // for all three keys. The value is finite because a row of infinities would turn into NaN in the
  // softmax. A key that is both later and filler gets the sum, -2e9.
  for (int64_t i = 0; i < L; ++i)
    for (int64_t j = 0; j < L; ++j) m[i * L + j] = (j > i ? kMasked : 0.0f) + (j < filler ? kMasked : 0.0f);
  return Array::from_vector(std::move(m), {1, 1, L, L});
}

std::string first_ids(const std::vector<int32_t>& ids, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < std::min(n, ids.size()); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

// x holds the positions from `first` on.
Array attention_block(const Gemma3Layer& l, const Array& x, const Array& mask, int64_t first) {
  const int64_t B = x.dim(0), L = x.dim(1);
  const auto H = static_cast<int64_t>(l.heads), Hkv = static_cast<int64_t>(l.kv_heads),
             D = static_cast<int64_t>(l.head_dim);
  // Splits the last axis into n heads of D features and moves the heads forward: [B, L, n · D]
  // becomes [B, n, L, D].
  auto heads = [&](const Array& t, int64_t n) { return ar::transpose(ar::reshape(t, {B, L, n, D}), {0, 2, 1, 3}); };
  Array q = heads(ar::qlinear_forward(l.q_proj, x), H);
  Array k = heads(ar::qlinear_forward(l.k_proj, x), Hkv);
  Array v = heads(ar::qlinear_forward(l.v_proj, x), Hkv);
  // q_norm and k_norm span the D features of one head, so they follow the split. Row 0 of x is
  // position `first` of the filled sequence, and passing it on gives each token the same rotation
  // as when all filler rows are computed.
  q = apply_gemma3_rope(l, gemma3_rms_norm(l.q_norm, q), first);
  k = apply_gemma3_rope(l, gemma3_rms_norm(l.k_norm, k), first);
  // Repeated only after normalising and rotating, so that work is done once per key head. With 16
  // and 8 heads, query heads 0 and 1 share key head 0.
  k = gemma3_repeat_kv(k, H / Hkv);
  v = gemma3_repeat_kv(v, H / Hkv);
  // Uses the width of one head, not of the model: 1 / sqrt(256) = 0.0625.
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  Array a = ar::scaled_dot_product_attention(q, k, v, scale, ar::astype(mask, q.dtype()));
  // The joined heads need not be as wide as the model: the default sizes give 16 · 256 = 4096
  // features, which o_proj brings back to 3840.
  return ar::qlinear_forward(l.o_proj, ar::reshape(ar::transpose(a, {0, 2, 1, 3}), {B, L, H * D}));
}

// Both halves, attention and feed-forward, are normalised before and after, and only then added to
// the running state. The additions use the state from before the first of the two norms.
Array layer_forward(const Gemma3Layer& l, const Array& h, const Array& mask, int64_t first) {
  Array x = gemma3_rms_norm(l.input_layernorm, h);
  // attention_block reads the dimensions of x, so a failed array must not reach it.
  if (!x.ok()) return x;
  Array h1 = h + gemma3_rms_norm(l.post_attention_layernorm, attention_block(l, x, mask, first));
  Array f = gemma3_rms_norm(l.pre_feedforward_layernorm, h1);
  // A gated feed-forward: the gelu of one projection multiplies the other feature by feature
  // before down_proj returns to the model's width.
  Array m = ar::qlinear_forward(
      l.down_proj, ar::activations::gelu(ar::qlinear_forward(l.gate_proj, f)) * ar::qlinear_forward(l.up_proj, f));
  return h1 + gemma3_rms_norm(l.post_feedforward_layernorm, m);
}

// The output of the stack, [1, L, hidden, states] filled state by state, so only one hidden
// state lives beside it. The filler rows stay zero.
class FeatureStack {
 public:
  // The hidden states handed in hold the positions from `first` (at most `filler`) on.
  FeatureStack(int64_t L, int64_t hidden, int64_t states, int64_t filler, int64_t first)
      : out_(ar::zeros({1, L, hidden, states})), L_(L), hidden_(hidden), filler_(filler), first_(first) {}

  // Normalises hidden state `index` over its channels and stores its real rows.
  InferenceResult<void> put(const Array& h, int64_t index) {
    // The bounds count from the first computed row. For 1024 positions with 14 real tokens, filler
    // is 1010 and first is 1008, so rows 2 to 15 of the 16 in h are taken.
    Array rows = ar::slice_axis(h, 1, filler_ - first_, L_ - first_);
    Array normed = ar::rms_norm(ar::astype(rows, ar::Dtype::float32), std::nullopt, kStackEps);
    if (!normed.ok()) return failed(normed.error());
    // The added last axis of size 1 is the state axis, so the write touches only column `index` of
    // the real rows. A returned value is the error.
    if (auto e = ar::write_slice(out_, ar::reshape(normed, {1, L_ - filler_, hidden_, 1}), {0, filler_, 0, index}))
      return failed(*e);
    return {};
  }
  // Merges hidden and states into one axis, where channel c of state s lands at c · states + s:
  // with 49 states, channel 2 of state 3 is feature 101.
  Array features() const { return ar::reshape(out_, {1, L_, -1}); }

 private:
  Array out_;
  int64_t L_, hidden_, filler_, first_;
};

}  // namespace

std::vector<bool> gemma3_global_layer_flags(uint64_t layers) {
  std::vector<bool> flags(layers);
  // Of 48 layers eight are flagged, the last being 47; a stack of fewer than six layers has none.
  for (uint64_t n = 0; n < layers; ++n) flags[n] = (n + 1) % 6 == 0;
  return flags;
}

InferenceResult<Gemma3RmsNorm> load_gemma3_rms_norm(const ar::WeightMap& weights, const std::string& prefix, float eps) {
  const std::string key = prefix + ".weight";
  auto w = ar::find_weight(weights, key);
  if (!w) return failed(texts::missing(key));
  return Gemma3RmsNorm{*w, eps};
}

Array gemma3_rms_norm(const Gemma3RmsNorm& norm, const Array& x) {
  // The checkpoint stores the scale less one.
  return ar::rms_norm(x, Array(1.0f) + norm.weight, norm.eps);
}

Array apply_gemma3_rope(const Gemma3Layer& layer, const Array& x, int64_t offset) {
  // The features past rope_dims pass through unchanged.
  return ar::rope(x, layer.rope_dims, false, layer.rope_base, 1.0f, offset);
}

Array gemma3_repeat_kv(const Array& x, int64_t n_rep) {
  // One copy needs no work, and a failed array goes back before its rank and dimensions are read.
  if (n_rep == 1 || !x.ok()) return x;
  if (x.ndim() != 4) {
    return Array::failed(Error(fmt::format("gemma3_repeat_kv: keys must be [B, H, L, D], got {}", ar::shape_text(x.shape()))));
  }
  const int64_t B = x.dim(0), H = x.dim(1), L = x.dim(2), D = x.dim(3);
  // The copies are made on an axis next to the heads, so heads a, b become a, a, b, b. The order
  // a, b, a, b would pair query heads with the wrong keys.
  return ar::reshape(ar::repeat(ar::reshape(x, {B, H, 1, L, D}), n_rep, 2), {B, H * n_rep, L, D});
}

InferenceResult<Gemma3Encoder> load_gemma3_encoder(const fs::path& dir) { return load_gemma3_encoder(dir, Gemma3Config{}); }

InferenceResult<Gemma3Encoder> load_gemma3_encoder(const fs::path& dir, const Gemma3Config& config) {
  info("loading Gemma 3 12B text encoder", {{"dir", dir.string()}});
  // Checked before any file is opened, so impossible sizes are refused without reading the shards.
  if (auto r = check_config(config); !r) return std::unexpected(r.error());
  auto tok = tokenizer::Tokenizer::from_file(dir / "tokenizer.json");
  if (!tok) return failed(tok.error(), texts::load_tokenizer(tok.error().message));
  auto weights = load_shards(dir);
  if (!weights) return std::unexpected(weights.error());
  info("Gemma shards loaded", {{"tensors", std::to_string(weights->size())}});

  // The values follow the field order of Gemma3Encoder; the three empty ones are filled below. The
  // scale comes from the configured width, so small test checkpoints get their own.
  Gemma3Encoder e{std::move(*tok), config, {}, {}, {}, std::sqrt(static_cast<float>(config.hidden))};
  auto embed = ar::QEmbedding::load(*weights, kPrefix + ".embed_tokens", config.quantization);
  if (!embed) return failed(embed.error());
  e.embed_tokens = std::move(*embed);
  // gemma3_encode_prompt uses this norm only for the hidden_final_norm dump, yet a checkpoint
  // without it is refused.
  auto norm = load_gemma3_rms_norm(*weights, kPrefix + ".norm", config.rms_eps);
  if (!norm) return std::unexpected(norm.error());
  e.norm = std::move(*norm);
  e.layers.reserve(config.layers);
  for (uint64_t n = 0; n < config.layers; ++n) {
    auto layer = load_layer(*weights, config, n);
    if (!layer) return std::unexpected(layer.error());
    e.layers.push_back(std::move(*layer));
  }
  info("Gemma 3 decoder blocks loaded", {{"layers", std::to_string(config.layers)}});
  return e;
}

InferenceResult<std::optional<Gemma3Encoder>> find_gemma3_encoder() { return find_gemma3_encoder(Gemma3Config{}); }

InferenceResult<std::optional<Gemma3Encoder>> find_gemma3_encoder(const Gemma3Config& config) {
  const fs::path snapshots = fs::path(env_text("HOME").value_or("")) / kSnapshots;
  std::error_code ec;
  fs::directory_iterator first(snapshots, ec);  // the file system decides which entry is first
  // Having no snapshot is a success that holds no encoder, so a caller can tell an absent model
  // from a broken one.
  if (ec || first == fs::directory_iterator()) return std::optional<Gemma3Encoder>();
  // Only this one entry is tried: if it fails to load, the error is returned and the other entries
  // are not looked at.
  auto encoder = load_gemma3_encoder(first->path(), config);
  if (!encoder) return std::unexpected(encoder.error());
  return std::optional<Gemma3Encoder>(std::move(*encoder));
}

InferenceResult<Gemma3PromptFeatures> gemma3_encode_prompt(const Gemma3Encoder& encoder, std::string_view prompt,
                                                           uint32_t max_len) {
  if (max_len == 0) return failed(std::string(texts::zero_max_len));
  auto ids = encoder.tokenizer.encode(prompt, true);
  if (!ids) return std::unexpected(InferenceError::from(InferenceError::Kind::tokenization, ids.error()));
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(ids->size(), max_len));
  // The subtraction cannot wrap because n is at most max_len. For max_len 1024 and 14 real tokens,
  // filler is 1010 and `first` below is min(1010, 1008) = 1008, so 16 rows are computed; with 300
  // tokens both are 724.
  const int64_t L = max_len, filler = max_len - n;
  std::vector<int32_t> filled = filled_ids(*ids, max_len);

  const std::optional<std::string> hidden_dump = env_text("VEK_DUMP_GEMMA_HIDDEN");
  // No real token sees a filler key and the filler rows of the result are zero, so only the
  // dumps, which show whole hidden states, need the filler rows computed.
  const int64_t first =
      hidden_dump || env_text("VEK_DUMP_LTX_STAGE") ? 0 : std::max<int64_t>(0, std::min(filler, L - kMinRows));
  if (hidden_dump) {
    create_folder(*hidden_dump);
    info("Gemma parity dump: prompt tokens (first 10)", {{"tokens", first_ids(filled, 10)}});
  }
  // From here on the arrays hold L - first rows, and row 0 stands for position `first`.
  filled.erase(filled.begin(), filled.begin() + first);
  Array h = ar::embedding_forward(encoder.embed_tokens, Array::from_vector(std::move(filled), {1, L - first})) *
            Array(encoder.embed_scale);
  // Tested here because the width of h is read for the stack below.
  auto h0 = checked(h);
  if (!h0) return std::unexpected(h0.error());
  if (hidden_dump) mlx_gemma3::dump_stage(*hidden_dump, "hidden_000_embed", h);

  // Both numbers are counted from `first` to match the shortened rows: 16 and 2 in the case of 14
  // tokens out of 1024.
  const Array mask = prompt_mask(L - first, filler - first);
  // One state more than there are layers, because index 0 holds the scaled embeddings.
  FeatureStack stack(L, h.dim(2), static_cast<int64_t>(encoder.layers.size()) + 1, filler, first);
  if (auto r = stack.put(h, 0); !r) return std::unexpected(r.error());
  for (size_t i = 0; i < encoder.layers.size(); ++i) {
    // Each layer's result is tested at once, so a failure ends the run before its state is dumped
    // or stacked.
    auto next = checked(layer_forward(encoder.layers[i], h, mask, first));
    if (!next) return std::unexpected(next.error());
    h = std::move(*next);
    if (hidden_dump) mlx_gemma3::dump_stage(*hidden_dump, fmt::format("hidden_{:03}", i + 1), h);
    if (auto r = stack.put(h, static_cast<int64_t>(i) + 1); !r) return std::unexpected(r.error());
  }
  // Goes to the dump alone. The stacked features hold the last layer's output under the stack's
  // own weightless norm.
  if (hidden_dump) mlx_gemma3::dump_stage(*hidden_dump, "hidden_final_norm", gemma3_rms_norm(encoder.norm, h));

  if (auto d = env_text("VEK_DUMP_LTX_STAGE")) {
    create_folder(*d);
    write_stage_dump(*d, "gemma_hidden_final", h);
  }
  Array features = stack.features();
  if (auto d = env_text("VEK_DUMP_LTX_STAGE")) {
    create_folder(*d);
    write_stage_dump(*d, "gemma_stacked", features);
  }
  // The real tokens are the last n rows, so a reader finds the first of them at row max_len - n.
  return Gemma3PromptFeatures{std::move(features), n};
}

}  // namespace vek::backend
