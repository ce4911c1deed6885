// Making model files present: the GGUF and MLX steps, fetching one file, the Flux tokenizer
// repair, the hub cache lookups and the local GGUF table.
#include "vek-inference/detail/model_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "records/json/json.hpp"
#include "vek-array/weights.hpp"
#include "vek-base/ascii.hpp"
#include "vek-base/async/runtime.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/detail/hub.hpp"
#include "vek-inference/detail/registry_errors.hpp"

namespace vek::inference {

namespace fs = std::filesystem;
using records::ModelSchema;
using records::ModelSource;
using boost::asio::awaitable;

namespace {

// A match on either the schema name or the repository is enough for ensure_flux_tokenizer to act;
// the missing file then comes from the base repository, not from the one the weights came from.
constexpr std::string_view kFluxName = "Flux-1.lite-8B-MLX-Q4";
constexpr std::string_view kFluxRepo = "mlx-community/Flux-1.lite-8B-MLX-Q4";
constexpr std::string_view kFluxBaseRepo = "Freepik/flux.1-lite-8B";
// One relative path serves as the name asked of the base repository and as the file
// flux_folder_complete looks for, so a change here moves both.
constexpr std::string_view kFluxTokenizer = "tokenizer_2/tokenizer.json";
// The weights file the Kokoro loader reads before any other.
constexpr std::string_view kKokoroWeights = "kokoro-v1_0.safetensors";
// The files the LTX loader reads; the last is optional (without it no image-to-video).
constexpr std::string_view kLtxFiles[] = {"transformer-distilled.safetensors", "connector.safetensors",
                                          "vae_decoder.safetensors", "audio_vae.safetensors",
                                          "vocoder.safetensors"};
// Kept out of kLtxFiles so that ltx_folder_complete does not demand it. A folder holding the five
// required files is taken as whole, and ensure_mlx then returns before it would ask for this one.
constexpr std::string_view kLtxEncoderFile = "vae_encoder.safetensors";

// The store's log lines, with one or two fields.
void note(std::string_view message, std::string_view k1, const std::string& v1) {
  std::vector<log::Field> fields;
  fields.push_back({std::string(k1), v1});
  log::write(log::Level::info, kRegistryLogTarget, std::move(fields), "{}", message);
}
void note(std::string_view message, std::string_view k1, const std::string& v1, std::string_view k2,
          const std::string& v2) {
  std::vector<log::Field> fields;
  fields.push_back({std::string(k1), v1});
  fields.push_back({std::string(k2), v2});
  log::write(log::Level::info, kRegistryLogTarget, std::move(fields), "{}", message);
}

// An exact match on the family alone, with no capability considered: a speech-to-text model of
// another family falls through to the text models' rule.
bool is_parakeet(const ModelSchema& s) { return s.family == "parakeet"; }

// Every `mlx` text-to-speech model is read by the Kokoro loader, which needs weights only.
bool reads_as_kokoro(const ModelSchema& s) {
  return s.family == "kokoro" ||
         std::ranges::find(s.capabilities, records::ModelCapability::text_to_speech) != s.capabilities.end();
}

// Every `mlx` image model is read by the Flux loader.
bool reads_as_flux(const ModelSchema& s) {
  return s.family == "flux" ||
         std::ranges::find(s.capabilities, records::ModelCapability::image_generation) != s.capabilities.end();
}

// Every `mlx` video model is read by the LTX loader.
bool reads_as_ltx(const ModelSchema& s) {
  // The prefix lets versioned families such as "ltx-2.3" match.
  return s.family.starts_with("ltx") ||
         std::ranges::find(s.capabilities, records::ModelCapability::video_generation) != s.capabilities.end();
}

// Links are followed, so a link to a folder counts as a folder; a dangling link or any other error
// gives false.
bool is_dir_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A relative name of plain components, so joining it to a folder stays inside.
bool stays_inside(std::string_view rel) {
  // After the whole-name check, each piece between slashes is checked on its own:
  // "sub/m-2.safetensors" is tried as "sub" and "m-2.safetensors".
  if (!file::is_contained_relative(rel)) return false;
  size_t start = 0;
  // The bound is inclusive so that the empty piece after a trailing slash is checked too: for "a/"
  // the second round starts at 2, the size, and passes "" on. After the last piece start is size +
  // 1, which ends the loop.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (!file::is_plain_component(rel.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool has_extension_safetensors(const fs::path& p) {
  std::string name = p.filename().string();
  size_t dot = name.rfind('.');
  // A name whose only dot comes first has no extension, so ".safetensors" does not count while
  // "w.SafeTensors" does.
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  return utf8::is_valid(ext) && ascii::iequals(ext, "safetensors");
}

// An inode number is unique only within its device, so both are needed to recognise a folder
// reached again by another path. The ordering exists for std::set.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator<(const DirId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// Depth-first search that stops at the first hit. The `seen` set is shared by the whole recursion,
// so a folder is entered once at most and a cycle of links ends; a second arrival reports false,
// since the first visit already covers its contents.
bool has_safetensors_in(const fs::path& dir, std::set<DirId>& seen) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  if (!seen.insert({st.st_dev, st.st_ino}).second) return false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    // A listing that fails partway counts as nothing found in this folder.
    if (ec) return false;
    const fs::path p = it->path();
    // The folder test comes first, so a directory called "x.safetensors" is searched and not
    // mistaken for a weights file.
    if (is_dir_followed(p)) {
      if (has_safetensors_in(p, seen)) return true;
    } else if (has_extension_safetensors(p)) {
      return true;
    }
  }
  return false;
}

