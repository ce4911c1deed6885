// LTX loading: the weight files merged into one map, the components in their order, then the
// text encoders of the Hugging Face cache (a Flux snapshot's T5 and Gemma 3), each optional.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "vek-array/safetensors.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-base/utf8.hpp"
#include "vek-models/common/detail/device.hpp"
#include "vek-models/flux/flux_steps.hpp"
#include "vek-models/ltx/detail/ltx_errors.hpp"
#include "vek-models/ltx/ltx.hpp"

namespace vek::backend {

namespace fs = std::filesystem;
namespace le = ltx_errors;

namespace {

// The video encode step logs under the same target, so one filter catches loading and encoding
// alike.
constexpr std::string_view kTarget = "vek_inference::backend::mlx_ltx";
// Order matters twice: the first absent file is the one reported, and a tensor name found in two
// files keeps the value from the later one.
constexpr std::array<std::string_view, 5> kRequiredFiles = {
    "transformer-distilled.safetensors", "connector.safetensors", "vae_decoder.safetensors",
    "audio_vae.safetensors", "vocoder.safetensors"};
constexpr std::string_view kEncoderFile = "vae_encoder.safetensors";
constexpr std::string_view kFluxRepoFolder = "models--mlx-community--Flux-1.lite-8B-MLX-Q4";

// The message goes in as an argument of "{}" and not as the format itself, so braces inside a path
// or an error text are printed as they are.
void info(std::string_view message, std::vector<log::Field> fields = {}) {
  log::write(log::Level::info, kTarget, std::move(fields), "{}", message);
}
void warn(std::string_view message, std::vector<log::Field> fields = {}) {
  log::write(log::Level::warn, kTarget, std::move(fields), "{}", message);
}

// Its metadata reads, links followed.
bool path_readable(const fs::path& p) {
  // True for a folder as well as a file, and false for a dangling link. It does not prove the file
  // can be opened; a failure there comes out of merge_file.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// An unset variable and one that is not valid UTF-8 both give null, so callers move on to their
// next choice. The pointer refers to the environment's own storage and should be used at once,
// before anything changes the environment.
const char* unicode_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && utf8::is_valid(v) ? v : nullptr;
}

// Every tensor of one file into the map, replacing tensors of the same name.
InferenceResult<void> merge_file(WeightMap& weights, const fs::path& path, std::string_view name) {
  // The tensors are moved out of the file's table, which is dropped on return, while the keys are
  // copied. On failure the map is left as it was, still holding the files merged earlier.
  auto file = array::load_safetensors(path);
  if (!file) return le::failed(file.error(), le::load_file(name, file.error().message));
  for (auto& [key, tensor] : file->tensors) weights.insert_or_assign(key, std::move(tensor));
  return {};
}

struct LtxWeights {
  WeightMap map;
  // Kept beside the map because build_components decides by it whether to load the encoder at all;
  // with it false, missing encoder tensors are not an error.
  bool has_encoder = false;
};

// The five required files in order, then the optional encoder file.
InferenceResult<LtxWeights> read_ltx_weights(const fs::path& dir) {
  LtxWeights w;
  for (std::string_view name : kRequiredFiles) {
    const fs::path p = dir / name;
    if (!path_readable(p)) return le::failed(le::missing_weight_file(p.string()));
    if (auto m = merge_file(w.map, p, name); !m) return std::unexpected(m.error());
  }
  // An absent encoder file is fine, but one that is present and fails to load stops the whole
  // load.
  if (const fs::path p = dir / kEncoderFile; path_readable(p)) {
    if (auto m = merge_file(w.map, p, kEncoderFile); !m) return std::unexpected(m.error());
    w.has_encoder = true;
  }
  return w;
}

// Loads the parts one after another from the shared map. The first failure returns its error and
// discards the parts already built, and each success line is logged after its part is in place, so
// the log shows how far a failed load got.
InferenceResult<LtxBackend> build_components(const LtxWeights& w, const LtxConfig& config) {
  LtxBackend b;
  b.config = config;
  auto transformer = load_ltx_transformer(w.map, config);
  if (!transformer) return std::unexpected(transformer.error());
  b.transformer = std::move(*transformer);
  info(fmt::format("LTX transformer loaded ({} blocks, video + audio pathways)", config.layers));
  auto connector = load_ltx_connector(w.map, config);
  if (!connector) return std::unexpected(connector.error());
  b.connector = std::move(*connector);
  info("text embedding connector loaded (video + audio)");
  auto decoder = load_ltx_video_vae(w.map, "vae_decoder", LtxVaeKind::decoder, config);
  if (!decoder) return std::unexpected(decoder.error());
  b.vae_decoder = std::move(*decoder);
  info("3D causal VAE decoder loaded");
  if (w.has_encoder) {
    auto encoder = load_ltx_video_vae(w.map, "vae_encoder", LtxVaeKind::encoder, config);
    if (!encoder) return std::unexpected(encoder.error());
    b.vae_encoder = std::move(*encoder);
    info("3D causal VAE encoder loaded (i2v available)");
  }
  auto audio_vae = load_ltx_audio_vae_decoder(w.map);
  if (!audio_vae) return std::unexpected(audio_vae.error());
  b.audio.audio_vae = std::move(*audio_vae);
  info("audio VAE loaded");
  auto vocoder = load_ltx_vocoder(w.map);
  if (!vocoder) return std::unexpected(vocoder.error());
  b.audio.vocoder = std::move(*vocoder);
  info("vocoder loaded");
  return b;
}

// Tells three outcomes apart: a lookup that failed, one that found nothing, and an encoder. The
// first two are logged as warnings and give an empty result, so a missing text encoder never fails
// the model load.
std::optional<Gemma3Encoder> gemma_or_none(const Gemma3Config& config) {
  auto found = find_gemma3_encoder(config);
  if (!found) {
    warn("Gemma 3 12B load failed — running unconditional", {{"error", found.error().text()}});
    return std::nullopt;
  }
  if (!*found) {
    warn("Gemma 3 12B cache not found — text prompt will be ignored. Run `huggingface-cli download "
         "mlx-community/gemma-3-12b-it-4bit` to enable text conditioning.");
    return std::nullopt;
  }
  info("Gemma 3 12B text encoder loaded (text conditioning active)");
  // The first star opens the expected value and the second the optional inside it; both were
  // checked above.
  return std::move(**found);
}

// With HF_HOME=/data/hf this gives /data/hf/hub; without it, the .cache/huggingface/hub folder
// under HOME, or under the working folder when HOME is unusable too.
fs::path hub_folder() {
  if (const char* hf = unicode_env("HF_HOME")) return fs::path(hf) / "hub";
  const char* home = unicode_env("HOME");
  return fs::path(home ? home : ".") / ".cache" / "huggingface" / "hub";
}

// The snapshot "refs/main" names when it is there, else the most recently changed entry of
// "snapshots" (ties to the greatest path).
std::optional<fs::path> flux_snapshot(const fs::path& repo) {
  const fs::path snapshots = repo / "snapshots";
  if (auto ref = file::read_all(repo / "refs" / "main", 4096)) {
    std::string rev = *ref;
    // Trims both ends, since a ref file may end in a newline: "abc\n" becomes "abc". For a file of
    // blanks alone the first erase empties the string, and the second then gets npos + 1 = 0,
    // which is still a legal position.
    rev.erase(0, rev.find_first_not_of(" \t\r\n"));
    rev.erase(rev.find_last_not_of(" \t\r\n") + 1);
    // The revision is text anyone could have written: it must name one entry of the folder.
    if (file::is_plain_component(rev) && path_readable(snapshots / rev)) return snapshots / rev;
  }
  // Reached when the ref is unreadable, is not a plain name or points at an absent snapshot. The
  // error_code overloads turn a missing snapshots folder into an empty result instead of an
  // exception.
  std::error_code ec;
  fs::directory_iterator it(snapshots, ec), end;
  if (ec) return std::nullopt;
  std::vector<std::pair<fs::file_time_type, fs::path>> entries;
  for (; it != end; it.increment(ec)) {
    // A failure partway ends the walk, and the entries gathered so far still compete.
    if (ec) break;
    std::error_code tec;
    auto t = fs::last_write_time(it->path(), tec);
    // An entry whose time cannot be read counts as the Unix epoch, so it loses to normally dated
    // ones but is still chosen when it stands alone.
    if (tec) t = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    entries.emplace_back(t, it->path());
  }
  if (entries.empty()) return std::nullopt;
  return std::max_element(entries.begin(), entries.end())->second;
}

}  // namespace

std::optional<LtxT5> load_flux_t5_for_ltx() { return load_flux_t5_for_ltx(FluxConfig{}); }

// Returns nothing when the snapshot, its tensors or the encoder cannot be had, but an encoder with
// an empty tokenizer when just the tokenizer is absent or broken. Callers must check the tokenizer
// separately.
std::optional<LtxT5> load_flux_t5_for_ltx(const FluxConfig& config) {
  auto snapshot = flux_snapshot(hub_folder() / kFluxRepoFolder);
  if (!snapshot) {
    info("Flux model not found in HF cache — T5 encoder unavailable for LTX");
    return std::nullopt;
  }
  info("loading T5-XXL from Flux model for LTX text conditioning", {{"flux_dir", snapshot->string()}});
  // Declared outside the block so the encoder outlives the weight map, which ends at the closing
  // brace, before the tokenizer is read.
  std::optional<LtxT5> out;
  {
    auto weights = array::load_safetensors_weights(*snapshot);
    if (!weights) {
      warn(fmt::format("failed to load Flux tensors for T5: {}",
                       inference::InferenceError::inference_failed(weights.error().message).text()));
      return std::nullopt;
    }
    auto encoder = load_t5_encoder(*weights, config);
    if (!encoder) {
      warn(fmt::format("failed to load T5 encoder from Flux: {}", encoder.error().text()));
      return std::nullopt;
    }
    info("T5-XXL encoder loaded from Flux model");
    out = LtxT5{std::move(*encoder), std::nullopt};
  }  // the rest of the snapshot's tensors go here
  const fs::path tokenizer = *snapshot / "tokenizer_2" / "tokenizer.json";
  if (!path_readable(tokenizer)) {
    info(fmt::format("T5 tokenizer not found at {}", tokenizer.string()));
    return out;
  }
  auto tok = tokenizer::Tokenizer::from_file(tokenizer);
  if (!tok) {
    warn(fmt::format("failed to load T5 tokenizer: {}", tok.error().message));
    return out;
  }
  out->tokenizer = std::move(*tok);
  return out;
}

InferenceResult<LtxBackend> load_ltx_model(const fs::path& dir) { return load_ltx_model(dir, LtxModelSizes{}); }

// The LTX files are mandatory and their errors are returned; both text encoders are optional and
// come back empty on failure. The device is selected before the first tensor is read.
InferenceResult<LtxBackend> load_ltx_model(const fs::path& dir, const LtxModelSizes& sizes) {
  const LtxConfig& c = sizes.ltx;
  info("loading FULL LTX-2.3 model via MLX (video + audio)",
       {{"hidden", std::to_string(c.hidden)},
        {"layers", std::to_string(c.layers)},
        {"heads", std::to_string(c.heads)},
        {"audio_hidden", std::to_string(c.audio_hidden)},
        {"audio_heads", std::to_string(c.audio_heads)}});
  select_device_from_env();
  info("loading safetensors weights for LTX-2.3 (all modalities)");
  auto weights = read_ltx_weights(dir);
  if (!weights) return std::unexpected(weights.error());
  info("LTX tensors loaded", {{"tensors", std::to_string(weights->map.size())}});
  auto backend = build_components(*weights, c);
  if (!backend) return std::unexpected(backend.error());
  // Drops the map's hold on the tensors before two large text encoders load, so LTX tensors that
  // no component took do not occupy memory beside them. It has to follow build_components, which
  // reads the map.
  weights->map.clear();
  backend->t5 = load_flux_t5_for_ltx(sizes.flux);
  backend->gemma = gemma_or_none(sizes.gemma);
  info("FULL LTX-2.3 model loaded successfully (all generation modes)");
  return backend;
}

}  // namespace vek::backend
