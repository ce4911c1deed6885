// Qwen3 configuration, loading, forward pass, key-value cache and embeddings.
#include "vek-inference/backend/qwen3.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>

#include "records/json/json.hpp"
#include "vek-array/decode_attention.hpp"
#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"

namespace vek::json {

template <>
struct Record<vek::array::QuantConfig> {
  static constexpr std::string_view name = "QuantConfig";
  static auto fields() {
    using Q = vek::array::QuantConfig;
    return std::tuple{field("group_size", &Q::group_size), field("bits", &Q::bits)};
  }
};

template <>
struct Record<vek::backend::Qwen3Config> {
  static constexpr std::string_view name = "Qwen3Config";
  static auto fields() {
    using C = vek::backend::Qwen3Config;
    // A config without rope_theta gets 1000000, and one without max_position_embeddings gets
    // 32768. The expert counts, the quantization block and head_dim are optional in the struct, so
    // code that reads them must first test for presence.
    return std::tuple{
        field("hidden_size", &C::hidden_size),
        field("intermediate_size", &C::intermediate_size),
        field("num_hidden_layers", &C::num_hidden_layers),
        field("num_attention_heads", &C::num_attention_heads),
        field("num_key_value_heads", &C::num_key_value_heads),
        field("head_dim", &C::head_dim),
        field("vocab_size", &C::vocab_size),
        field("rms_norm_eps", &C::rms_norm_eps),
        field("rope_theta", &C::rope_theta).with_default([] { return 1000000.0f; }),
        field("max_position_embeddings", &C::max_position_embeddings).with_default([] { return uint64_t{32768}; }),
        field("use_sliding_window", &C::use_sliding_window).defaulted(),
        field("quantization", &C::quantization).defaulted(),
        field("num_experts", &C::num_experts).defaulted(),
        field("num_experts_per_tok", &C::num_experts_per_tok).defaulted(),
    };
  }
};

}  // namespace vek::json

