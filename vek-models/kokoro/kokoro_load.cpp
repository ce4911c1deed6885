// Kokoro loading: the weights file, the fixed configuration and the parts of the network found
// from the tensor names present.

#include "vek-array/safetensors.hpp"
#include "vek-base/log.hpp"
#include "vek-models/kokoro/detail/kokoro_errors.hpp"
#include "vek-models/kokoro/kokoro_steps.hpp"
#include "vek-models/qwen3/qwen3.hpp"

namespace vek::backend {

namespace fs = std::filesystem;
namespace ke = kokoro_errors;

namespace {

constexpr std::string_view kTarget = "vek_inference::backend::mlx_kokoro";
constexpr std::string_view kSingleFile = "kokoro-v1_0.safetensors";
// This and the next three constants are upper limits, not required counts: the loaders stop at the
// first index with no weight, and tensors past a limit are left unread without an error.
constexpr int kDurationConvs = 5;
constexpr int kUpsampleLayers = 8;
constexpr int kResblocksPerGroup = 3;
constexpr int kConvsPerResblock = 6;
constexpr int32_t kUpsampleStrides[] = {8, 8, 2, 2};

// The message goes in as an argument of the fixed "{}" format, so braces inside it are printed and
// not parsed.
void info(std::string_view message, std::vector<log::Field> fields = {}) {
  log::write(log::Level::info, kTarget, std::move(fields), "{}", message);
}

// The number of indexed entries right after `prefix`; at least 1.
uint64_t count_indices(const WeightMap& weights, std::string_view prefix) {
  // A count of 0 is raised to 1 so that the caller still tries index 0 and fails on its tensors;
  // otherwise a checkpoint with no such entries would load as an encoder without layers.
  return std::max<uint64_t>(1, array::count_weight_indices(weights, prefix));
}

// Turns a loading error of the array library into an inference-failed one, so callers can pass it
// on unchanged. The quantization settings in the config apply to layers stored quantized.
InferenceResult<QLinear> load_qlinear(const WeightMap& weights, const std::string& prefix, const KokoroConfig& c) {
  auto l = QLinear::load(weights, prefix, c.quantization);
  if (!l) return ke::failed(l.error());
  return std::move(*l);
}

// `p` carries no trailing dot, since each suffix below begins with one. All six projections and
// both norm weights are required, and the first one that fails to load ends the function with its
// error.
InferenceResult<AlbertLayer> load_albert_layer(const WeightMap& w, const std::string& p, const KokoroConfig& c) {
  AlbertLayer layer;
  for (auto [name, dst] : {std::pair{".attention.query", &layer.query}, {".attention.key", &layer.key},
                           {".attention.value", &layer.value}, {".attention.dense", &layer.dense}}) {
    auto l = load_qlinear(w, p + name, c);
    if (!l) return std::unexpected(l.error());
    *dst = std::move(*l);
  }
  auto attention_norm = load_kokoro_layer_norm(w, p + ".attention.LayerNorm");
  if (!attention_norm) return std::unexpected(attention_norm.error());
  layer.attention_layer_norm = std::move(*attention_norm);
  for (auto [name, dst] : {std::pair{".ffn", &layer.ffn}, {".ffn_output", &layer.ffn_output}}) {
    auto l = load_qlinear(w, p + name, c);
    if (!l) return std::unexpected(l.error());
    *dst = std::move(*l);
  }
  auto full_norm = load_kokoro_layer_norm(w, p + ".full_layer_layer_norm");
  if (!full_norm) return std::unexpected(full_norm.error());
  layer.full_layer_layer_norm = std::move(*full_norm);
  layer.num_heads = c.plbert_heads;
  // Integer division: 768 / 12 = 64. The width has to be a multiple of the head count, or the
  // remainder would be lost.
  layer.head_dim = c.plbert_width / c.plbert_heads;
  return layer;
}

InferenceResult<KokoroConv> load_conv(const WeightMap& w, const std::string& prefix) {
  auto weight = mlx_kokoro::get_tensor(w, prefix + ".weight");
  if (!weight) return std::unexpected(weight.error());
  // A missing bias is no error here; it stays an empty optional and the convolution runs without
  // one.
  return KokoroConv{std::move(*weight), array::find_weight(w, prefix + ".bias")};
}

InferenceResult<DurationPredictor> load_duration_predictor(const WeightMap& w) {
  DurationPredictor d;
  // The list ends at the first gap: with weights 0, 1 and 3 present, two convolutions are loaded.
  // With none present it stays empty, and loading still succeeds.
  for (int i = 0; i < kDurationConvs; ++i) {
    const std::string p = fmt::format("duration_predictor.conv_layers.{}", i);
    auto weight = array::find_weight(w, p + ".weight");
    if (!weight) break;
    d.conv_layers.push_back(KokoroConv{std::move(*weight), array::find_weight(w, p + ".bias")});
  }
  // Tested first because load_kokoro_linear treats a missing weight as a failure, while a
  // checkpoint without this layer is accepted.
  if (w.contains("duration_predictor.output.weight")) {
    auto out = load_kokoro_linear(w, "duration_predictor.output");
    if (!out) return std::unexpected(out.error());
    d.output = std::move(*out);
  }
  return d;
}

// Has three outcomes: an error, success with an empty optional when the layer is absent, and
// success with a layer. Callers must check the outer result before they look at the optional.
InferenceResult<std::optional<QLinear>> load_optional_qlinear(const WeightMap& w, const std::string& prefix,
                                                              const KokoroConfig& c) {
  // Either name is enough to count the layer as present. From then on an incomplete set of tensors
  // is an error and no longer an absent layer.
  if (!w.contains(prefix + ".weight") && !w.contains(prefix + ".scales")) return std::optional<QLinear>{};
  auto l = load_qlinear(w, prefix, c);
  if (!l) return std::unexpected(l.error());
  return std::optional<QLinear>(std::move(*l));
}

InferenceResult<WeightMap> load_weights(const fs::path& folder) {
  const fs::path single = folder / kSingleFile;
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as absent and
  // leads to the folder search below. When the single file exists but fails to load, that error is
  // returned and the folder search is not tried.
  if (fs::exists(single, ec)) {
    info("loading kokoro-v1_0.safetensors");
    auto file = array::load_safetensors(single);
    if (!file) return ke::failed(file.error(), ke::load_safetensors(file.error().message));
    WeightMap map;
    map.reserve(file->tensors.size());
    // Moves the entries out of the file's own container into the map type the loaders take; if a
    // name occurs twice, the later entry wins.
    for (auto& [name, a] : file->tensors) map.insert_or_assign(std::move(name), std::move(a));
    return map;
  }
  info("loading safetensors via index");
  auto map = array::load_safetensors_weights(folder);
  if (!map) return ke::failed(map.error());
  return std::move(*map);
}

}  // namespace

namespace mlx_kokoro {
// The lookup for required tensors: find_weight reports absence as an empty optional, and this
// turns it into a failure that names the tensor, such as "missing tensor:
// decoder.conv_pre.weight".
InferenceResult<Array> get_tensor(const WeightMap& weights, const std::string& name) {
  auto a = array::find_weight(weights, name);
  if (!a) return ke::failed(ke::missing_tensor(name));
  return std::move(*a);
}
}  // namespace mlx_kokoro

InferenceResult<KokoroLinear> load_kokoro_linear(const WeightMap& weights, const std::string& prefix) {
  auto weight = mlx_kokoro::get_tensor(weights, prefix + ".weight");
  if (!weight) return std::unexpected(weight.error());
  return KokoroLinear{std::move(*weight), array::find_weight(weights, prefix + ".bias")};
}

// The epsilon is fixed here and not read from the weights.
InferenceResult<KokoroLayerNorm> load_kokoro_layer_norm(const WeightMap& weights, const std::string& prefix) {
  auto weight = mlx_kokoro::get_tensor(weights, prefix + ".weight");
  if (!weight) return std::unexpected(weight.error());
  return KokoroLayerNorm{std::move(*weight), array::find_weight(weights, prefix + ".bias"), 1e-12f};
}

InferenceResult<PlBertEncoder> load_plbert_encoder(const WeightMap& w, const KokoroConfig& c) {
  PlBertEncoder e;
  for (auto [name, dst] : {std::pair{"bert.embeddings.word_embeddings.weight", &e.word_embeddings},
                           {"bert.embeddings.position_embeddings.weight", &e.position_embeddings},
                           {"bert.embeddings.token_type_embeddings.weight", &e.token_type_embeddings}}) {
    auto t = mlx_kokoro::get_tensor(w, name);
    if (!t) return std::unexpected(t.error());
    *dst = std::move(*t);
  }
  auto mapping = load_kokoro_linear(w, "bert.encoder.embedding_hidden_mapping_in");
  if (!mapping) return std::unexpected(mapping.error());
  e.mapping_in = std::move(*mapping);

  constexpr std::string_view groups_prefix = "bert.encoder.albert_layer_groups.";
  // Groups and their layers are counted separately, then flattened into one list: two groups with
  // two and one layers give 0.0, 0.1, 1.0. Indices must run from 0 without gaps, because the loops
  // ask for each one below the count and a missing one fails the load.
  const uint64_t groups = count_indices(w, groups_prefix);
  for (uint64_t g = 0; g < groups; ++g) {
    const std::string layers_prefix = fmt::format("{}{}.albert_layers.", groups_prefix, g);
    const uint64_t layers = count_indices(w, layers_prefix);
    for (uint64_t l = 0; l < layers; ++l) {
      auto layer = load_albert_layer(w, fmt::format("{}{}", layers_prefix, l), c);
      if (!layer) return std::unexpected(layer.error());
      e.layers.push_back(std::move(*layer));
    }
  }
  // Required although synthesis does not use it: a checkpoint without the pooler weight is
  // rejected.
  auto pooler = load_kokoro_linear(w, "bert.pooler.dense");
  if (!pooler) return std::unexpected(pooler.error());
  e.pooler = std::move(*pooler);
  return e;
}

InferenceResult<IstftNetDecoder> load_istftnet_decoder(const WeightMap& w) {
  IstftNetDecoder d;
  auto pre = load_conv(w, "decoder.conv_pre");
  if (!pre) return std::unexpected(pre.error());
  d.conv_pre = std::move(*pre);
  for (int i = 0; i < kUpsampleLayers; ++i) {
    const std::string p = fmt::format("decoder.ups.{}", i);
    auto weight = array::find_weight(w, p + ".weight");
    if (!weight) break;
    // Strides are not stored in the weights, so they follow from the position: 8, 8, 2, 2, then 2
    // for further layers. Four layers lengthen the sequence 8·8·2·2 = 256 times when each kernel
    // exceeds its stride by an even amount; the inverse transform's hop of 4 comes on top.
    const int32_t stride = i < 4 ? kUpsampleStrides[i] : 2;
    d.ups.push_back(UpsampleLayer{std::move(*weight), array::find_weight(w, p + ".bias"), stride});
  }
  for (size_t u = 0; u < d.ups.size(); ++u) {
    std::vector<Resblock> group;
    // Resblocks are numbered in one flat sequence, three to an upsample layer, so layer 2 owns 6,
    // 7 and 8. A gap ends just this group; the next still starts at its own multiple of three.
    for (size_t r = kResblocksPerGroup * u; r < kResblocksPerGroup * (u + 1); ++r) {
      // Keeps blocks without convolutions out of the group: the decoder computes such a block as x
      // + x, which would change the group's mean.
      if (!w.contains(fmt::format("decoder.resblocks.{}.convs.0.weight", r))) break;
      Resblock block;
      for (int c = 0; c < kConvsPerResblock; ++c) {
        const std::string p = fmt::format("decoder.resblocks.{}.convs.{}", r, c);
        auto weight = array::find_weight(w, p + ".weight");
        if (!weight) break;
        // Dilations alternate by position, 1, 3, 1, 3, 1, 3; like the strides, they are not in the
        // weights.
        block.push_back(DecoderConv{std::move(*weight), array::find_weight(w, p + ".bias"), c % 2 == 0 ? 1 : 3});
      }
      group.push_back(std::move(block));
    }
    // Pushed even when empty, because the decoder picks a group by the index of its upsample layer
    // and a skipped entry would shift the later ones.
    d.resblocks.push_back(std::move(group));
  }
  auto post = load_conv(w, "decoder.conv_post");
  if (!post) return std::unexpected(post.error());
  d.conv_post = std::move(*post);
  // With 16 points there are 16 / 2 + 1 = 9 bins, so conv_post has to give at least 18 channels, 9
  // log magnitudes and 9 phases. With fewer, the waveform step takes the first channel as the
  // samples.
  d.n_fft = 16;
  d.hop = 4;
  return d;
}

InferenceResult<KokoroBackend> build_kokoro_backend(const WeightMap& w, fs::path model_dir) {
  KokoroBackend b;
  // A reference to the backend's own config, so the layers are loaded with the same settings the
  // backend later carries.
  const KokoroConfig& c = b.config;
  auto encoder = load_plbert_encoder(w, c);
  if (!encoder) return std::unexpected(encoder.error());
  b.encoder = std::move(*encoder);
  info("PLBert text encoder loaded");

  auto projection = load_qlinear(w, "bert_encoder", c);
  if (!projection) return std::unexpected(projection.error());
  b.bert_encoder = std::move(*projection);
  info("BERT → hidden projection loaded");

  auto durations = load_duration_predictor(w);
  if (!durations) return std::unexpected(durations.error());
  b.duration_predictor = std::move(*durations);
  info("Duration predictor loaded");

  if (w.contains("style_encoder.proj.weight")) {
    auto proj = load_kokoro_linear(w, "style_encoder.proj");
    if (!proj) return std::unexpected(proj.error());
    b.style_encoder.proj = std::move(*proj);
  }
  info("Style encoder loaded");

  auto text_proj = load_optional_qlinear(w, "text_to_mel.text_proj", c);
  if (!text_proj) return std::unexpected(text_proj.error());
  auto style_proj = load_optional_qlinear(w, "text_to_mel.style_proj", c);
  if (!style_proj) return std::unexpected(style_proj.error());
  b.text_to_mel = TextToMel{std::move(*text_proj), std::move(*style_proj)};
  info("Text-to-mel synthesizer loaded");

  auto decoder = load_istftnet_decoder(w);
  if (!decoder) return std::unexpected(decoder.error());
  b.decoder = std::move(*decoder);
  info("iSTFTNet decoder loaded");
  b.model_dir = std::move(model_dir);
  return b;
}

InferenceResult<KokoroBackend> load_kokoro_model(const fs::path& folder) {
  const KokoroConfig c;
  info("loading Kokoro TTS model via MLX", {{"hidden", std::to_string(c.hidden)},
                                            {"style_dim", std::to_string(c.style_dim)},
                                            {"n_token", std::to_string(c.n_token)}});
  // Comes before the weights are read, so the device choice is in place when the first arrays are
  // created.
  select_device_from_env();
  auto weights = load_weights(folder);
  if (!weights) return std::unexpected(weights.error());
  info("Kokoro tensors loaded", {{"tensors", std::to_string(weights->size())}});
  // The map is local to this function; the backend keeps the arrays its parts picked, and the map
  // goes away on return.
  auto backend = build_kokoro_backend(*weights, folder);
  if (!backend) return backend;
  info("Kokoro TTS model loaded successfully");
  return backend;
}

}  // namespace vek::backend
