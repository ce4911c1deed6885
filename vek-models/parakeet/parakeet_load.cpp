// Loading a Parakeet model folder: the vocabulary, the fixed tensor names of every layer, and
// the one evaluation of all weights; also the forward rules of the shared layer types.
#include <algorithm>

#include "records/json/json.hpp"
#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-base/utf8.hpp"
#include "vek-models/common/detail/device.hpp"
#include "vek-models/parakeet/detail/parakeet_errors.hpp"
#include "vek-models/parakeet/parakeet.hpp"

namespace vek::backend {

namespace fs = std::filesystem;
namespace ar = vek::array;
namespace errors = parakeet_errors;

namespace {

using inference::failed;

void info(std::string_view message, std::vector<log::Field> fields = {}) {
  log::write(log::Level::info, errors::kLogTarget, std::move(fields), "{}", message);
}

// The error_code overload does not throw; a path that cannot be examined counts as absent.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// One token per line; a "\r" before the "\n" is dropped, and no line follows a final "\n".
std::vector<std::string> vocabulary_lines(std::string_view text) {
  std::vector<std::string> out;
  // A line's position becomes its token id, so empty lines are kept: "a\n\nb" gives "a", "" and
  // "b" with ids 0, 1 and 2.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only a terminated line loses its "\r": "a\r\nb\r" gives "a" and "b\r".
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    // After an unterminated line the start moves to the end of the text, which ends the loop.
    start = terminated ? end + 1 : text.size();
  }
  return out;
}

// The pieces of "model"."vocab": an array's strings in order, or an object's members with
// non-negative integer ids, ordered by id (members with equal ids in key order).
std::optional<std::vector<std::string>> vocabulary_of(const json::Value& doc) {
  // Each lookup yields null when the level above is missing or is not an object, so a document of
  // another shape ends in nullopt instead of an error here.
  const json::Value* model = doc.is_object() ? doc.find("model") : nullptr;
  const json::Value* vocab = model && model->is_object() ? model->find("vocab") : nullptr;
  if (vocab == nullptr) return std::nullopt;
  std::vector<std::string> out;
  if (vocab->is_array()) {
    for (const auto& v : vocab->as_array())
      if (v.is_string()) out.push_back(v.as_string());
  } else if (vocab->is_object()) {
    // The pairs point at keys owned by the document, which outlives this function, so sorting
    // moves pointers and the strings are copied once, in final order.
    std::vector<std::pair<uint64_t, const std::string*>> ids;
    for (const auto& [key, v] : vocab->as_object())
      if (v.is_u64()) ids.emplace_back(v.as_u64(), &key);
    // Ids 2, 0, 1 for "c", "a", "b" come out as "a", "b", "c". The sort must be stable for equal
    // ids to keep the member order.
    std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, key] : ids) out.push_back(*key);
  }
  // A vocabulary that yields no pieces is treated like a missing one, so the caller reports both
  // the same way.
  if (out.empty()) return std::nullopt;
  return out;
}

// Reads the line-based vocabulary. Invalid UTF-8 is refused before splitting, and an empty file is
// an error, while a file holding just "\n" passes with one empty piece.
InferenceResult<std::vector<std::string>> read_vocab_file(const fs::path& path) {
  auto text = file::read_all(path);
  if (!text) return failed(text.error(), errors::read_vocab(text.error().message));
  if (!utf8::is_valid(*text)) return failed(errors::read_vocab(errors::not_utf8));
  auto lines = vocabulary_lines(*text);
  if (lines.empty()) return failed(errors::empty_vocab);
  return lines;
}

// Reading, the UTF-8 check, parsing and finding the pieces each fail with their own message, so
// the error tells which stage stopped.
InferenceResult<std::vector<std::string>> read_tokenizer_json(const fs::path& path) {
  auto text = file::read_all(path);
  if (!text) return failed(text.error(), errors::read_tokenizer_json(text.error().message));
  if (!utf8::is_valid(*text)) return failed(errors::read_tokenizer_json(errors::not_utf8));
  auto doc = json::parse(*text);
  if (!doc) return failed(doc.error(), errors::parse_tokenizer_json(doc.error().message));
  auto vocab = vocabulary_of(*doc);
  if (!vocab) return failed(errors::no_vocab_in_json);
  return std::move(*vocab);
}