namespace vek::backend {

namespace fs = std::filesystem;
namespace ar = vek::array;

namespace {

constexpr std::string_view kTarget = "vek_inference::backend::mlx";

std::unexpected<InferenceError> failed(std::string text) {
  return std::unexpected(InferenceError::inference_failed(std::move(text)));
}

void info(std::string_view message, std::vector<log::Field> fields = {}) {
  log::write(log::Level::info, kTarget, std::move(fields), "{}", message);
}

// Process-wide device choice: GPU until select_device_from_env() stores another. Loading a model
// stores it again, so the value is shared by every backend in the process. It is atomic so that a
// load on one thread may overlap reads on another.
std::atomic<Device> g_device{Device::gpu};

// Ids come from outside: one outside the table is an error, never a read elsewhere in it (a
// negative int32 would otherwise count from the end).
std::optional<Error> check_token_ids(const Array& ids, int64_t rows) {
  if (!ids.ok()) return ids.error();
  // Ids are compared as signed 64-bit values, so an int32 that wrapped below zero is caught by the
  // lower bound. Copying to the host also brings up any error still pending in the array.
  auto host = ar::astype(ids, ar::Dtype::int64).to_vector<int64_t>();
  if (!host) return host.error();
  for (int64_t id : *host) {
    if (id < 0 || id >= rows) {
      // The cast back to uint32 shows the id as the caller gave it: 4294967295 is stored as -1 by
      // ids_array() and printed as 4294967295 again.
      return Error(fmt::format("[embedding] token id {} is outside the embedding table of {} rows",
                               static_cast<uint32_t>(id), rows),
                   ErrorKind::value);
    }
  }
  return std::nullopt;
}

Array silu(const Array& g) { return ar::multiply(g, ar::sigmoid(g)); }

// The loaded invariants the forward pass relies on; refused at load instead of failing later.
std::optional<std::string> check_invariants(const Qwen3Config& c) {
  // A zero head dimension would leave attention with empty heads and an infinite scale, so it is
  // refused first.
  if (c.head_dimension() == 0) return "invalid config: head dimension is 0 (num_attention_heads is 0 and no head_dim)";
  if (c.num_key_value_heads == 0) return "invalid config: num_key_value_heads is 0";
  // Attention gives each key-value head an equal group of query heads, H / KV of them. 32 query
  // heads over 8 key-value heads make groups of 4, while 32 over 6 is refused. The zero test above
  // must come first, because this line divides by the count.
  if (c.num_attention_heads % c.num_key_value_heads != 0) {
    return fmt::format("invalid config: num_key_value_heads {} does not divide num_attention_heads {}",
                       c.num_key_value_heads, c.num_attention_heads);
  }
  // The optional expert counts are dereferenced only after is_moe() holds. Routing cannot pick
  // more experts than exist.
  if (c.is_moe() && (*c.num_experts_per_tok > *c.num_experts || *c.num_experts == 0)) {
    return fmt::format("invalid config: num_experts_per_tok {} with {} experts", *c.num_experts_per_tok,
                       *c.num_experts);
  }
  // Room for the layer list must be reservable; a count this large is no real model.
  if (c.num_hidden_layers > 100000) return fmt::format("invalid config: num_hidden_layers {}", c.num_hidden_layers);
  return std::nullopt;
}

// The text tower of a Qwen2.5-VL checkpoint: "language_model." names lose that prefix, every
// other tensor is dropped.
void keep_language_model(WeightMap& map) {
  // The embedding table under the prefix, as weight or biases, marks such a checkpoint. Without it
  // the map is left untouched, so plain text checkpoints pass through.
  if (map.empty() || (!map.contains("language_model.model.embed_tokens.weight") &&
                      !map.contains("language_model.model.embed_tokens.biases"))) {
    return;
  }
  constexpr std::string_view prefix = "language_model.";
  WeightMap kept;
  kept.reserve(map.size());
  std::map<std::string, uint64_t> dropped;
  uint64_t dropped_count = 0;
  for (auto& [name, a] : map) {
    if (name.starts_with(prefix)) {
      // language_model.model.norm.weight becomes model.norm.weight, the form the loader looks up.
      // The array is moved out, which is fine because the old map is replaced after the loop.
      kept.insert_or_assign(name.substr(prefix.size()), std::move(a));
    } else {
      ++dropped_count;
      // Dropped tensors are counted by the text before their first dot, or by the full name if it
      // has none. The ordered map keeps the log line in a stable order.
      ++dropped[name.substr(0, name.find('.'))];
    }
  }
  map = std::move(kept);
  std::string prefixes = "{";
  for (const auto& [p, n] : dropped) {
    if (prefixes.size() > 1) prefixes += ", ";
    prefixes += fmt::format("\"{}\": {}", p, n);
  }
  prefixes += "}";
  info("qwen2.5-vl: kept `language_model.*` subtree, dropped vision tensors (text-only path)",
       {{"text_keys", std::to_string(map.size())},
        {"dropped", std::to_string(dropped_count)},
        {"dropped_prefixes", prefixes}});
}

void add_params(std::vector<Array>& out, const QLinear& l) {
  for (auto& [_, a] : l.parameters()) out.push_back(a);
}

}  // namespace

uint64_t Qwen3Config::head_dimension() const {
  // An explicit head_dim wins, because it need not equal hidden_size / num_attention_heads: 2560
  // over 32 would give 80 where a config may say 128. With no heads the result is 0, which
  // check_invariants() turns into a load error.
  if (head_dim) return *head_dim;
  return num_attention_heads == 0 ? 0 : hidden_size / num_attention_heads;
}

Result<Qwen3Config> parse_qwen3_config(std::string_view text) { return json::from_text<Qwen3Config>(text); }

Device select_device_from_env() {
  const char* v = std::getenv("VEK_MLX_DEVICE");
  // Only the exact text "cpu" selects the CPU. An unset variable or any other spelling, such as
  // "CPU", selects the GPU.
  Device d = (v && std::string_view(v) == "cpu") ? Device::cpu : Device::gpu;
  g_device.store(d);
  return d;
}

Device default_device() { return g_device.load(); }

InferenceResult<RmsNorm> load_norm_weight(const WeightMap& map, const std::string& prefix, float eps) {
  auto it = map.find(prefix + ".weight");
  if (it == map.end()) return failed(fmt::format("missing {}.weight", prefix));
  return RmsNorm{it->second, eps};
}

// Reads one projection for the experts of a layer as a single weight, scales and biases triple,
// from which expert_qmatmul() later selects by expert index. All three tensors must be present, so
// only quantized expert weights load here.
InferenceResult<SwitchLinear> load_switch_mlp(const std::string& layer_prefix, const WeightMap& map,
                                              const QuantConfig& quant, std::string_view projection) {
  const std::string base = fmt::format("{}.mlp.switch_mlp.{}", layer_prefix, projection);
  SwitchLinear s;
  for (auto [suffix, dst] : {std::pair{".weight", &s.weight}, {".scales", &s.scales}, {".biases", &s.biases}}) {
    auto it = map.find(base + suffix);
    if (it == map.end()) return failed(fmt::format("missing {}{}", base, suffix));
    *dst = it->second;
  }
  s.group_size = quant.group_size;
  s.bits = quant.bits;
  return s;
}

// Builds a backend or returns the first error. The configuration is parsed and checked before any
// tensor is read, then layers are assembled, the listed weights are evaluated and the tokenizer is
// loaded. The backend is a local until the end, so a failure hands out nothing half built.
InferenceResult<MlxBackend> load_qwen3_model(const fs::path& folder) {
  auto text = file::read_all(folder / "config.json");
  if (!text) return failed(fmt::format("read config.json: {}", text.error().message));
  auto config = parse_qwen3_config(*text);
  if (!config) return failed(fmt::format("parse config.json: {}", config.error().message));
  const Qwen3Config& c = *config;
  const uint64_t head_dim = c.head_dimension();
  info("loading Qwen3 model via MLX", {{"hidden", std::to_string(c.hidden_size)},
                                       {"layers", std::to_string(c.num_hidden_layers)},
                                       {"heads", std::to_string(c.num_attention_heads)},
                                       {"head_dim", std::to_string(head_dim)},
                                       {"vocab", std::to_string(c.vocab_size)}});
  // The forward pass knows only the causal limit over the whole cache, so a windowed model would
  // run but attend to positions it should not see.
  if (c.use_sliding_window) {
    return failed(
        "sliding-window attention (use_sliding_window=true) isn't implemented in the native MLX backend; route "
        "via vllm-mlx or a remote API");
  }
  // Must precede the expert logging, which dereferences optional counts, and the layer
  // reservation, which relies on the bounded layer count.
  if (auto bad = check_invariants(c)) return failed(*bad);
  if (c.is_moe()) {
    info("MoE model detected",
         {{"num_experts", std::to_string(*c.num_experts)}, {"experts_per_tok", std::to_string(*c.num_experts_per_tok)}});
  }
  if (c.quantization) {
    info("quantized model", {{"bits", std::to_string(c.quantization->bits)},
                             {"group_size", std::to_string(c.quantization->group_size)}});
  }
  select_device_from_env();

  info("loading safetensors weights");
  auto loaded = array::load_safetensors_weights(folder);
  if (!loaded) return failed(loaded.error().message);
  WeightMap map = std::move(*loaded);
  info("tensors loaded", {{"tensors", std::to_string(map.size())}});
  // Has to run before the first lookup, since the names requested below start with "model.".
  keep_language_model(map);

  const auto& quant = c.quantization;
  const float eps = c.rms_norm_eps;
  // One immutable settings object is shared by the layers, so queries and keys in the whole stack
  // rotate with the same base and width.
  auto rope = std::make_shared<const RopeSettings>(RopeSettings{head_dim, c.rope_theta});
  MlxBackend backend;
  Qwen3Model& m = backend.model;
  m.config = c;
  auto embed = QEmbedding::load(map, "model.embed_tokens", quant);
  if (!embed) return failed(embed.error().message);
  m.embed_tokens = std::move(*embed);

  m.layers.reserve(c.num_hidden_layers);
  for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = fmt::format("model.layers.{}", i);
    Qwen3Layer layer;
    for (auto [name, dst] : {std::pair{"q_proj", &layer.self_attn.q_proj}, {"k_proj", &layer.self_attn.k_proj},
                             {"v_proj", &layer.self_attn.v_proj}, {"o_proj", &layer.self_attn.o_proj}}) {
      auto l = QLinear::load(map, fmt::format("{}.self_attn.{}", p, name), quant);
      if (!l) return failed(l.error().message);
      *dst = std::move(*l);
    }
    for (auto [name, dst] : {std::pair{"q_norm", &layer.self_attn.q_norm}, {"k_norm", &layer.self_attn.k_norm}}) {
      const std::string prefix = fmt::format("{}.self_attn.{}", p, name);
      // Query and key norms are optional. A layer without the tensor keeps an empty optional, and
      // the forward pass then skips that norm.
      if (!map.contains(prefix + ".weight")) continue;
      auto n = load_norm_weight(map, prefix, eps);
      if (!n) return std::unexpected(n.error());
      *dst = std::move(*n);
    }
    if (c.is_moe()) {
      // The expert tensors carry no group size or bit width of their own; load_switch_mlp() takes
      // both from this config.
      if (!quant) return failed("MoE models require quantization config");
      Qwen3FeedForward::MoE moe;
      auto gate = QLinear::load(map, p + ".mlp.gate", quant);
      if (!gate) return failed(gate.error().message);
      moe.gate = std::move(*gate);
      for (auto [name, dst] : {std::pair{"gate_proj", &moe.gate_proj}, {"up_proj", &moe.up_proj},
                               {"down_proj", &moe.down_proj}}) {
        auto s = load_switch_mlp(p, map, *quant, name);
        if (!s) return std::unexpected(s.error());
        *dst = std::move(*s);
      }
      moe.num_experts = *c.num_experts;
      moe.num_experts_per_tok = *c.num_experts_per_tok;
      layer.mlp.kind = std::move(moe);
    } else {
      Qwen3FeedForward::Dense dense;
      for (auto [name, dst] : {std::pair{"gate_proj", &dense.gate_proj}, {"up_proj", &dense.up_proj},
                               {"down_proj", &dense.down_proj}}) {
        auto l = QLinear::load(map, fmt::format("{}.mlp.{}", p, name), quant);
        if (!l) return failed(l.error().message);
        *dst = std::move(*l);
      }
      layer.mlp.kind = std::move(dense);
    }
    for (auto [name, dst] : {std::pair{"input_layernorm", &layer.input_layernorm},
                             {"post_attention_layernorm", &layer.post_attention_layernorm}}) {
      auto n = load_norm_weight(map, fmt::format("{}.{}", p, name), eps);
      if (!n) return std::unexpected(n.error());
      *dst = std::move(*n);
    }
    // The head counts are copied into the layer, which lets the forward pass and the cache code
    // work from a layer alone.
    layer.num_attention_heads = c.num_attention_heads;
    layer.num_key_value_heads = c.num_key_value_heads;
    layer.head_dim = head_dim;
    layer.rope = rope;
    m.layers.push_back(std::move(layer));
  }
  auto norm = load_norm_weight(map, "model.norm", eps);
  if (!norm) return std::unexpected(norm.error());
  m.norm = std::move(*norm);
  // Without lm_head.weight the output projection is loaded from the embedding table, so the two
  // are tied.
  auto head = QLinear::load(map, map.contains("lm_head.weight") ? "lm_head" : "model.embed_tokens", quant);
  if (!head) return failed(head.error().message);
  m.lm_head = std::move(*head);

