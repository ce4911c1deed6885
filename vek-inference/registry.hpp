// The model registry: every schema an inference engine can use (the built-in catalog, then the
// user model file `models.json`), one per id, each with its availability flag, and the lookups
// the engine resolves model references through. `load` builds it; afterwards nothing changes it,
// so one registry is shared read-only by any number of threads without a lock. The references it
// hands out live as long as the registry.
//
// Also here: the availability rules and the user model file's reader and writer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/model.hpp"
#include "vek-base/error.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::inference {

// `local`, `mlx` and `vllm_mlx`: the source kinds that run on this machine.
bool is_local_kind(const records::ModelSource& source);

// What `ModelRegistry::query` keeps; the default filter keeps everything.
struct ModelFilter {
  std::optional<uint64_t> max_size_mb;  // only binds schemas of a local kind with a known size
  std::optional<uint64_t> max_latency_ms;
  std::optional<double> max_cost_per_mtok;
  std::vector<records::ModelCapability> capabilities;  // all of them
  std::vector<std::string> tags;                       // all of them
  std::optional<std::string> provider;
  bool local_only = false;
  bool available_only = false;

  bool matches(const records::ModelSchema& s) const;
};

// The user model file that belongs to a models directory: its parent's "models.json" (the
// directory's own when it has no parent).
std::filesystem::path user_models_path_for(const std::filesystem::path& models_dir);

class ModelRegistry;
}  // namespace vek::inference

namespace vek::testing {
// Inserts `schema` with the availability flag it carries, bypassing the rules; for tests and
// benchmarks that need models in a given state.
void insert_as_is(inference::ModelRegistry& registry, records::ModelSchema schema);
}  // namespace vek::testing

namespace vek::inference {

class ModelRegistry {
 public:
  // The catalog, the availability pass over it, then the user model file; a missing, unreadable
  // or unparsable user file leaves just the catalog. Never fails.
  static ModelRegistry load(std::filesystem::path models_dir);

  // An empty registry (no catalog) over `models_dir`, for callers that fill it themselves.
  explicit ModelRegistry(std::filesystem::path models_dir);
  // Movable, not copyable: the sorted list points into the schema map.
  ModelRegistry(ModelRegistry&&) = default;
  ModelRegistry& operator=(ModelRegistry&&) = default;
  ModelRegistry(const ModelRegistry&) = delete;
  ModelRegistry& operator=(const ModelRegistry&) = delete;

  const std::filesystem::path& models_dir() const { return models_dir_; }
  const std::filesystem::path& user_models_path() const { return user_models_path_; }
  // The folder of a schema's files: `models_dir` joined with its name. None when the name is not
  // one plain path component (empty, absolute, "..", a separator), so it would leave the folder.
  std::optional<std::filesystem::path> model_folder(const records::ModelSchema& s) const;

  // Exact, case-sensitive id.
  const records::ModelSchema* get(std::string_view id) const;
  // By name ignoring ASCII case, preferring the schema named "{name}-MLX".
  const records::ModelSchema* find_by_name(std::string_view name) const;
  // An `mlx` schema of the same family with the first capability of a `local` schema.
  const records::ModelSchema* mlx_equivalent(const records::ModelSchema& s) const;
  // Every schema, ascending by id (bytes); kept sorted as schemas are inserted.
  const std::vector<const records::ModelSchema*>& list() const { return sorted_; }
  std::vector<const records::ModelSchema*> query(const ModelFilter& filter) const;
  std::vector<const records::ModelSchema*> with_capability(records::ModelCapability c) const;
  size_t size() const { return schemas_.size(); }

  // Sets the flag of a schema from outside the catalog (the registered-schema rules), logs
  // "registered model" and inserts it, replacing a schema of the same id. (`register` is a C++
  // keyword, hence the name.)
  void register_schema(records::ModelSchema schema);
  // The availability pass over every held schema (the built-in rules).
  void refresh_availability();
  // Reads the user model file and registers its schemas in file order; all or nothing.
  InferenceResult<void> load_user_models();

 private:
  friend void vek::testing::insert_as_is(ModelRegistry& registry, records::ModelSchema schema);
  void insert(records::ModelSchema schema);

  std::filesystem::path models_dir_;
  std::filesystem::path user_models_path_;
  std::unordered_map<std::string, records::ModelSchema> schemas_;
  std::vector<const records::ModelSchema*> sorted_;  // into schemas_, whose nodes never move
};

// The system's own files under the models folder and ~/.vek (models.json, the outcome
// profiles, the benchmark priors) are small; anything larger than this is not one.
inline constexpr size_t kOwnFileLimit = size_t{16} << 20;
// One of those files as UTF-8 text, or why it cannot be had: a regular file of at most
// `kOwnFileLimit` bytes, opened without blocking, so a FIFO or a device there is refused at once.
std::expected<std::string, std::error_code> read_own_file(const std::filesystem::path& path);

// Whether a path exists (metadata readable, links followed); any error counts as missing.
bool path_exists(const std::filesystem::path& p);
// Whether an environment variable is present with valid UTF-8 (the empty value counts).
bool env_is_set(const char* name);

// Stores `schema` in the user model file of `models_dir`, replacing a stored schema of the same
// id and putting the new one last. The file is replaced atomically; its folder is created with
// its parents when missing. A file that cannot be read (not a regular file, larger than 16 MiB),
// is not UTF-8 or does not parse as schemas is reported and left as it was. The error's message
// is the I/O error's own text (or the refusal, or the parse failure).
Result<void> persist_model_schema(const records::ModelSchema& schema, const std::filesystem::path& models_dir);

}  // namespace vek::inference