// Assigns each named tensor in order; the first missing one ends the walk.
InferenceResult<void> get_all(const WeightMap& w, const std::string& prefix,
                              std::initializer_list<std::pair<const char*, Array*>> names) {
  // On failure the destinations before the missing tensor have already been assigned. The callers
  // return the error and discard the half-filled structure.
  for (auto [name, dst] : names) {
    // The name is appended to the prefix as it stands, so the separating dot must be in one of the
    // two.
    auto t = mlx_parakeet::get_tensor(w, prefix + name);
    if (!t) return std::unexpected(t.error());
    *dst = std::move(*t);
  }
  return {};
}

// Loads the norm and five linear maps, all of which must have a bias. Shapes are not checked here;
// the form of the position bias weight is checked when the encoder uses it.
InferenceResult<ConformerAttention> load_attention(const WeightMap& w, const std::string& prefix) {
  ConformerAttention a;
  auto norm = load_parakeet_layer_norm(w, prefix + ".norm");
  if (!norm) return std::unexpected(norm.error());
  a.norm = std::move(*norm);
  // The first element spells out std::pair to fix the element type; the braced ones after it are
  // converted to that type.
  for (auto [name, dst] : {std::pair{".q_proj", &a.q_proj}, {".k_proj", &a.k_proj}, {".v_proj", &a.v_proj},
                           {".o_proj", &a.o_proj}, {".pos_bias", &a.pos_bias}}) {
    auto l = load_parakeet_linear_with_bias(w, prefix + name);
    if (!l) return std::unexpected(l.error());
    *dst = std::move(*l);
  }
  return a;
}

// All ten tensors are required. The batch norm's running mean and variance are loaded like
// weights, because the forward pass folds them with the depthwise bias into one scale and shift.
InferenceResult<ConformerConvModule> load_conv_module(const WeightMap& w, const std::string& prefix) {
  ConformerConvModule c;
  auto norm = load_parakeet_layer_norm(w, prefix + ".norm");
  if (!norm) return std::unexpected(norm.error());
  c.norm = std::move(*norm);
  auto r = get_all(w, prefix,
                   {{".pointwise_conv1.weight", &c.pointwise_conv1_weight},
                    {".pointwise_conv1.bias", &c.pointwise_conv1_bias},
                    {".depthwise_conv.weight", &c.depthwise_conv_weight},
                    {".depthwise_conv.bias", &c.depthwise_conv_bias},
                    {".batch_norm.weight", &c.batch_norm_weight},
                    {".batch_norm.bias", &c.batch_norm_bias},
                    {".batch_norm.running_mean", &c.batch_norm_running_mean},
                    {".batch_norm.running_var", &c.batch_norm_running_var},
                    {".pointwise_conv2.weight", &c.pointwise_conv2_weight},
                    {".pointwise_conv2.bias", &c.pointwise_conv2_bias}});
  if (!r) return std::unexpected(r.error());
  return c;
}

// Loads the layers first, then the subsampling and the final norm, so with several tensors missing
// it is a layer's that gets reported.
InferenceResult<ConformerEncoder> load_encoder(const WeightMap& w) {
  ConformerEncoder enc;
  enc.layers.reserve(kParakeetEncoderLayers);
  for (int64_t i = 0; i < kParakeetEncoderLayers; ++i) {
    // The index goes into the prefix and the nested loaders extend it, for example to
    // "encoder.layers.0.ff1.linear1.weight".
    auto layer = load_conformer_layer(w, fmt::format("encoder.layers.{}", i));
    if (!layer) return std::unexpected(layer.error());
    enc.layers.push_back(std::move(*layer));
  }
  ConvSubsampling& s = enc.subsampling;
  // This prefix ends in a dot, so the names have none in front. The tensor names count 0, 2, 4
  // while the arrays count 0, 1, 2, and that order is the order in which the convolutions are
  // applied.
  auto convs = get_all(w, "encoder.subsampling.conv.",
                       {{"0.weight", &s.conv_weight[0]}, {"0.bias", &s.conv_bias[0]},
                        {"2.weight", &s.conv_weight[1]}, {"2.bias", &s.conv_bias[1]},
                        {"4.weight", &s.conv_weight[2]}, {"4.bias", &s.conv_bias[2]}});
  if (!convs) return std::unexpected(convs.error());
  auto norm = load_parakeet_layer_norm(w, "encoder.subsampling.norm");
  if (!norm) return std::unexpected(norm.error());
  s.norm = std::move(*norm);
  auto proj = load_parakeet_linear_with_bias(w, "encoder.subsampling.proj");
  if (!proj) return std::unexpected(proj.error());
  s.proj = std::move(*proj);
  auto final_norm = load_parakeet_layer_norm(w, "encoder.final_norm");
  if (!final_norm) return std::unexpected(final_norm.error());
  enc.final_norm = std::move(*final_norm);
  return enc;
}