// The distinct file names of an index's "weight_map"; none when the index does not read.
struct IndexShards {
  std::set<std::string> files;
};
// Read and parse failures are errors, but a document whose "weight_map" is absent or not an object
// gives an empty set. index_complete relies on the difference: the first is incomplete, the second
// names nothing that could be missing.
Result<IndexShards> read_index(const fs::path& index) {
  auto text = file::read_all(index);
  if (!text) return fail(text.error());
  auto doc = json::parse(*text);
  if (!doc) return fail(doc.error());
  IndexShards out;
  const json::Value* map = doc->find("weight_map");
  if (map == nullptr || !map->is_object()) return out;
  // Many tensors share a shard, so the set reduces the map to one entry per file; values that are
  // not strings are skipped.
  for (const auto& [tensor, f] : map->as_object())
    if (f.is_string()) out.files.insert(f.as_string());
  return out;
}

// Every shard an index in `dir` names is there (true when there is no index at all).
bool index_complete(const fs::path& dir) {
  const fs::path index = dir / "model.safetensors.index.json";
  if (!path_exists(index)) return true;
  auto shards = read_index(index);
  // An index that cannot be read gives no way to tell what is missing, so the folder is treated as
  // incomplete.
  if (!shards) return false;
  for (const auto& f : shards->files)
    if (!stays_inside(f) || !path_exists(dir / f)) return false;
  return true;
}

// The weights as the native loaders find them: the source's named file, else every file the
// loaders' own list names (the index's shards, "model.safetensors", or any safetensors file
// below the folder, whatever its letter case).
bool loader_weights_present(const fs::path& d, const std::optional<std::string>& weight_file) {
  // With a named file no other weights are considered, even if the folder has some. The name is
  // checked before it is joined to the folder.
  if (weight_file) return stays_inside(*weight_file) && path_exists(d / *weight_file);
  auto files = array::weight_files(d);
  // The explicit empty test matters because all_of is true for an empty list, which would pass a
  // folder without weights.
  return files && !files->empty() && std::ranges::all_of(*files, [](const fs::path& f) { return path_exists(f); });
}

// A snapshot that an interrupted download left half-filled is not one to use.
bool snapshot_whole(const fs::path& s) {
  if (!index_complete(s)) return false;
  // A config.json with no safetensors file anywhere below is taken as a download cut short. A
  // folder with model_index.json is exempt, so that file alone is enough here.
  if (path_exists(s / "config.json") && !path_exists(s / "model_index.json") && !has_safetensors(s)) return false;
  return true;
}

// Both halves are needed. An empty folder has no index and no config.json, so snapshot_whole
// accepts it and only is_model_dir turns it away.
bool usable_snapshot(const fs::path& s) { return is_model_dir(s) && snapshot_whole(s); }

InferenceError io_error(const std::error_code& ec) { return InferenceError::io(ec); }