  // Gathers weights for one evaluation at load time. An array in this list that cannot be
  // evaluated then fails the load, not the first request. A new weight added to a layer needs a
  // line here to get the same treatment.
  std::vector<Array> all;
  if (!m.embed_tokens.quantized) all.push_back(m.embed_tokens.weight);
  for (const auto& l : m.layers) {
    add_params(all, l.self_attn.q_proj);
    add_params(all, l.self_attn.k_proj);
    add_params(all, l.self_attn.v_proj);
    add_params(all, l.self_attn.o_proj);
    if (l.self_attn.q_norm) all.push_back(l.self_attn.q_norm->weight);
    if (l.self_attn.k_norm) all.push_back(l.self_attn.k_norm->weight);
    if (const auto* d = std::get_if<Qwen3FeedForward::Dense>(&l.mlp.kind)) {
      add_params(all, d->gate_proj);
      add_params(all, d->up_proj);
      add_params(all, d->down_proj);
    } else {
      const auto& e = std::get<Qwen3FeedForward::MoE>(l.mlp.kind);
      add_params(all, e.gate);
      for (const auto* s : {&e.gate_proj, &e.up_proj, &e.down_proj}) {
        // Expert projections are not QLinear, so their three arrays are listed directly instead of
        // through add_params().
        all.insert(all.end(), {s->weight, s->scales, s->biases});
      }
    }
    all.push_back(l.input_layernorm.weight);
    all.push_back(l.post_attention_layernorm.weight);
  }
  all.push_back(m.norm.weight);
  add_params(all, m.lm_head);
  if (auto r = ar::eval(all); !r) return failed(fmt::format("eval weights: {}", r.error().message));