// The embedding and both weights of each LSTM layer are required. The layers are appended in
// order, which is the order prediction_step runs them and matches states to them.
InferenceResult<PredictionNetwork> load_prediction(const WeightMap& w) {
  PredictionNetwork p;
  auto embedding = mlx_parakeet::get_tensor(w, "prediction.embedding.weight");
  if (!embedding) return std::unexpected(embedding.error());
  p.embedding = std::move(*embedding);
  for (int64_t i = 0; i < kParakeetLstmLayers; ++i) {
    const std::string prefix = fmt::format("prediction.lstm.layers.{}", i);
    LstmLayer l;
    auto r = get_all(w, prefix, {{".wx", &l.wx}, {".wh", &l.wh}});
    if (!r) return std::unexpected(r.error());
    // An LSTM bias is optional: without it the field stays empty and prediction_step skips the
    // addition.
    if (auto it = w.find(prefix + ".bias"); it != w.end()) l.bias = it->second;
    p.lstm.push_back(std::move(l));
  }
  // This loader accepts a projection without a bias, unlike the encoder's linear maps.
  auto proj = load_parakeet_linear(w, "prediction.proj");
  if (!proj) return std::unexpected(proj.error());
  p.proj = std::move(*proj);
  return p;
}

// The four projections need a weight each, while their biases are optional. The names are complete
// prefixes and ".weight" and ".bias" are added by the linear loader.
InferenceResult<JointNetwork> load_joint(const WeightMap& w) {
  JointNetwork j;
  for (auto [name, dst] : {std::pair{"joint.encoder_proj", &j.encoder_proj}, {"joint.pred_proj", &j.pred_proj},
                           {"joint.joint_proj", &j.joint_proj}, {"joint.duration_proj", &j.duration_proj}}) {
    auto l = load_parakeet_linear(w, name);
    if (!l) return std::unexpected(l.error());
    *dst = std::move(*l);
  }
  return j;
}

// These overloads append the arrays of one building block to the list. An absent bias adds
// nothing, so no unset array reaches the evaluation.
void add(std::vector<Array>& out, const ParakeetLinear& l) {
  out.push_back(l.weight);
  if (l.bias) out.push_back(*l.bias);
}
void add(std::vector<Array>& out, const ParakeetLayerNorm& n) { out.insert(out.end(), {n.weight, n.bias}); }
// Built from the overloads for the norm and the linear map, so a change to either is picked up
// here.
void add(std::vector<Array>& out, const ConformerFeedForward& f) {
  add(out, f.norm);
  add(out, f.linear1);
  add(out, f.linear2);
}