// The error code is examined and not the returned bool, because create_directories also returns
// false, without an error, when the folder already exists.
std::optional<std::error_code> create_dirs(const fs::path& d) {
  std::error_code ec;
  fs::create_directories(d, ec);
  if (ec) return ec;
  return std::nullopt;
}

// The two files are checked separately, so a run broken off after the weights resumes with the
// tokenizer alone. `s` and `src` are references held across the awaits: the caller must keep them
// alive until the coroutine ends.
awaitable<InferenceResult<fs::path>> ensure_gguf(const ModelSchema& s, const ModelSource::Local& src, fs::path d) {
  if (gguf_folder_complete(d)) co_return d;
  if (auto ec = create_dirs(d)) co_return std::unexpected(io_error(*ec));
  if (!path_exists(d / "model.gguf")) {
    note("downloading model weights", "model", s.name, "repo", src.hf_repo);
    // Whatever the repository calls the file, it is placed as "model.gguf", the name
    // gguf_folder_complete tests.
    auto r = co_await fetch_file(src.hf_repo, src.hf_filename, d / "model.gguf");
    if (!r) co_return std::unexpected(r.error());
  }
  if (!path_exists(d / "tokenizer.json")) {
    note("downloading tokenizer", "model", s.name, "repo", src.tokenizer_repo);
    auto r = co_await fetch_file(src.tokenizer_repo, "tokenizer.json", d / "tokenizer.json");
    if (!r) co_return std::unexpected(r.error());
  }
  co_return d;
}

// Fetches the index, collects the distinct shard names from it, and then fetches one after another
// those not in the folder yet. The folder `d` must exist already.
awaitable<InferenceResult<void>> fetch_sharded(const std::string& repo, const fs::path& d) {
  const fs::path index = d / "model.safetensors.index.json";
  auto got = co_await fetch_file(repo, "model.safetensors.index.json", index);
  if (!got) co_return std::unexpected(got.error());
  auto text = file::read_all(index);
  // An error code of 0 would mean success, so EIO is used when errno is 0.
  if (!text) co_return std::unexpected(io_error(std::error_code(errno ? errno : EIO, std::generic_category())));
  if (!utf8::is_valid(*text)) co_return std::unexpected(io_error(std::make_error_code(std::errc::illegal_byte_sequence)));
  auto doc = json::parse(*text);
  if (!doc) co_return failed(doc.error(), registry_errors::parse_index(doc.error().message));
  const json::Value* map = doc->find("weight_map");
  // An index without a weight map names no shards, and the step succeeds with nothing more
  // fetched.
  if (map == nullptr || !map->is_object()) co_return InferenceResult<void>{};
  // Repeated names collapse here: tensors a, b and c in model-1, model-2 and model-1 give two
  // downloads, not three.
  std::set<std::string> files;
  for (const auto& [tensor, f] : map->as_object())
    if (f.is_string()) files.insert(f.as_string());
  // Every name is checked before anything is fetched: none may lead out of the folder.
  for (const auto& f : files)
    if (!stays_inside(f)) co_return std::unexpected(InferenceError::download_failed(registry_errors::outside_folder(f)));
  for (const auto& f : files) {
    // Shards from an earlier, interrupted run are kept, so a retry continues with the missing
    // ones.
    if (path_exists(d / f)) continue;
    note("downloading weight shard", "file", f);
    // A shard such as "sub/m-2.safetensors" needs its sub-folder made first, or neither the link
    // nor the copy in fetch_file could be created.
    if (fs::path parent = (d / f).parent_path(); parent != d)
      if (auto ec = create_dirs(parent)) co_return std::unexpected(io_error(*ec));
    auto r = co_await fetch_file(repo, f, d / f);
    if (!r) co_return std::unexpected(r.error());
  }
  co_return InferenceResult<void>{};
}

