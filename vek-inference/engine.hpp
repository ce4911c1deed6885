// The inference engine of one runtime object: built once from its settings, then shared by every
// operation of that object through a reference-counted handle. What it holds so far is the model
// side: the settings, the local GGUF table and the model registry, all read-only after
// construction, so the operations here need no lock and may run on any thread. Construction
// never fails.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/model.hpp"
#include "vek-inference/inference_error.hpp"
#include "vek-inference/model_store.hpp"
#include "vek-inference/registry.hpp"

namespace vek::inference {

struct InferenceSettings {
  // The local model store; its parent holds models.json.
  std::filesystem::path models_dir;

  // `HOME`/.vek/models ("." for an unset or non-UTF-8 `HOME`). (`default` is a C++ keyword.)
  static InferenceSettings defaults();
};

// One local GGUF model with its download state.
struct LocalModelInfo {
  std::string name;
  std::string hf_repo;
  std::string hf_filename;
  std::string tokenizer_repo;
  ModelRole role = ModelRole::small;
  std::string param_count;
  uint64_t quantized_size_mb = 0;
  bool downloaded = false;
};

// The short public description of one registered model.
struct ModelSummary {
  std::string id;
  std::string name;
  std::string provider;
  std::vector<records::ModelCapability> capabilities;
  std::string param_count;
  uint64_t size_mb = 0;
  uint64_t context_length = 0;
  bool available = false;
  bool is_local = false;

  static ModelSummary from_schema(const records::ModelSchema& s);
};

class InferenceEngine {
 public:
  explicit InferenceEngine(InferenceSettings settings);
  // An engine from `InferenceSettings::defaults()`.
  static std::shared_ptr<InferenceEngine> create();

  const InferenceSettings& settings() const { return settings_; }
  const std::filesystem::path& models_dir() const { return settings_.models_dir; }
  const GgufModelTable& local_models() const { return local_models_; }
  const ModelRegistry& registry() const { return registry_; }

  // The GGUF table in its order, each row with whether "model.gguf" is in its folder.
  std::vector<LocalModelInfo> list_models() const;
  // One summary per registered schema, ascending by id.
  std::vector<ModelSummary> list_models_unified() const;
  // Deletes the model folder of the schema `given` names (id, name ignoring case, then the name
  // lookup); nothing outside the models directory, nor the directory itself, is ever deleted.
  // The registry is not changed.
  InferenceResult<void> remove_model(std::string_view given) const;
  // Resolves `given` (name first, then id) and makes its files present; the folder holding them.
  // The engine must outlive the returned work.
  boost::asio::awaitable<InferenceResult<std::filesystem::path>> pull_model(std::string given) const;

 private:
  InferenceSettings settings_;
  GgufModelTable local_models_;
  ModelRegistry registry_;
};

// The compact JSON arrays the Python listings return.
std::string local_models_json(const std::vector<LocalModelInfo>& models);
std::string model_summaries_json(const std::vector<ModelSummary>& summaries);

}  // namespace vek::inference
