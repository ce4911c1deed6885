// The local model store: makes a registered `local` (GGUF) or `mlx` model's files present in
// its managed folder under the models directory, from the folder itself, a ready snapshot in the
// Hugging Face cache, or the Hub (each fetched file a link to the hub cache's whole copy, or a
// whole copy when no link can be made). It keeps no state of its own and takes no lock; the file
// system is its state. A folder counts as present only when every file the model needs is there.
//
// Also here: the hub cache lookups and the built-in table of local GGUF models.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vek-inference/detail/inference_error.hpp"
#include "vek-inference/registry.hpp"

namespace vek::inference {

enum class ModelRole : uint8_t { small, medium, large, expert, embedding };
std::string_view role_name(ModelRole r);

struct LocalModelEntry {
  std::string name;
  std::string hf_repo;
  std::string hf_filename;
  std::string tokenizer_repo;
  std::string param_count;
  uint64_t quantized_size_mb = 0;
  ModelRole role = ModelRole::small;
};

// The six local GGUF models `list_models` reports, with the models directory they live in.
struct GgufModelTable {
  std::filesystem::path models_dir;
  std::vector<LocalModelEntry> rows;
};
GgufModelTable gguf_model_table(std::filesystem::path models_dir);

// A usable snapshot folder of `repo` in the hub cache (`hf_hub_dir()`): the one "refs/main"
// names, else the newest that passes `is_model_dir`. Snapshots left half-filled by an
// interrupted download (an index naming a missing shard, a config without any weights) are
// passed over. Never fails.
std::optional<std::filesystem::path> hf_snapshot_dir(std::string_view repo);
// `hf_snapshot_dir(repo)`, passed over when the schema's loader could not read it whole (an LTX
// snapshot must hold every file of its folder rule).
std::optional<std::filesystem::path> family_snapshot_dir(const records::ModelSchema& schema, std::string_view repo);
// "config.json" or "model_index.json" in `dir`, or any ".safetensors" file below it.
bool is_model_dir(const std::filesystem::path& dir);
// Any file below `dir` whose extension is "safetensors" (ASCII case ignored). Directory links
// are followed once each, so a cycle of links ends.
bool has_safetensors(const std::filesystem::path& dir);

// Whether the managed folder of a `local` source holds "model.gguf" and "tokenizer.json".
bool gguf_folder_complete(const std::filesystem::path& dir);
// Whether the managed folder of an `mlx` source holds every file it needs: "config.json",
// "tokenizer.json" and the weights (the named weight file, "model.safetensors", or the index and
// every shard its "weight_map" names).
bool mlx_folder_complete(const std::filesystem::path& dir, const std::optional<std::string>& weight_file);
// Whether the managed folder of a Kokoro speech model holds every file its loader reads:
// "kokoro-v1_0.safetensors", else the weights as every model loader finds them (the index and
// each shard it names, else "model.safetensors", else any safetensors file below the folder);
// only the named weight file when the source names one. No config or tokenizer is read.
bool kokoro_folder_complete(const std::filesystem::path& dir, const std::optional<std::string>& weight_file);
// Whether a Parakeet folder holds every file its loader reads: a vocabulary ("tokenizer.vocab"
// or "tokenizer.json") and the weights as every model loader finds them (as for Kokoro).
bool parakeet_folder_complete(const std::filesystem::path& dir, const std::optional<std::string>& weight_file);
// Whether a Flux folder holds every file its loader reads: "tokenizer_2/tokenizer.json", the
// CLIP tokenizer ("tokenizer/tokenizer.json", or "tokenizer/vocab.json" and
// "tokenizer/merges.txt" to write it from) and the weights as every model loader finds them
// (for a Flux folder, the safetensors files of its component folders). No config is read.
bool flux_folder_complete(const std::filesystem::path& dir, const std::optional<std::string>& weight_file);
// Whether an LTX folder holds every weight file its loader requires: "transformer-distilled",
// "connector", "vae_decoder", "audio_vae" and "vocoder" (each ".safetensors"). The optional
// "vae_encoder.safetensors" and the text encoders of the hub cache are not part of the rule.
bool ltx_folder_complete(const std::filesystem::path& dir);
// The rule of the schema's family for its `mlx` folder: LTX's for a family beginning with "ltx"
// and every video-generation model, Kokoro's for every text-to-speech model (the Kokoro loader
// reads them all), Flux's for the family "flux" and every image-generation model, Parakeet's
// for the family "parakeet", the text models' otherwise.
bool mlx_family_folder_complete(const records::ModelSchema& schema, const std::filesystem::path& dir,
                                const std::optional<std::string>& weight_file);

// Resolves `given` (an id, else a name) and makes the model's files present; the folder that
// holds them. Runs on the shared runtime; only the downloads leave the task's thread.
boost::asio::awaitable<InferenceResult<std::filesystem::path>> ensure_local(const ModelRegistry& registry,
                                                                            std::string given);

// Gets `file` of `repo` from the hub client and places it at `dest` (a link, else a whole copy);
// an existing `dest` is left as it is. Creates no folders.
boost::asio::awaitable<InferenceResult<void>> fetch_file(std::string repo, std::string file,
                                                         std::filesystem::path dest);

// Adds "tokenizer_2/tokenizer.json" from the base model to a Flux Lite folder that lacks it;
// other models are left alone.
boost::asio::awaitable<InferenceResult<void>> ensure_flux_tokenizer(std::string name, std::string repo,
                                                                    std::filesystem::path dir);

}  // namespace vek::inference
