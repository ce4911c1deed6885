// Flux loading: the weights with the CPU as default device, the components in their order, then
// the two tokenizers (the CLIP one written from vocab.json and merges.txt when it is missing).
#include <sys/stat.h>

#include "vek-base/log.hpp"
#include "vek-models/flux/detail/clip_tokenizer_bootstrap.hpp"
#include "vek-models/common/detail/device.hpp"
#include "vek-models/flux/detail/flux_errors.hpp"
#include "vek-models/flux/flux_steps.hpp"

namespace vek::backend {

namespace fs = std::filesystem;
namespace fe = flux_errors;

namespace {

// The loading and generation tests filter captured records by this exact string, so a change here
// leaves their expected message lists unmatched.
constexpr std::string_view kTarget = "vek_inference::backend::mlx_flux";

// The message goes in as the argument of "{}" and not as the format itself, so braces inside it
// are printed as they stand.
void info(std::string_view message, std::vector<log::Field> fields = {}) {
  log::write(log::Level::info, kTarget, std::move(fields), "{}", message);
}

// Its metadata reads, links followed.
bool path_readable(const fs::path& p) {
  // Success means that the path resolves to something, a directory included; whether the content
  // can be read and parsed shows only when the tokenizer is opened.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// An existing tokenizer.json wins and the two source files are then not looked at. Otherwise the
// file is written into the model folder itself, so that the next load finds it and takes the short
// path.
InferenceResult<tokenizer::Tokenizer> load_clip_tokenizer(const fs::path& dir) {
  const fs::path t = dir / "tokenizer";
  const fs::path j = t / "tokenizer.json";
  if (!path_readable(j)) {
    // Both sources are required; with one alone the load stops here, before anything is written,
    // and the error names the tokenizer.json path.
    if (!path_readable(t / "vocab.json") || !path_readable(t / "merges.txt")) return fe::failed(fe::clip_tokenizer_missing(j.string()));
    info("CLIP tokenizer.json missing — synthesizing from vocab.json + merges.txt", {{"dir", t.string()}});
    if (auto r = synthesize_clip_tokenizer(t / "vocab.json", t / "merges.txt", j); !r)
      return fe::failed(r.error(), fe::clip_bootstrap_failed(r.error().message));
    // Looks again after a reported success, so that a file absent from the expected place gets its
    // own error and not a parse error from the step below.
    if (!path_readable(j)) return fe::failed(fe::clip_bootstrap_not_produced(j.string()));
  }
  auto tok = tokenizer::Tokenizer::from_file(j);
  if (!tok) return fe::failed(tok.error(), fe::clip_tokenizer(tok.error().message));
  info("CLIP tokenizer loaded");
  return std::move(*tok);
}

// Unlike the CLIP side, nothing is synthesized here: a spiece.model on its own only selects a more
// precise error.
InferenceResult<tokenizer::Tokenizer> load_t5_tokenizer(const fs::path& dir) {
  const fs::path j = dir / "tokenizer_2" / "tokenizer.json";
  if (!path_readable(j)) {
    if (path_readable(dir / "tokenizer_2" / "spiece.model")) return fe::failed(std::string(fe::t5_spiece_only));
    return fe::failed(std::string(fe::t5_tokenizer_missing));
  }
  auto tok = tokenizer::Tokenizer::from_file(j);
  if (!tok) return fe::failed(tok.error(), fe::t5_tokenizer(tok.error().message));
  info("T5 tokenizer loaded");
  return std::move(*tok);
}

}  // namespace

// Stops at the first component that fails and passes its error on unchanged, dropping what was
// built so far. The two tokenizer members are left for the caller to fill.
InferenceResult<FluxBackend> build_flux_backend(const WeightMap& weights, const FluxConfig& config) {
  FluxBackend b;
  b.config = config;
  auto clip = load_clip_text_encoder(weights, config);
  if (!clip) return std::unexpected(clip.error());
  b.clip = std::move(*clip);
  info("CLIP text encoder loaded");
  auto t5 = load_t5_encoder(weights, config);
  if (!t5) return std::unexpected(t5.error());
  b.t5 = std::move(*t5);
  info("T5 text encoder loaded");
  auto transformer = load_flux_transformer(weights, config);
  if (!transformer) return std::unexpected(transformer.error());
  b.transformer = std::move(*transformer);
  info("Flux transformer loaded");
  auto vae = load_flux_vae_decoder(weights, config);
  if (!vae) return std::unexpected(vae.error());
  b.vae = std::move(*vae);
  info("VAE decoder loaded");
  return b;
}

InferenceResult<FluxBackend> flux_load_model(const fs::path& dir) { return flux_load_model(dir, FluxConfig{}); }

InferenceResult<FluxBackend> flux_load_model(const fs::path& dir, const FluxConfig& config) {
  info("loading Flux model via MLX", {{"hidden", std::to_string(config.hidden)},
                                      {"double_blocks", std::to_string(config.double_blocks)},
                                      {"single_blocks", std::to_string(config.single_blocks)}});
  set_default_device(Device::cpu);  // weight files are read on the CPU
  info("loading safetensors weights for Flux");
  auto weights = array::load_safetensors_weights(dir);
  if (!weights) return fe::failed(weights.error());
  info("Flux tensors loaded", {{"tensors", std::to_string(weights->size())}});
  // Has to come after the weight files are read and before the components are built, so that the
  // CPU default covers the reading alone.
  select_device_from_env();
  auto backend = build_flux_backend(*weights, config);
  if (!backend) return std::unexpected(backend.error());
  // Nothing below looks up a tensor by name, so the map is emptied before the tokenizers are read
  // from the folder.
  weights->clear();
  // Tokenizers come last, so a folder lacking one is refused only after its weights have loaded
  // and passed.
  auto clip_tok = load_clip_tokenizer(dir);
  if (!clip_tok) return std::unexpected(clip_tok.error());
  backend->clip_tokenizer = std::move(*clip_tok);
  auto t5_tok = load_t5_tokenizer(dir);
  if (!t5_tok) return std::unexpected(t5_tok.error());
  backend->t5_tokenizer = std::move(*t5_tok);
  info("Flux model loaded successfully");
  return backend;
}

}  // namespace vek::backend