  auto tok = tokenizer::Tokenizer::from_file(folder / "tokenizer.json");
  if (!tok) return failed(fmt::format("load tokenizer: {}", tok.error().message));
  backend.tokenizer = std::move(*tok);
  backend.config = c;
  info("MLX model loaded successfully");
  return backend;
}

InferenceResult<std::vector<uint32_t>> MlxBackend::encode(std::string_view text) const {
  auto ids = tokenizer.encode(text, true);
  // Tokenizer failures keep their own error kind, so callers can tell bad text or ids from a
  // failed model run.
  if (!ids) return std::unexpected(InferenceError::tokenization(ids.error().message));
  return std::move(*ids);
}

InferenceResult<std::string> MlxBackend::decode(std::span<const uint32_t> ids) const {
  auto text = tokenizer.decode(ids, true);
  if (!text) return std::unexpected(InferenceError::tokenization(text.error().message));
  return std::move(*text);
}

std::optional<uint32_t> MlxBackend::token_id(std::string_view token) const { return tokenizer.token_to_id(token); }

// Drops the views and the stores behind them in every layer. The next append starts at position 0
// with a new buffer, so the next forward pass must be given offset 0.
void MlxBackend::clear_kv_cache() {
  for (auto& l : model.layers) {
    l.cached_keys.reset();
    l.cached_values.reset();
    l.key_store.reset();
    l.value_store.reset();
  }
}

uint64_t MlxBackend::cached_positions() const {
  // The first layer speaks for the rest, because a completed forward pass appends the same number
  // of positions to each layer. Axis 2 is the position axis.
  if (model.layers.empty() || !model.layers[0].cached_keys) return 0;
  return static_cast<uint64_t>(model.layers[0].cached_keys->dim(2));
}

Array rms_norm(const Array& x, const RmsNorm& norm) {
  // The mean keeps its last axis with size 1 so that it broadcasts over the vector. For [3, 4] the
  // mean square is 12.5 and the scaled vector is about [0.849, 1.131] before the weight. The
  // epsilon under the root keeps an all-zero vector finite.
  Array ms = ar::mean(ar::multiply(x, x), {-1}, true);
  Array inv = ar::rsqrt(ar::add(ms, Array(norm.eps)));
  return ar::multiply(ar::multiply(x, inv), norm.weight);
}

Array qk_norm(const Array& x, const RmsNorm& norm) {
  if (!x.ok()) return x;
  ar::Shape shape = x.shape();
  // Flattening to rows of the last axis normalizes each head's vector at each position by itself;
  // the saved shape then restores the head layout. The status is tested first because a failed
  // array has no usable shape.
  return ar::reshape(rms_norm(ar::reshape(x, {-1, shape.back()}), norm), shape);
}