// The weights of an `mlx` folder: the source's named file; else, for a Kokoro model, the file
// its loader reads first when the repository has it; else "model.safetensors", else the sharded
// form. Only the last form's failure is reported.
awaitable<InferenceResult<void>> fetch_weights(const ModelSource::Mlx& src, const fs::path& d, bool kokoro) {
  // The named file is joined to the folder unchecked here; ensure_mlx has already refused a name
  // that would lead outside.
  if (src.hf_weight_file) {
    const fs::path w = d / *src.hf_weight_file;
    if (path_exists(w)) co_return InferenceResult<void>{};
    if (fs::path parent = w.parent_path(); parent != d)
      if (auto ec = create_dirs(parent)) co_return std::unexpected(io_error(*ec));
    co_return co_await fetch_file(src.hf_repo, *src.hf_weight_file, w);
  }
  // No presence test is needed: with no file named, a folder that has these weights passes
  // kokoro_folder_complete, and ensure_mlx returns before coming here. A failed fetch is dropped
  // and the common forms are tried.
  if (kokoro && co_await fetch_file(src.hf_repo, std::string(kKokoroWeights), d / kKokoroWeights))
    co_return InferenceResult<void>{};
  // The single file can be in place although the folder was judged incomplete, for example when
  // only tokenizer.json was missing.
  if (path_exists(d / "model.safetensors")) co_return InferenceResult<void>{};
  // A sharded checkpoint has no single file.
  if (co_await fetch_file(src.hf_repo, "model.safetensors", d / "model.safetensors")) co_return InferenceResult<void>{};
  co_return co_await fetch_sharded(src.hf_repo, d);
}

// The weight files of an LTX folder that are missing; the optional encoder's absence from the
// repository is no failure.
awaitable<InferenceResult<void>> fetch_ltx_files(const std::string& repo, const fs::path& d) {
  for (std::string_view f : kLtxFiles) {
    if (path_exists(d / f)) continue;
    note("downloading LTX weight file", "file", std::string(f));
    // The first required file that fails ends the step; files already placed stay and are skipped
    // on the next attempt.
    if (auto r = co_await fetch_file(repo, std::string(f), d / f); !r) co_return std::unexpected(r.error());
  }
  if (!path_exists(d / kLtxEncoderFile)) (void)co_await fetch_file(repo, std::string(kLtxEncoderFile), d / kLtxEncoderFile);
  co_return InferenceResult<void>{};
}

// The vocabulary a Parakeet loader reads: "tokenizer.vocab", else "tokenizer.json" (whose
// failure is the one reported when the repository has neither).
awaitable<InferenceResult<void>> fetch_parakeet_vocabulary(const std::string& repo, const fs::path& d) {
  // Either file satisfies the loader, so one already present stops both requests.
  if (path_exists(d / "tokenizer.vocab") || path_exists(d / "tokenizer.json")) co_return InferenceResult<void>{};
  if (co_await fetch_file(repo, "tokenizer.vocab", d / "tokenizer.vocab")) co_return InferenceResult<void>{};
  co_return co_await fetch_file(repo, "tokenizer.json", d / "tokenizer.json");
}

// Three sources are tried in order: the managed folder when whole, then a snapshot in the hub
// cache, then a download into the managed folder. The returned path may therefore lie in the hub
// cache, outside the models folder. `s` and `src` must outlive the coroutine.
awaitable<InferenceResult<fs::path>> ensure_mlx(const ModelSchema& s, const ModelSource::Mlx& src, fs::path d) {
  // Checked before anything else because the name is joined to folders both in the completeness
  // test and in fetch_weights.
  if (src.hf_weight_file && !stays_inside(*src.hf_weight_file))
    co_return std::unexpected(InferenceError::download_failed(registry_errors::outside_folder(*src.hf_weight_file)));
  if (mlx_family_folder_complete(s, d, src.hf_weight_file)) {
    auto r = co_await ensure_flux_tokenizer(s.name, src.hf_repo, d);
    if (!r) co_return std::unexpected(r.error());
    note("using managed local MLX model", "model", s.name, "path", d.string());
    co_return d;
  }
  // This comes before the managed folder is created, so using a snapshot leaves nothing behind
  // under the models folder.
  if (auto snap = family_snapshot_dir(s, src.hf_repo)) {
    auto r = co_await ensure_flux_tokenizer(s.name, src.hf_repo, *snap);
    if (!r) co_return std::unexpected(r.error());
    note("using cached MLX snapshot", "model", s.name, "path", snap->string());
    co_return *snap;
  }
  if (auto ec = create_dirs(d)) co_return std::unexpected(io_error(*ec));
  note("downloading MLX model", "model", s.name, "repo", src.hf_repo);
  // The LTX loader reads neither config.json nor a tokenizer nor the common weight names, so this
  // branch returns before the steps below ask for them.
  if (reads_as_ltx(s)) {
    if (auto r = co_await fetch_ltx_files(src.hf_repo, d); !r) co_return std::unexpected(r.error());
    co_return d;
  }
  const bool kokoro = reads_as_kokoro(s);
  // What is fetched besides weights must match what mlx_family_folder_complete demands: a
  // vocabulary for Parakeet, nothing for Kokoro, configuration and tokenizer otherwise.
  if (is_parakeet(s)) {
    if (auto r = co_await fetch_parakeet_vocabulary(src.hf_repo, d); !r) co_return std::unexpected(r.error());
  } else if (!kokoro) {
    // Asked for without a presence test; fetch_file leaves a config.json that is already in the
    // folder as it is.
    if (auto r = co_await fetch_file(src.hf_repo, "config.json", d / "config.json"); !r)
      co_return std::unexpected(r.error());
    if (!path_exists(d / "tokenizer.json"))
      if (auto r = co_await fetch_file(src.hf_repo, "tokenizer.json", d / "tokenizer.json"); !r)
        co_return std::unexpected(r.error());
    // Optional: the result is discarded, so a repository without this file still gives a usable
    // model.
    if (!path_exists(d / "tokenizer_config.json"))
      (void)co_await fetch_file(src.hf_repo, "tokenizer_config.json", d / "tokenizer_config.json");
  }
  if (auto r = co_await fetch_weights(src, d, kokoro); !r) co_return std::unexpected(r.error());
  if (auto r = co_await ensure_flux_tokenizer(s.name, src.hf_repo, d); !r) co_return std::unexpected(r.error());
  co_return d;
}