// Every weight array of the model, for the one evaluation after loading.
std::vector<Array> all_weights(const ParakeetBackend& b) {
  // This list is kept by hand. A tensor added to a layer type must be added here too, or it is
  // left out of the evaluation at load time and a failure in it is not reported there.
  std::vector<Array> out;
  const ConvSubsampling& s = b.encoder.subsampling;
  for (int i = 0; i < 3; ++i) out.insert(out.end(), {s.conv_weight[i], s.conv_bias[i]});
  add(out, s.norm);
  add(out, s.proj);
  for (const ConformerLayer& l : b.encoder.layers) {
    add(out, l.ff1);
    add(out, l.mhsa.norm);
    for (const ParakeetLinear* p : {&l.mhsa.q_proj, &l.mhsa.k_proj, &l.mhsa.v_proj, &l.mhsa.o_proj, &l.mhsa.pos_bias})
      add(out, *p);
    const ConformerConvModule& c = l.conv;
    add(out, c.norm);
    // The running mean and variance belong here as well, since they are loaded tensors like the
    // rest.
    out.insert(out.end(), {c.pointwise_conv1_weight, c.pointwise_conv1_bias, c.depthwise_conv_weight,
                           c.depthwise_conv_bias, c.batch_norm_weight, c.batch_norm_bias, c.batch_norm_running_mean,
                           c.batch_norm_running_var, c.pointwise_conv2_weight, c.pointwise_conv2_bias});
    add(out, l.ff2);
    add(out, l.final_norm);
  }
  add(out, b.encoder.final_norm);
  out.push_back(b.prediction.embedding);
  for (const LstmLayer& l : b.prediction.lstm) {
    out.insert(out.end(), {l.wx, l.wh});
    // Follows the optional bias of load_prediction.
    if (l.bias) out.push_back(*l.bias);
  }
  add(out, b.prediction.proj);
  for (const ParakeetLinear* p : {&b.joint.encoder_proj, &b.joint.pred_proj, &b.joint.joint_proj, &b.joint.duration_proj})
    add(out, *p);
  return out;
}

}  // namespace

// The weight is stored as [out, in], so its transpose maps the last axis: x of [5, 2] with a
// weight of [3, 2] gives [5, 3]. With a bias, the product and the sum are a single operation.
Array ParakeetLinear::forward(const Array& x) const {
  Array wt = ar::transpose(weight);
  return bias ? ar::addmm(*bias, x, wt) : ar::matmul(x, wt);
}

// Scale and shift come from the loaded tensors, but eps does not: the loader leaves it at the
// value the type gives it.
Array ParakeetLayerNorm::forward(const Array& x) const { return ar::layer_norm(x, weight, bias, eps); }

// Normalises first, then widens or narrows through linear1, applies SiLU and goes through linear2.
// The residual sum and the factor of one half are left to conformer_layer_forward.
Array ConformerFeedForward::forward(const Array& x) const {
  return linear2.forward(ar::activations::silu(linear1.forward(norm.forward(x))));
}

// The single place where an absent required tensor becomes an error, carrying the full name that
// was looked up. Optional tensors are looked up in the map directly instead.
InferenceResult<Array> mlx_parakeet::get_tensor(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) return failed(errors::missing_tensor(name));
  return it->second;
}

// The weight is required and the bias is optional; forward picks its operation by whether the bias
// is there. Use the variant below where a missing bias must be an error.
InferenceResult<ParakeetLinear> load_parakeet_linear(const WeightMap& w, const std::string& prefix) {
  auto weight = mlx_parakeet::get_tensor(w, prefix + ".weight");
  if (!weight) return std::unexpected(weight.error());
  ParakeetLinear l{std::move(*weight), std::nullopt};
  if (auto it = w.find(prefix + ".bias"); it != w.end()) l.bias = it->second;
  return l;
}

InferenceResult<ParakeetLinear> load_parakeet_linear_with_bias(const WeightMap& w, const std::string& prefix) {
  ParakeetLinear l;
  // get_all writes through a plain Array pointer and the field is an optional, so the bias is read
  // into a local and moved in once both tensors were found.
  Array bias;
  auto r = get_all(w, prefix, {{".weight", &l.weight}, {".bias", &bias}});
  if (!r) return std::unexpected(r.error());
  l.bias = std::move(bias);
  return l;
}

// Both tensors are required, so a norm without a shift is refused.
InferenceResult<ParakeetLayerNorm> load_parakeet_layer_norm(const WeightMap& w, const std::string& prefix) {
  ParakeetLayerNorm n;
  auto r = get_all(w, prefix, {{".weight", &n.weight}, {".bias", &n.bias}});
  if (!r) return std::unexpected(r.error());
  return n;
}

InferenceResult<ConformerFeedForward> load_feed_forward(const WeightMap& w, const std::string& prefix) {
  ConformerFeedForward f;
  auto norm = load_parakeet_layer_norm(w, prefix + ".norm");
  if (!norm) return std::unexpected(norm.error());
  f.norm = std::move(*norm);
  auto l1 = load_parakeet_linear_with_bias(w, prefix + ".linear1");
  if (!l1) return std::unexpected(l1.error());
  f.linear1 = std::move(*l1);
  auto l2 = load_parakeet_linear_with_bias(w, prefix + ".linear2");
  if (!l2) return std::unexpected(l2.error());
  f.linear2 = std::move(*l2);
  return f;
}