namespace {

// `cached` extended by `fresh` along the position axis, as a view of `store`: the new positions
// are written in place when `cached` is the longest view of the store handed out so far and
// there is room; otherwise the store is made anew with spare room and the positions copied.
Array append_positions(std::optional<Qwen3Layer::CacheStore>& store, const std::optional<Array>& cached,
                       const Array& fresh) {
  if (!fresh.ok()) return fresh;
  if (fresh.ndim() != 4) return Array::failed(Error("[kv_cache] keys and values must be [1, heads, n, head_dim]", ErrorKind::value));
  const int64_t heads = fresh.dim(1), n = fresh.dim(2), d = fresh.dim(3);
  const int64_t p = cached ? cached->dim(2) : 0;
  // A store has one layout and element type. Mixing them would make the byte offsets below
  // meaningless, so a mismatch is an error and the cache is left alone.
  if (cached && (cached->dim(1) != heads || cached->dim(3) != d || cached->dtype() != fresh.dtype())) {
    return Array::failed(Error(fmt::format("[kv_cache] cannot append {} to a cache of {}", ar::shape_text(fresh.shape()),
                                           ar::shape_text(cached->shape())),
                               ErrorKind::value));
  }
  const int64_t need = p + n;
  const size_t item = fresh.itemsize();
  // `used` guards against branching. If one view holds 10 positions and another has grown the
  // store to 12, appending to the shorter view would overwrite positions 10 and 11 of the longer
  // one, so it gets a new buffer. The buffer and offset comparisons confirm that `cached` really
  // starts at the front of this store.
  bool in_place = store && cached && store->used == p && store->buffer.dim(2) >= need &&
                  store->buffer.dim(1) == heads && store->buffer.dtype() == fresh.dtype() &&
                  cached->buffer() == store->buffer.buffer() && cached->offset() == store->buffer.offset();
  // The copies below assume tightly packed rows, and a transposed or sliced input need not be laid
  // out that way.
  Array src = ar::contiguous(fresh);
  if (!src.ok()) return src;
  if (!in_place) {
    // Spare room is at least 256 positions or a quarter of the need: 100 positions get room for
    // 356, and 2000 get room for 2500. Most single-token steps therefore write in place instead of
    // copying the cache.
    const int64_t cap = need + std::max<int64_t>(256, need / 4);
    Array buf = Array::allocate(fresh.dtype(), {1, heads, cap, d});
    if (!buf.ok()) return buf;
    if (p > 0) {
      Array old = ar::contiguous(*cached);
      if (!old.ok()) return old;
      auto* dst = static_cast<std::byte*>(buf.mutable_raw());
      const auto* from = static_cast<const std::byte*>(old.raw());
      // Heads are copied one by one because their stride changes: head h starts at h * p * d in
      // the packed old data and at h * cap * d in the roomier new buffer.
      for (int64_t h = 0; h < heads; ++h) {
        std::memcpy(dst + static_cast<size_t>(h * cap * d) * item, from + static_cast<size_t>(h * p * d) * item,
                    static_cast<size_t>(p * d) * item);
      }
    }
    // Only the old positions count as used at this point; the fresh ones are written below, on the
    // same path as an in-place append.
    store = Qwen3Layer::CacheStore{buf, p};
  }
  const int64_t cap = store->buffer.dim(2);
  // Only positions no view has seen are written, so every array handed out keeps its values.
  auto* dst = static_cast<std::byte*>(store->buffer.mutable_raw());
  const auto* from = static_cast<const std::byte*>(src.raw());
  // Each head has its own free tail. With cap = 356, p = 100 and d = 128, head 1 writes from
  // element (356 + 100) * 128 = 58368.
  for (int64_t h = 0; h < heads; ++h) {
    std::memcpy(dst + static_cast<size_t>((h * cap + p) * d) * item, from + static_cast<size_t>(h * n * d) * item,
                static_cast<size_t>(n * d) * item);
  }
  // Claims the new positions before the view is returned, so a later append from an older, shorter
  // view will see that they are taken.
  store->used = need;
  return ar::slice_axis(store->buffer, 2, 0, need);
}

}  // namespace

// Appends to keys and values as one step. Work is done on copies of the store records and
// committed only if both succeed, so the two cannot end up with different lengths. Data already
// written by a key append whose value append failed lies beyond the recorded `used` count, where
// no view reaches, and the next append writes over it.
std::pair<Array, Array> kv_cache_append(Qwen3Layer& layer, const Array& keys, const Array& values) {
  auto key_store = layer.key_store;
  auto value_store = layer.value_store;
  Array k = append_positions(key_store, layer.cached_keys, keys);
  Array v = append_positions(value_store, layer.cached_values, values);
  if (!k.ok() || !v.ok()) return {k, v};  // the cache stays as it was
  layer.key_store = std::move(key_store);
  layer.value_store = std::move(value_store);
  layer.cached_keys = k;
  layer.cached_values = v;
  return {k, v};
}