// Hands the download to the blocking pool.
awaitable<Result<fs::path>> hub_get(HubClient client, std::string repo, std::string file) {
  // This function is not a coroutine itself, so the arguments move into the lambda before it
  // returns. The lambda owns the client and both names for as long as the blocking call runs.
  return async::spawn_blocking([c = std::make_shared<HubClient>(std::move(client)), repo = std::move(repo),
                                file = std::move(file)] { return c->get(repo, file); });
}

}  // namespace

// The enum value is used as the index without a range check, so this list must keep the order of
// ModelRole and grow with it.
std::string_view role_name(ModelRole r) {
  static constexpr std::string_view names[] = {"small", "medium", "large", "expert", "embedding"};
  return names[static_cast<size_t>(r)];
}

GgufModelTable gguf_model_table(fs::path models_dir) {
  GgufModelTable t;
  t.models_dir = std::move(models_dir);
  // The row order is visible to users of the table: index 3, for instance, is Qwen3-4B with a size
  // of 2500.
  t.rows = {
      {"Qwen3-Embedding-0.6B", "Qwen/Qwen3-Embedding-0.6B-GGUF", "Qwen3-Embedding-0.6B-Q8_0.gguf",
       "Qwen/Qwen3-Embedding-0.6B", "0.6B", 639, ModelRole::embedding},
      {"Qwen3-0.6B", "Qwen/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q8_0.gguf", "Qwen/Qwen3-0.6B", "0.6B", 650, ModelRole::small},
      {"Qwen3-1.7B", "Qwen/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q8_0.gguf", "Qwen/Qwen3-1.7B", "1.7B", 1800, ModelRole::medium},
      {"Qwen3-4B", "Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", "Qwen/Qwen3-4B", "4B", 2500, ModelRole::medium},
      {"Qwen3-8B", "Qwen/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", "Qwen/Qwen3-8B", "8B", 4900, ModelRole::large},
      {"Qwen3-30B-A3B", "Qwen/Qwen3-30B-A3B-GGUF", "Qwen3-30B-A3B-Q4_K_M.gguf", "Qwen/Qwen3-30B-A3B", "30B (3B active)",
       17000, ModelRole::expert},
  };
  return t;
}

// Each call starts with a fresh set of visited folders, so results never carry over between calls.
bool has_safetensors(const fs::path& dir) {
  std::set<DirId> seen;
  return has_safetensors_in(dir, seen);
}

// The two cheap tests come before the walk through the tree. A true result says only that the
// folder looks like a model, not that its files are complete.
bool is_model_dir(const fs::path& dir) {
  if (path_exists(dir / "config.json")) return true;
  if (path_exists(dir / "model_index.json")) return true;
  return has_safetensors(dir);
}

