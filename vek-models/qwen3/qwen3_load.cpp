// Qwen3 configuration and loading a model folder: config.json, the safetensors weights (dense,
// quantized, mixture of experts, or the text tower of a Qwen2.5-VL checkpoint) and the
// tokenizer.
#include <map>

#include "records/json/json.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-models/qwen3/qwen3.hpp"

namespace vek::json {

// Builds a ready Qwen3Backend from a model folder, or returns an error and no backend. The field
// tables below let the JSON reader fill the configuration, whose limits are checked before a
// tensor is read or a size is computed from it. The tensors then sit in one map from name to
// array, and each part of the model picks its own by a name built from the layer number. Once the
// layers are complete, their weights are evaluated together and the tokenizer is read last. The
// backend is a local value until the final return, so a failure on the way leaves nothing half
// loaded.
template <>
struct Record<vek::array::QuantConfig> {
  static constexpr std::string_view name = "QuantConfig";
  static auto fields() {
    using Q = vek::array::QuantConfig;
    // The order is also that of the array form: [64, 4] gives group_size 64 and bits 4. Neither
    // field has a default, so an empty object is refused for the missing group_size.
    return std::tuple{field("group_size", &Q::group_size), field("bits", &Q::bits)};
  }
};

template <>
struct Record<vek::backend::Qwen3Config> {
  static constexpr std::string_view name = "Qwen3Config";
  static auto fields() {
    using C = vek::backend::Qwen3Config;
    // The order of the fields is part of the format, since a configuration may come as an array:
    // [64, 128, 2, 4, 2, null, 300, 1e-6] leaves head_dim empty and gives vocab_size 300. Fields
    // after rms_norm_eps may be left out; that one may not. A new field belongs at the end, with a
    // default, or existing arrays change their meaning.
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


// The loading test compares the target of the first log record with this text.
constexpr std::string_view kTarget = "vek_inference::backend::mlx";

using inference::failed;

void info(std::string_view message, std::vector<log::Field> fields = {}) {
  // The message goes in as an argument of "{}", so braces inside it are printed and not read as
  // placeholders.
  log::write(log::Level::info, kTarget, std::move(fields), "{}", message);
}

// The loaded invariants the forward pass relies on; refused at load instead of failing later.
std::optional<std::string> check_invariants(const Qwen3Config& c) {
  // Far above any real model, and low enough that no product of two shapes overflows.
  constexpr uint64_t kWidth = uint64_t{1} << 20;
  // With both heads and head_dim at most 65536, their product stays within 2^32, far inside 64
  // bits.
  constexpr uint64_t kCount = uint64_t{1} << 16;
  // Optional members that are absent count as 0 here and so pass the upper limit.
  const std::pair<std::string_view, std::pair<uint64_t, uint64_t>> sizes[] = {
      {"hidden_size", {c.hidden_size, kWidth}},
      {"intermediate_size", {c.intermediate_size, kWidth}},
      {"num_attention_heads", {c.num_attention_heads, kCount}},
      {"num_key_value_heads", {c.num_key_value_heads, kCount}},
      {"head_dim", {c.head_dim.value_or(0), kCount}},
      {"vocab_size", {c.vocab_size, uint64_t{1} << 24}},
      {"max_position_embeddings", {c.max_position_embeddings, uint64_t{1} << 24}},
      {"num_experts", {c.num_experts.value_or(0), kCount}},
      {"num_experts_per_tok", {c.num_experts_per_tok.value_or(0), kCount}},
      {"num_hidden_layers", {c.num_hidden_layers, kCount}},
  };
  // The first size over its limit, in the order of the table, gives the message. A size equal to
  // the limit passes: 65536 layers are accepted, 100001 are not.
  for (const auto& [name, v] : sizes)
    if (v.first > v.second) return fmt::format("invalid config: {} {} is larger than {}", name, v.first, v.second);
  if (c.head_dimension() == 0) return "invalid config: head dimension is 0 (num_attention_heads is 0 and no head_dim)";
  // Has to come before the remainder below, which is undefined for a divisor of 0.
  if (c.num_key_value_heads == 0) return "invalid config: num_key_value_heads is 0";
  // Each key-value head serves a whole number of query heads: 4 query heads over 2 key-value heads
  // is 2 each, while 4 over 3 is refused.
  if (c.num_attention_heads % c.num_key_value_heads != 0) {
    return fmt::format("invalid config: num_key_value_heads {} does not divide num_attention_heads {}",
                       c.num_key_value_heads, c.num_attention_heads);
  }
  // is_moe comes first because it proves that both optionals hold a value before they are read.
  // Routing cannot pick more experts than there are.
  if (c.is_moe() && (*c.num_experts_per_tok > *c.num_experts || *c.num_experts == 0)) {
    return fmt::format("invalid config: num_experts_per_tok {} with {} experts", *c.num_experts_per_tok,
                       *c.num_experts);
  }
  return std::nullopt;
}

// The text tower of a Qwen2.5-VL checkpoint: "language_model." names lose that prefix, every
// other tensor is dropped.
void keep_language_model(WeightMap& map) {
  // Either name of the embedding table marks such a checkpoint; any other map is left untouched.
  if (map.empty() || (!map.contains("language_model.model.embed_tokens.weight") &&
                      !map.contains("language_model.model.embed_tokens.biases"))) {
    return;
  }
  constexpr std::string_view prefix = "language_model.";
  WeightMap kept;
  kept.reserve(map.size());
  std::map<std::string, uint64_t> dropped;
  uint64_t dropped_count = 0;
  // "language_model.model.norm.weight" becomes "model.norm.weight", the name the loader asks for.
  // The arrays are moved out, so the old map is of no use afterwards and is replaced below.
  for (auto& [name, a] : map) {
    if (name.starts_with(prefix)) {
      kept.insert_or_assign(name.substr(prefix.size()), std::move(a));
    } else {
      ++dropped_count;
      // Counts by the part before the first dot. A name without a dot counts whole, since find
      // then returns npos and substr takes everything.
      ++dropped[name.substr(0, name.find('.'))];
    }
  }
  map = std::move(kept);
  std::string prefixes = "{";
  for (const auto& [p, n] : dropped) {
    // More than the opening brace means an entry is already there. The ordered map keeps the
    // logged text the same from run to run.
    if (prefixes.size() > 1) prefixes += ", ";
    prefixes += fmt::format("\"{}\": {}", p, n);
  }
  prefixes += "}";
  info("qwen2.5-vl: kept `language_model.*` subtree, dropped vision tensors (text-only path)",
       {{"text_keys", std::to_string(map.size())},
        {"dropped", std::to_string(dropped_count)},
        {"dropped_prefixes", prefixes}});
}

// A layer of the model. Its products of many rows (a prefill) round their input to int8 as a
// decode step's do: several times faster on the CPU, and one arithmetic for a position whether
// it came in a prefill or a step.
Result<QLinear> load_linear(const WeightMap& map, const std::string& prefix, const std::optional<ar::QuantConfig>& quant) {
  auto l = QLinear::load(map, prefix, quant);
  if (l) l->input = ar::QuantizedInput::int8;
  return l;
}

// Collects the arrays of one layer for the single evaluation at the end of loading.
void add_params(std::vector<Array>& out, const QLinear& l) {
  for (auto& [_, a] : l.parameters()) out.push_back(a);
}

// The epsilon comes from the configuration, as the checkpoint is asked only for the weight. The
// message names the full tensor, so a broken checkpoint can be traced to its layer.
InferenceResult<RmsNorm> load_norm_weight(const WeightMap& map, const std::string& prefix, float eps) {
  auto it = map.find(prefix + ".weight");
  if (it == map.end()) return failed(fmt::format("missing {}.weight", prefix));
  return RmsNorm{it->second, eps};
}

InferenceResult<SwitchLinear> load_switch_mlp(const std::string& layer_prefix, const WeightMap& map,
                                              const QuantConfig& quant, std::string_view projection) {
  const std::string base = fmt::format("{}.mlp.switch_mlp.{}", layer_prefix, projection);
  SwitchLinear s;
  // All three tensors are required, unlike for the router, which may be dense. The pointers lead
  // into the local value and are used only within this loop, before it is returned.
  for (auto [suffix, dst] : {std::pair{".weight", &s.weight}, {".scales", &s.scales}, {".biases", &s.biases}}) {
    auto it = map.find(base + suffix);
    if (it == map.end()) return failed(fmt::format("missing {}{}", base, suffix));
    *dst = it->second;
  }
  // The packing is not read from the tensors: it has to come from the configuration they were
  // written with.
  s.group_size = quant.group_size;
  s.bits = quant.bits;
  return s;
}

}  // namespace

uint64_t Qwen3Config::head_dimension() const {
  // A given head_dim wins and need not agree with the division: hidden_size 1024 with 16 heads
  // would give 64, yet a head_dim of 128 stands.
  if (head_dim) return *head_dim;
  // The division by zero is avoided here, and the resulting 0 is refused by check_invariants.
  return num_attention_heads == 0 ? 0 : hidden_size / num_attention_heads;
}

// Checks form only: limits and divisibility are left to check_invariants, so a parsed
// configuration may still hold sizes that cannot be loaded.
Result<Qwen3Config> parse_qwen3_config(std::string_view text) { return json::from_text<Qwen3Config>(text); }

InferenceResult<Qwen3Backend> load_qwen3_model(const fs::path& folder) {
  auto text = file::read_all(folder / "config.json");
  // Wrapping puts the step in front of the text and keeps the kind of the cause, so a caller can
  // still tell an unreadable file from a bad document.
  if (!text) return failed(text.error().wrapped("read config.json: "));
  auto config = parse_qwen3_config(*text);
  if (!config) return failed(config.error().wrapped("parse config.json: "));
  const Qwen3Config& c = *config;
  const uint64_t head_dim = c.head_dimension();
  // Logged before the refusals below, so the log shows the sizes of a model that is then turned
  // down.
  info("loading Qwen3 model via MLX", {{"hidden", std::to_string(c.hidden_size)},
                                       {"layers", std::to_string(c.num_hidden_layers)},
                                       {"heads", std::to_string(c.num_attention_heads)},
                                       {"head_dim", std::to_string(head_dim)},
                                       {"vocab", std::to_string(c.vocab_size)}});
  if (c.use_sliding_window) {
    return failed(
        "sliding-window attention (use_sliding_window=true) isn't implemented in the native MLX backend; route "
        "via vllm-mlx or a remote API");
  }
  // Nothing above computes a shape or reserves memory from the configuration; everything below
  // may, and relies on these limits.
  if (auto bad = check_invariants(c)) return failed(*bad);
  if (c.is_moe()) {
    info("MoE model detected",
         {{"num_experts", std::to_string(*c.num_experts)}, {"experts_per_tok", std::to_string(*c.num_experts_per_tok)}});
  }
  if (c.quantization) {
    info("quantized model", {{"bits", std::to_string(c.quantization->bits)},
                             {"group_size", std::to_string(c.quantization->group_size)}});
  }
  // Chosen before the weights are loaded, so that they are evaluated after the device is settled.
  select_device_from_env();

  info("loading safetensors weights");
  auto loaded = array::load_safetensors_weights(folder);
  if (!loaded) return failed(loaded.error());
  WeightMap map = std::move(*loaded);
  info("tensors loaded", {{"tensors", std::to_string(map.size())}});
  // Must run before the first lookup, because every name below is written without the
  // "language_model." prefix.
  keep_language_model(map);

  const auto& quant = c.quantization;
  const float eps = c.rms_norm_eps;
  // One record shared by all layers, as the rotary settings do not differ between them.
  auto rope = std::make_shared<const RopeSettings>(RopeSettings{head_dim, c.rope_theta});
  Qwen3Backend backend;
  Qwen3Model& m = backend.model;
  m.config = c;
  auto embed = QEmbedding::load(map, "model.embed_tokens", quant);
  if (!embed) return failed(embed.error());
  m.embed_tokens = std::move(*embed);

  m.layers.reserve(c.num_hidden_layers);
  for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = fmt::format("model.layers.{}", i);
    Qwen3Layer layer;
    for (auto [name, dst] : {std::pair{"q_proj", &layer.self_attn.q_proj}, {"k_proj", &layer.self_attn.k_proj},
                             {"v_proj", &layer.self_attn.v_proj}, {"o_proj", &layer.self_attn.o_proj}}) {
      auto l = load_linear(map, fmt::format("{}.self_attn.{}", p, name), quant);
      if (!l) return failed(l.error());
      *dst = std::move(*l);
    }
    // Each norm is optional on its own. A checkpoint without the tensor leaves the member empty
    // instead of failing, so a model may have a q_norm and no k_norm.
    for (auto [name, dst] : {std::pair{"q_norm", &layer.self_attn.q_norm}, {"k_norm", &layer.self_attn.k_norm}}) {
      const std::string prefix = fmt::format("{}.self_attn.{}", p, name);
      if (!map.contains(prefix + ".weight")) continue;
      auto n = load_norm_weight(map, prefix, eps);
      if (!n) return std::unexpected(n.error());
      *dst = std::move(*n);
    }
    if (c.is_moe()) {
      // The expert projections are read with scales and biases, whose group size and bits only the
      // quantization member gives.
      if (!quant) return failed("MoE models require quantization config");
      Qwen3FeedForward::MoE moe;
      // The router may be dense in a quantized model: without scales in the checkpoint it loads
      // unquantized, although `quant` is passed.
      auto gate = load_linear(map, p + ".mlp.gate", quant);
      if (!gate) return failed(gate.error());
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
        auto l = load_linear(map, fmt::format("{}.mlp.{}", p, name), quant);
        if (!l) return failed(l.error());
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
    // The head counts are copied into the layer, so that functions given only a layer do not need
    // the configuration.
    layer.num_attention_heads = c.num_attention_heads;
    layer.num_key_value_heads = c.num_key_value_heads;
    layer.head_dim = head_dim;
    layer.rope = rope;
    m.layers.push_back(std::move(layer));
  }
  auto norm = load_norm_weight(map, "model.norm", eps);
  if (!norm) return std::unexpected(norm.error());
  m.norm = std::move(*norm);
  // Without an lm_head.weight the output projection is tied: it loads from the embedding's tensors
  // and shares their buffer.
  auto head = load_linear(map, map.contains("lm_head.weight") ? "lm_head" : "model.embed_tokens", quant);
  if (!head) return failed(head.error());
  m.lm_head = std::move(*head);

  // Gathers the weights for one evaluation, so that a failure there is reported as a load error
  // and not by the first forward pass.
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
      // The variant has two kinds, so a layer that is not dense holds experts.
      const auto& e = std::get<Qwen3FeedForward::MoE>(l.mlp.kind);
      add_params(all, e.gate);
      for (const auto* s : {&e.gate_proj, &e.up_proj, &e.down_proj}) {
        all.insert(all.end(), {s->weight, s->scales, s->biases});
      }
    }
    all.push_back(l.input_layernorm.weight);
    all.push_back(l.post_attention_layernorm.weight);
  }
  all.push_back(m.norm.weight);
  add_params(all, m.lm_head);
  if (auto r = ar::eval(all); !r) return failed(r.error().wrapped("eval weights: "));

  // Read last: a folder with a bad tokenizer fails only after its weights have loaded.
  auto tok = tokenizer::Tokenizer::from_file(folder / "tokenizer.json");
  if (!tok) return failed(tok.error().wrapped("load tokenizer: "));
  backend.tokenizer = std::move(*tok);
  // The backend and its model each keep a copy of the configuration; a change to one does not
  // reach the other.
  backend.config = c;
  info("MLX model loaded successfully");
  return backend;
}

}  // namespace vek::backend