// Loads the parts in the order the forward pass applies them and stops at the first failure. Both
// feed-forward blocks go through the same loader and differ just in their prefix.
InferenceResult<ConformerLayer> load_conformer_layer(const WeightMap& w, const std::string& prefix) {
  ConformerLayer l;
  auto ff1 = load_feed_forward(w, prefix + ".ff1");
  if (!ff1) return std::unexpected(ff1.error());
  l.ff1 = std::move(*ff1);
  auto mhsa = load_attention(w, prefix + ".mhsa");
  if (!mhsa) return std::unexpected(mhsa.error());
  l.mhsa = std::move(*mhsa);
  auto conv = load_conv_module(w, prefix + ".conv");
  if (!conv) return std::unexpected(conv.error());
  l.conv = std::move(*conv);
  auto ff2 = load_feed_forward(w, prefix + ".ff2");
  if (!ff2) return std::unexpected(ff2.error());
  l.ff2 = std::move(*ff2);
  auto norm = load_parakeet_layer_norm(w, prefix + ".final_norm");
  if (!norm) return std::unexpected(norm.error());
  l.final_norm = std::move(*norm);
  return l;
}

// "tokenizer.vocab" wins when both files exist. The choice rests on existence alone: if that file
// cannot be read or is empty, its error is returned and "tokenizer.json" is not tried.
InferenceResult<std::vector<std::string>> load_parakeet_vocabulary(const fs::path& dir) {
  if (file_exists(dir / "tokenizer.vocab")) return read_vocab_file(dir / "tokenizer.vocab");
  if (file_exists(dir / "tokenizer.json")) return read_tokenizer_json(dir / "tokenizer.json");
  return failed(errors::no_vocab_file);
}

// Builds the whole backend or returns the first error; a partly filled one never reaches the
// caller.
InferenceResult<ParakeetBackend> load_parakeet_model(const fs::path& dir) {
  info(errors::ev_loading, {{"model_dir", dir.string()}});
  // The device is selected before any array is loaded or evaluated.
  select_device_from_env();
  ParakeetBackend b;
  // The vocabulary comes before the weights, so a folder without one fails before the large files
  // are read.
  auto vocab = load_parakeet_vocabulary(dir);
  if (!vocab) return std::unexpected(vocab.error());
  b.vocabulary = std::move(*vocab);
  info(errors::ev_vocab, {{"vocab_size", std::to_string(b.vocabulary.size())}});

  info(errors::ev_loading_weights);
  auto loaded = ar::load_safetensors_weights(dir);
  if (!loaded) return failed(loaded.error());
  // The loaders only read the map. It ends with this function, and the backend keeps the arrays it
  // took from it.
  const WeightMap weights = std::move(*loaded);
  info(errors::ev_tensors, {{"tensors", std::to_string(weights.size())}});

  auto encoder = load_encoder(weights);
  if (!encoder) return std::unexpected(encoder.error());
  b.encoder = std::move(*encoder);
  info(errors::ev_encoder, {{"layers", std::to_string(kParakeetEncoderLayers)}});
  auto prediction = load_prediction(weights);
  if (!prediction) return std::unexpected(prediction.error());
  b.prediction = std::move(*prediction);
  info(errors::ev_prediction,
       {{"lstm_layers", std::to_string(kParakeetLstmLayers)}, {"hidden", std::to_string(kParakeetLstmHidden)}});
  auto joint = load_joint(weights);
  if (!joint) return std::unexpected(joint.error());
  b.joint = std::move(*joint);
  info(errors::ev_joint);

  // Must come after all three parts are in place, because the list is gathered from the backend's
  // fields. A tensor that cannot be evaluated then fails the load, not the first transcription.
  if (auto r = ar::eval(all_weights(b)); !r) return failed(r.error(), errors::eval_weights(r.error().message));
  info(errors::ev_loaded);
  return b;
}

}  // namespace vek::backend