bool gguf_folder_complete(const fs::path& d) {
  return path_exists(d / "model.gguf") && path_exists(d / "tokenizer.json");
}

bool mlx_folder_complete(const fs::path& d, const std::optional<std::string>& weight_file) {
  if (!path_exists(d / "config.json") || !path_exists(d / "tokenizer.json")) return false;
  return loader_weights_present(d, weight_file);
}

// The shortcut applies only when no file is named. It also skips the index, so a folder with these
// weights is whole even if an index beside them names missing shards.
bool kokoro_folder_complete(const fs::path& d, const std::optional<std::string>& weight_file) {
  if (!weight_file && path_exists(d / kKokoroWeights)) return true;
  return loader_weights_present(d, weight_file);
}

bool parakeet_folder_complete(const fs::path& d, const std::optional<std::string>& weight_file) {
  if (!path_exists(d / "tokenizer.vocab") && !path_exists(d / "tokenizer.json")) return false;
  return loader_weights_present(d, weight_file);
}

// Two tokenizers are required: the one under "tokenizer_2", and one under "tokenizer" given either
// as a single tokenizer.json or as vocab.json together with merges.txt. A vocabulary without its
// merges is not enough.
bool flux_folder_complete(const fs::path& d, const std::optional<std::string>& weight_file) {
  if (!path_exists(d / kFluxTokenizer)) return false;
  const fs::path clip = d / "tokenizer";
  const bool clip_tokenizer = path_exists(clip / "tokenizer.json") ||
                              (path_exists(clip / "vocab.json") && path_exists(clip / "merges.txt"));
  return clip_tokenizer && loader_weights_present(d, weight_file);
}

bool ltx_folder_complete(const fs::path& d) {
  return std::ranges::all_of(kLtxFiles, [&](std::string_view f) { return path_exists(d / f); });
}

// The first matching test wins, so a schema that fits several is judged by the earliest. The LTX
// rule ignores `weight_file`; the last line is the rule for text models.
bool mlx_family_folder_complete(const ModelSchema& s, const fs::path& d, const std::optional<std::string>& weight_file) {
  if (reads_as_ltx(s)) return ltx_folder_complete(d);
  if (reads_as_kokoro(s)) return kokoro_folder_complete(d, weight_file);
  if (reads_as_flux(s)) return flux_folder_complete(d, weight_file);
  if (is_parakeet(s)) return parakeet_folder_complete(d, weight_file);
  return mlx_folder_complete(d, weight_file);
}

// The snapshot named by the main ref is preferred even when others are newer. If it is absent or
// unusable, the newest usable snapshot is taken.
std::optional<fs::path> hf_snapshot_dir(std::string_view repo) {
  const fs::path repo_dir = hf_repo_folder(hf_hub_dir(), repo);
  const fs::path snapshots = repo_dir / "snapshots";
  if (auto rev = hf_main_ref(repo_dir)) {
    // The revision comes from a file anyone could have written: it must name one folder.
    if (file::is_plain_component(*rev)) {
      fs::path s = snapshots / *rev;
      if (usable_snapshot(s)) return s;
    }
  }
  std::error_code ec;
  fs::directory_iterator it(snapshots, ec), end;
  if (ec) return std::nullopt;
  struct Kept {
    fs::file_time_type time;
    fs::path path;
  };
  std::vector<Kept> kept;
  for (; it != end; it.increment(ec)) {
    // If the listing breaks off, the snapshots gathered so far still compete.
    if (ec) break;
    const fs::path p = it->path();
    if (!is_dir_followed(p) || !usable_snapshot(p)) continue;
    std::error_code tec;
    auto t = fs::last_write_time(p, tec);
    // A snapshot whose time cannot be read is dated to the system clock's epoch, so it stays
    // eligible but loses to those with an ordinary recent time.
    if (tec) t = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    kept.push_back({t, p});
  }
  if (kept.empty()) return std::nullopt;
  // Ascending order puts the newest last. Equal times are settled by path, which keeps the choice
  // independent of the order in which the directory is listed.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.path < b.path;
  });
  return kept.back().path;
}