Array repeat_kv_heads(const Array& x, int64_t repeats) {
  if (!x.ok()) return x;
  const ar::Shape& s = x.shape();
  // The new axis sits right after the heads, so copies of a head end up adjacent: heads 0, 1 with
  // two repeats become 0, 0, 1, 1. That matches the grouping of query heads, where consecutive
  // heads share a key-value head.
  Array e = ar::reshape(x, {s[0], s[1], 1, s[2], s[3]});
  return ar::reshape(ar::tile(e, {1, 1, repeats, 1, 1}), {s[0], s[1] * repeats, s[2], s[3]});
}

Array causal_mask(int64_t n, int64_t offset) {
  const int64_t cols = offset + n;
  std::vector<float> m(static_cast<size_t>(n * cols), 0.0f);
  for (int64_t i = 0; i < n; ++i) {
    // Cached columns stay 0 and only later positions of the new run are blocked. With n = 2 and
    // offset = 3 there are five columns: row 0 blocks column 4 and row 1 blocks none.
    for (int64_t j = offset + i + 1; j < cols; ++j) m[static_cast<size_t>(i * cols + j)] = -std::numeric_limits<float>::infinity();
  }
  return Array::from_vector(std::move(m), {1, 1, n, cols});
}

std::vector<std::pair<int64_t, float>> moe_route(std::span<const float> probs, size_t k) {
  std::vector<int64_t> order(probs.size());
  std::iota(order.begin(), order.end(), 0);
  // The stable sort settles equal probabilities in favour of the lower expert index, which keeps
  // routing repeatable.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return probs[a] > probs[b]; });
  k = std::min(k, order.size());
  std::vector<std::pair<int64_t, float>> out;
  float sum = 0;
  for (size_t j = 0; j < k; ++j) {
    out.emplace_back(order[j], probs[order[j]]);
    sum += probs[order[j]];
  }
  // The kept weights are rescaled to sum to 1. For 0.5, 0.1, 0.3, 0.1 and k = 2, experts 0 and 2
  // get 0.625 and 0.375. A zero sum is left as it is to avoid dividing by it.
  if (sum > 0) {
    for (auto& [_, w] : out) w /= sum;
  }
  return out;
}

// Applies the gated feed-forward, down(silu(gate(x)) * up(x)), either once for a dense layer or
// per chosen expert. The expert branch needs x as [tokens, hidden], so the caller flattens batch
// and positions first. The residual is added by the caller.
Array qwen3_mlp_block(const Qwen3FeedForward& mlp, const Array& x) {
  if (const auto* d = std::get_if<Qwen3FeedForward::Dense>(&mlp.kind)) {
    return array::qlinear_forward(d->down_proj, ar::multiply(silu(array::qlinear_forward(d->gate_proj, x)), array::qlinear_forward(d->up_proj, x)));
  }
  const auto& e = std::get<Qwen3FeedForward::MoE>(mlp.kind);
  if (!x.ok()) return x;
  Array probs = ar::astype(ar::softmax(array::qlinear_forward(e.gate, x), {-1}, false), ar::Dtype::float32);
  // Routing is decided on the host, so the graph up to this point is evaluated here in every
  // expert layer.
  auto host = probs.to_vector<float>();
  if (!host) return Array::failed(host.error());
  const int64_t tokens = x.dim(0), hidden = x.dim(1);
  const int64_t n_exp = static_cast<int64_t>(e.num_experts);
  // The spans below step through the host copy by n_exp values per token; a different column count
  // would make them read the wrong rows or run past the end.
  if (probs.ndim() != 2 || probs.dim(1) != n_exp) {
    return Array::failed(Error(fmt::format("[moe] the router gives {} columns for {} experts",
                                           probs.ndim() == 2 ? probs.dim(1) : 0, n_exp),
                               ErrorKind::value));
  }
  const size_t k = static_cast<size_t>(e.num_experts_per_tok);
  std::vector<Array> rows;
  rows.reserve(static_cast<size_t>(tokens));
  for (int64_t t = 0; t < tokens; ++t) {
    auto chosen = moe_route(std::span<const float>(host->data() + t * n_exp, static_cast<size_t>(n_exp)), k);
    Array xt = ar::slice_axis(x, 0, t, t + 1);
    Array acc = ar::zeros({1, hidden}, ar::Dtype::float32);
    // The token's output is the weighted sum of its chosen experts. Tokens are handled singly
    // because each may choose a different set.
    for (auto [ex, w] : chosen) {
      Array g = array::expert_qmatmul(e.gate_proj, xt, ex);
      Array u = array::expert_qmatmul(e.up_proj, xt, ex);
      Array d = array::expert_qmatmul(e.down_proj, ar::multiply(silu(g), u), ex);
      acc = ar::add(acc, ar::multiply(d, Array(w)));
    }
    rows.push_back(std::move(acc));
  }
  // Concatenation would have nothing to join for zero tokens, so an empty result with the right
  // width is returned.
  if (rows.empty()) return ar::zeros({0, hidden}, ar::Dtype::float32);
  return ar::concatenate(rows, 0);
}

