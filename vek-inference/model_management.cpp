// The engine's model management: the local GGUF listing, model summaries, removal and pulls.
#include <system_error>

#include "records/model_json.hpp"
#include "vek-base/ascii.hpp"
#include "vek-base/file.hpp"
#include "vek-inference/detail/registry_errors.hpp"
#include "vek-inference/service.hpp"

namespace vek::json {

// Lists the engine's models, removes or fetches them by name, and turns the listings into JSON.
// One listing covers the built-in GGUF rows and checks the disk for each; the other summarises the
// registry's schemas. Removal and pulling both resolve the given text to a schema first and then
// work on that model's folder. The specialisations at the top describe the types to the JSON
// writer and must stay ahead of the functions at the end that use them.
template <>
struct Enum<inference::ModelRole> {
  static constexpr std::array<std::string_view, 5> names{"small", "medium", "large", "expert", "embedding"};
};

// Each entry ties a JSON key to a member. The key is the quoted text, so renaming a member here
// leaves the output as it is.
template <>
struct Record<inference::LocalModelInfo> {
  using T = inference::LocalModelInfo;
  static constexpr std::string_view name = "LocalModelInfo";
  static auto fields() {
    return std::tuple{field("name", &T::name),
                      field("hf_repo", &T::hf_repo),
                      field("hf_filename", &T::hf_filename),
                      field("tokenizer_repo", &T::tokenizer_repo),
                      field("role", &T::role),
                      field("param_count", &T::param_count),
                      field("quantized_size_mb", &T::quantized_size_mb),
                      field("downloaded", &T::downloaded)};
  }
};

template <>
struct Record<inference::ModelSummary> {
  using T = inference::ModelSummary;
  static constexpr std::string_view name = "ModelSummary";
  static auto fields() {
    return std::tuple{field("id", &T::id),
                      field("name", &T::name),
                      field("provider", &T::provider),
                      field("capabilities", &T::capabilities),
                      field("param_count", &T::param_count),
                      field("size_mb", &T::size_mb),
                      field("context_length", &T::context_length),
                      field("available", &T::available),
                      field("is_local", &T::is_local)};
  }
};

}  // namespace vek::json

namespace vek::inference {

namespace fs = std::filesystem;
using records::ModelSchema;

// The values are given by position, so their order has to follow the members of ModelSummary. A
// schema without a known size reports 0 MB.
ModelSummary ModelSummary::from_schema(const ModelSchema& s) {
  return ModelSummary{s.id,           s.name,           s.provider,  s.capabilities,           s.param_count,
                      s.cost.size_mb.value_or(0), s.context_length, s.available, is_local_kind(s.source)};
}

std::vector<LocalModelInfo> InferenceEngine::list_models() const {
  std::vector<LocalModelInfo> out;
  out.reserve(local_models_.rows.size());
  for (const auto& row : local_models_.rows) {
    // The name is checked before it is joined to the models directory, so one that is not a plain
    // folder name counts as not downloaded and no path outside is looked at. The test is for
    // existence alone: an incomplete model.gguf counts as well.
    bool downloaded = file::is_plain_component(row.name) && path_exists(settings_.models_dir / row.name / "model.gguf");
    out.push_back({row.name, row.hf_repo, row.hf_filename, row.tokenizer_repo, row.role, row.param_count,
                   row.quantized_size_mb, downloaded});
  }
  return out;
}

std::vector<ModelSummary> InferenceEngine::list_models_unified() const {
  std::vector<ModelSummary> out;
  for (const ModelSchema* s : registry_.list()) out.push_back(ModelSummary::from_schema(*s));
  return out;
}

// Tries an exact registry lookup, then the names regardless of ASCII case, where the first match
// in list order wins, and then find_by_name. Files are deleted but the registry keeps its entry,
// so the model can be pulled again.
InferenceResult<void> InferenceEngine::remove_model(std::string_view given) const {
  const ModelSchema* s = registry_.get(given);
  if (s == nullptr) {
    for (const ModelSchema* c : registry_.list())
      if (ascii::iequals(c->name, given)) {
        s = c;
        break;
      }
  }
  if (s == nullptr) s = registry_.find_by_name(given);
  if (s == nullptr) return std::unexpected(InferenceError::model_not_found(std::string(given)));
  auto folder = registry_.model_folder(*s);
  // A name that is not one folder inside the models directory deletes nothing.
  if (!folder) return std::unexpected(InferenceError::inference_failed(registry_errors::bad_folder_name(s->name)));
  // A model that was not downloaded counts as removed, so repeating the call succeeds.
  if (!path_exists(*folder)) return {};
  std::error_code ec;
  fs::remove_all(*folder, ec);  // removes a link itself, never what it points to
  // After an error part of the folder may already be gone; a second call goes on with what is
  // left.
  if (ec) return std::unexpected(InferenceError::io(ec));
  return {};
}

// Takes the text by value because the coroutine may outlive the caller's string. Here find_by_name
// goes first and the exact lookup second, the reverse of remove_model.
boost::asio::awaitable<InferenceResult<fs::path>> InferenceEngine::pull_model(std::string given) const {
  const ModelSchema* s = registry_.find_by_name(given);
  if (s == nullptr) s = registry_.get(given);
  if (s == nullptr) co_return std::unexpected(InferenceError::model_not_found(given));
  // Passes on the schema's id, not the text given, and returns the local path or the error of the
  // fetch.
  co_return co_await ensure_local(registry_, s->id);
}

std::string local_models_json(const std::vector<LocalModelInfo>& models) { return records::to_model_text(models); }

std::string model_summaries_json(const std::vector<ModelSummary>& summaries) {
  return records::to_model_text(summaries);
}

}  // namespace vek::inference