// The general rule accepts an LTX snapshot with a single safetensors file, so the full list is
// checked here. An empty result sends ensure_mlx on to the download.
std::optional<fs::path> family_snapshot_dir(const ModelSchema& s, std::string_view repo) {
  auto snap = hf_snapshot_dir(repo);
  if (snap && reads_as_ltx(s) && !ltx_folder_complete(*snap)) return std::nullopt;
  return snap;
}

// Brings the file into the hub cache first and then makes it appear at `dest`, as a link where
// possible and otherwise as a copy. The parent folder of `dest` must exist.
awaitable<InferenceResult<void>> fetch_file(std::string repo, std::string file, fs::path dest) {
  auto client = HubClient::create();
  if (!client) co_return std::unexpected(InferenceError::from(InferenceError::Kind::download_failed, client.error()));
  auto cached = co_await hub_get(std::move(*client), repo, file);
  if (!cached) co_return std::unexpected(InferenceError::from(InferenceError::Kind::download_failed, cached.error().reworded(registry_errors::fetch(file, cached.error().message))));
  // Tested after the await, so a file that appeared at `dest` during the download is also kept.
  if (path_exists(dest)) co_return InferenceResult<void>{};
  std::error_code ec;
  // A relative link target would be resolved from the folder of `dest` and not from the working
  // directory, hence the absolute path.
  fs::path target = fs::absolute(*cached, ec);
  if (ec) target = *cached;
  // A dangling link (its cache copy deleted) is replaced; anything else present was kept above.
  if (fs::is_symlink(fs::symlink_status(dest, ec))) fs::remove(dest, ec);
  // This call sets `ec` afresh. If removing the old link failed, the name is still taken, creation
  // fails, and the copy below is tried.
  fs::create_symlink(target, dest, ec);
  if (!ec) co_return InferenceResult<void>{};
  auto copied = copy_file_whole(*cached, dest);
  if (!copied)
    co_return std::unexpected(InferenceError::from(InferenceError::Kind::download_failed, copied.error().reworded(registry_errors::copy_to(dest.string(), copied.error().message))));
  co_return InferenceResult<void>{};
}

awaitable<InferenceResult<void>> ensure_flux_tokenizer(std::string name, std::string repo, fs::path dir) {
  // Leaves at once only when neither the name nor the repository matches, which lets callers run
  // it for models of other kinds.
  if (name != kFluxName && repo != kFluxRepo) co_return InferenceResult<void>{};
  const fs::path k = dir / "tokenizer_2" / "tokenizer.json";
  if (path_exists(k)) co_return InferenceResult<void>{};
  if (!k.has_parent_path())
    co_return std::unexpected(InferenceError::inference_failed(std::string(registry_errors::invalid_tokenizer_path)));
  if (auto ec = create_dirs(k.parent_path())) co_return std::unexpected(io_error(*ec));
  note("downloading missing Flux tokenizer_2/tokenizer.json from base model", "path", k.string());
  co_return co_await fetch_file(std::string(kFluxBaseRepo), std::string(kFluxTokenizer), k);
}

// Resolves the model, refuses sources that are neither Local nor Mlx, and hands over to the
// matching step. `registry` is held by reference and `s` points into it across the awaits, so it
// must stay alive and keep that schema until the result is there.
awaitable<InferenceResult<fs::path>> ensure_local(const ModelRegistry& registry, std::string given) {
  const ModelSchema* s = registry.get(given);
  // An id takes precedence; the name is tried only when no id matches.
  if (s == nullptr) s = registry.find_by_name(given);
  if (s == nullptr) co_return std::unexpected(InferenceError::model_not_found(given));
  const bool local = std::holds_alternative<ModelSource::Local>(s->source.kind);
  const bool mlx = std::holds_alternative<ModelSource::Mlx>(s->source.kind);
  if (!local && !mlx) co_return std::unexpected(InferenceError::inference_failed(registry_errors::not_local(given)));
  // A schema name that gives no acceptable folder is refused here, before any path is created or
  // fetched into.
  auto d = registry.model_folder(*s);
  if (!d) co_return std::unexpected(InferenceError::inference_failed(registry_errors::bad_folder_name(s->name)));
  if (local) co_return co_await ensure_gguf(*s, std::get<ModelSource::Local>(s->source.kind), *d);
  co_return co_await ensure_mlx(*s, std::get<ModelSource::Mlx>(s->source.kind), *d);
}

}  // namespace vek::inference