// Attention in which `repeats` query heads share a key-value head, without copying keys or values
// as repeat_kv_heads() would. H must be a multiple of `repeats`, which the load-time checks ensure
// for a loaded model.
Array grouped_attention(const Array& q, const Array& keys, const Array& values, int64_t repeats, float scale,
                        const std::optional<Array>& mask) {
  if (!q.ok()) return q;
  if (!keys.ok()) return keys;
  const ar::Shape qs = q.shape();  // [B, H, L, D]
  const int64_t B = qs[0], H = qs[1], L = qs[2], D = qs[3], S = keys.dim(2), KV = H / repeats;
  // Query heads kv * r ... kv * r + r - 1 share key-value head kv: the r query blocks of one
  // group stack into one matrix against that head's keys.
  Array qg = ar::reshape(q, {B, KV, repeats * L, D});
  Array s = ar::multiply(ar::matmul(qg, ar::transpose(keys, {0, 1, 3, 2})), Array(scale));
  // Stacked rows hold several query heads, so the scores are unfolded to [B, KV, repeats, L, S]
  // for the mask to apply to each head's L rows, then folded again. With 32 heads, 4 repeats and L
  // = 20 that is 8 matrices of 80 rows.
  if (mask) s = ar::reshape(ar::add(ar::reshape(s, {B, KV, repeats, L, S}), ar::expand_dims(*mask, 2)), {B, KV, repeats * L, S});
  Array o = ar::matmul(ar::softmax(s, {-1}, false), values);
  // Groups are made of consecutive heads, so a plain reshape puts the query heads back in order.
  return ar::reshape(o, {B, H, L, D});
}

namespace {

// Up to this many new positions go through the decode attention kernel.
constexpr int64_t kDecodeRows = 16;

}  // namespace

// Runs new tokens through the layers and returns their normalized hidden states, not logits. Each
// layer also appends the tokens' keys and values to its cache. `offset` is the absolute position
// of the first new token and should equal the number of positions already cached, because it
// drives both the rotation and the causal limit.
Array qwen3_model_forward(MlxBackend& backend, const Array& ids, uint64_t offset) {
  Qwen3Model& m = backend.model;
  if (auto bad = check_token_ids(ids, m.embed_tokens.weight.dim(0))) return Array::failed(*bad);
  Array h = array::embedding_forward(m.embed_tokens, ids);
  if (!h.ok()) return h;
  const int64_t n = ids.dim(1);
  const int64_t a = static_cast<int64_t>(offset);
  // Decode steps and short chunks read the cache once per key-value group with the causal
  // limit applied in the kernel; longer runs (prefill) use the stacked products and the mask.
  const bool decode = n <= kDecodeRows;
  std::optional<Array> mask;  // made at its first use
  for (auto& layer : m.layers) {
    Array r = h;
    Array x = rms_norm(h, layer.input_layernorm);
    if (!x.ok()) return x;
    const int64_t B = x.dim(0), L = x.dim(1);
    const int64_t H = static_cast<int64_t>(layer.num_attention_heads);
    const int64_t KV = static_cast<int64_t>(layer.num_key_value_heads);
    const int64_t D = static_cast<int64_t>(layer.head_dim);
    Array q = ar::transpose(ar::reshape(array::qlinear_forward(layer.self_attn.q_proj, x), {B, L, H, D}), {0, 2, 1, 3});
    Array k = ar::transpose(ar::reshape(array::qlinear_forward(layer.self_attn.k_proj, x), {B, L, KV, D}), {0, 2, 1, 3});
    Array v = ar::transpose(ar::reshape(array::qlinear_forward(layer.self_attn.v_proj, x), {B, L, KV, D}), {0, 2, 1, 3});
    // The norms come before rotation and caching, so cached keys are already normalized and
    // rotated and can be reused without further work.
    if (layer.self_attn.q_norm) q = qk_norm(q, *layer.self_attn.q_norm);
    if (layer.self_attn.k_norm) k = qk_norm(k, *layer.self_attn.k_norm);
    const int dims = static_cast<int>(layer.rope->head_dim);
    // Rotation starts at the absolute position `a`. Restarting at 0 for each call would give a new
    // token the wrong distance to cached keys, which were rotated at their own positions.
    q = ar::rope(q, dims, false, layer.rope->rope_theta, 1.0f, a);
    k = ar::rope(k, dims, false, layer.rope->rope_theta, 1.0f, a);
    // Checked before the append so that a failed projection or rotation never reaches the cache.
    if (!q.ok()) return q;
    if (!k.ok()) return k;
    if (!v.ok()) return v;
    auto [K, V] = kv_cache_append(layer, k, v);
    const float scale = 1.0f / std::sqrt(static_cast<float>(layer.head_dim));
    Array o;
    // The row limit counts cache columns from `a`, so a chunk takes the kernel only when the cache
    // holds exactly a + n positions. A single token has nothing later to hide and needs no limit.
    if (decode && (n == 1 || (K.ok() && K.dim(2) == a + n))) {
      // A single token sees the whole cache; a chunk's limit is the mask's (row i sees a + i).
      o = ar::decode_attention(q, K, V, scale, n == 1 ? std::nullopt : std::optional<int64_t>(a));
    } else {
      // The mask depends only on n and a, which are the same for every layer, so one mask serves
      // the whole pass.
      if (n >= 2 && !mask) mask = causal_mask(n, a);
      o = grouped_attention(q, K, V, H / KV, scale, mask);
    }
    o = array::qlinear_forward(layer.self_attn.o_proj, ar::reshape(ar::transpose(o, {0, 2, 1, 3}), {B, L, H * D}));
    h = ar::add(r, o);
    r = h;
    x = rms_norm(h, layer.post_attention_layernorm);
    Array f;
    if (std::holds_alternative<Qwen3FeedForward::Dense>(layer.mlp.kind)) {
      f = qwen3_mlp_block(layer.mlp, x);
    } else {
      if (!x.ok()) return x;
      // Expert routing works on a flat token list; the saved shape restores [B, L, hidden] for the
      // residual sum. The status is tested first because the shape is read here.
      f = ar::reshape(qwen3_mlp_block(layer.mlp, ar::reshape(x, {B * L, x.dim(2)})), x.shape());
    }
    h = ar::add(r, f);
    if (!h.ok()) return h;
  }
  return rms_norm(h, m.norm);
}

namespace {

Array ids_array(std::span<const uint32_t> ids) {
  std::vector<int32_t> v(ids.size());
  // Ids of 2^31 and above turn negative here; check_token_ids() rejects them before the embedding
  // lookup.
  for (size_t i = 0; i < ids.size(); ++i) v[i] = static_cast<int32_t>(ids[i]);
  return Array::from_vector(std::move(v), {1, static_cast<int64_t>(ids.size())});
}

}  // namespace

// Returns one logit per vocabulary entry for the token after `ids`. The cache grows by ids.size()
// positions, so the next call continues at offset + ids.size().
InferenceResult<std::vector<float>> qwen3_forward(MlxBackend& backend, std::span<const uint32_t> ids, uint64_t offset) {
  if (ids.empty()) return failed("forward: no token ids to run");
  Array h = qwen3_model_forward(backend, ids_array(ids), offset);
  if (!h.ok()) return failed(fmt::format("forward: {}", h.error().message));
  // Only the last position's logits are returned, so only its row goes through the output
  // projection (rows are independent; the other n - 1 rows of vocabulary-wide products are waste).
  const int64_t n = h.dim(1);
  Array logits = array::qlinear_forward(backend.model.lm_head, ar::slice_axis(h, 1, n - 1, n));
  if (!logits.ok()) return failed(fmt::format("forward: {}", logits.error().message));
  Array last = ar::reshape(logits, {-1});
  if (!last.ok()) return failed(fmt::format("reshape logits: {}", last.error().message));
  if (auto r = ar::eval(last); !r) return failed(fmt::format("eval logits: {}", r.error().message));
  // Weights may be held in a narrower float type, so the logits are converted before the typed
  // copy to the host.
  auto host = ar::astype(last, ar::Dtype::float32).to_vector<float>();
  if (!host) return failed(fmt::format("eval logits: {}", host.error().message));
  return std::move(*host);
}

// Turns a text into a unit-length vector from the hidden state of its last token, which has
// attended to the tokens before it. This replaces any generation in progress on the same backend:
// the old cache is dropped, and afterwards it holds this text's positions.
InferenceResult<std::vector<float>> qwen3_forward_hidden(MlxBackend& backend, std::string_view text) {
  // The pass below starts at offset 0, which is right only with an empty cache.
  backend.clear_kv_cache();
  auto ids = backend.encode(text);
  if (!ids) return std::unexpected(ids.error());
  const size_t hidden = static_cast<size_t>(backend.config.hidden_size);
  // Text without tokens gives a zero vector of the usual width rather than an error.
  if (ids->empty()) return std::vector<float>(hidden, 0.0f);
  Array h = qwen3_model_forward(backend, ids_array(*ids), 0);
  if (!h.ok()) return failed(fmt::format("forward_hidden: {}", h.error().message));
  const int64_t n = h.dim(1);
  Array last = ar::reshape(ar::slice_axis(h, 1, n - 1, n), {-1});
  if (!last.ok()) return failed(fmt::format("reshape: {}", last.error().message));
  if (auto r = ar::eval(last); !r) return failed(fmt::format("eval: {}", r.error().message));
  auto v = ar::astype(last, ar::Dtype::float32).to_vector<float>();
  if (!v) return failed(fmt::format("eval: {}", v.error().message));
  float s = 0;
  for (float x : *v) s += x * x;
  // Division by the Euclidean length turns [3, 4] into [0.6, 0.8], so a dot product of two results
  // is their cosine similarity. A zero vector is returned unchanged.
  if (s > 0) {
    const float norm = std::sqrt(s);
    for (auto& x : *v) x /= norm;
  }
  return std::move(*v);
}

}  // namespace vek::backend
