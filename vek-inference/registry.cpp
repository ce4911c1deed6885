// Loading the registry, its lookups, the availability rules and the user model file.
#include "vek-inference/registry.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "records/model_json.hpp"
#include "vek-base/ascii.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/catalog.hpp"
#include "vek-inference/detail/model_store.hpp"
#include "vek-inference/detail/registry_errors.hpp"

namespace vek::inference {

namespace fs = std::filesystem;
using records::ModelSchema;
using records::ModelSource;

namespace {

bool has_tag(const ModelSchema& s, std::string_view tag) {
  return std::find(s.tags.begin(), s.tags.end(), tag) != s.tags.end();
}

}  // namespace

std::expected<std::string, std::error_code> read_own_file(const fs::path& path) {
  auto text = file::read_regular(path, kOwnFileLimit);
  if (!text) return std::unexpected(text.error().code());
  // Bad UTF-8 becomes an ordinary error code, so callers handle it just like a failed read and the
  // JSON parser receives only valid text.
  if (!utf8::is_valid(*text)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return std::move(*text);
}

// The error_code overload reports failure without throwing. A file that exists but cannot be
// opened still counts as existing, which sends `persist_model_schema` on to a read error instead
// of over the user's file.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

bool env_is_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && utf8::is_valid(v);
}

// Ollama is not counted here, so `local_only` drops such a schema and `max_size_mb` does not bind
// it.
bool is_local_kind(const ModelSource& source) {
  return std::holds_alternative<ModelSource::Local>(source.kind) || std::holds_alternative<ModelSource::Mlx>(source.kind) ||
         std::holds_alternative<ModelSource::VllmMlx>(source.kind);
}

// Every condition that is set must hold, and limits are inclusive. A figure the schema does not
// give passes its limit: with `max_latency_ms` 500, a p50 of 500 or an unknown one stays and 501
// goes.
bool ModelFilter::matches(const ModelSchema& s) const {
  if (max_size_mb && s.cost.size_mb && *s.cost.size_mb > *max_size_mb && is_local_kind(s.source)) return false;
  if (max_latency_ms && s.performance.latency_p50_ms && *s.performance.latency_p50_ms > *max_latency_ms) return false;
  if (max_cost_per_mtok && s.cost.output_per_mtok && *s.cost.output_per_mtok > *max_cost_per_mtok) return false;
  for (auto c : capabilities)
    if (!s.has_capability(c)) return false;
  for (const auto& t : tags)
    if (!has_tag(s, t)) return false;
  if (provider && *provider != s.provider) return false;
  if (local_only && !is_local_kind(s.source)) return false;
  if (available_only && !s.available) return false;
  return true;
}

// `/h/.vek/models` gives `/h/.vek/models.json`; a bare `models` has an empty parent and gives
// `models/models.json`.
fs::path user_models_path_for(const fs::path& models_dir) {
  fs::path parent = models_dir.parent_path();
  return (parent.empty() ? models_dir : parent) / "models.json";
}

// The file path is derived from the member, since the parameter has been moved from by then; this
// relies on `models_dir_` being declared before `user_models_path_`.
ModelRegistry::ModelRegistry(fs::path models_dir)
    : models_dir_(std::move(models_dir)), user_models_path_(user_models_path_for(models_dir_)) {}

ModelRegistry ModelRegistry::load(fs::path models_dir) {
  ModelRegistry r(std::move(models_dir));
  // Plain `insert` skips the user-schema rules and the log line, so the catalog loads silently and
  // gets its flags from the pass that follows.
  for (auto& s : build_builtin_catalog()) r.insert(std::move(s));
  // This must come before the user file: run afterwards, it would apply the built-in rules to user
  // schemas too, for instance turning an `ollama` one on and an `mlx` one found only in the hub
  // cache off.
  r.refresh_availability();
  (void)r.load_user_models();
  // Moving the map hands over its nodes, so the pointers in `sorted_` stay good in the caller's
  // object.
  return r;
}

std::optional<fs::path> ModelRegistry::model_folder(const ModelSchema& s) const {
  if (!file::is_plain_component(s.name)) return std::nullopt;
  return models_dir_ / s.name;
}

void ModelRegistry::insert(ModelSchema schema) {
  // Copied first, because the schema holding the id is moved from in the next call.
  std::string id = schema.id;
  auto [it, added] = schemas_.insert_or_assign(std::move(id), std::move(schema));
  if (!added) return;  // the same node holds the new schema
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics).
  auto at = std::lower_bound(sorted_.begin(), sorted_.end(), it->first,
                             [](const ModelSchema* s, const std::string& key) { return s->id < key; });
  sorted_.insert(at, &it->second);
}

void ModelRegistry::refresh_availability() {
  const bool vllm = env_is_set("VLLM_MLX_ENDPOINT");
  for (auto& [id, s] : schemas_) {
    auto folder = model_folder(s);
    // Each source kind has its own rule. The last branch takes whatever kind the others do not
    // name and needs an `auth` member there, so a new kind without one fails to compile until it
    // gets a branch.
    std::visit(
        [&](const auto& src) {
          using T = std::decay_t<decltype(src)>;
          if constexpr (std::is_same_v<T, ModelSource::Local>) {
            s.available = folder && gguf_folder_complete(*folder);
          } else if constexpr (std::is_same_v<T, ModelSource::RemoteApi>) {
            s.available = env_is_set(src.api_key_env.c_str());
          } else if constexpr (std::is_same_v<T, ModelSource::Ollama>) {
            s.available = true;
          } else if constexpr (std::is_same_v<T, ModelSource::Mlx>) {
            s.available = has_tag(s, "speech") || (folder && mlx_family_folder_complete(s, *folder, src.hf_weight_file));
          } else if constexpr (std::is_same_v<T, ModelSource::VllmMlx>) {
            // The flag is only raised here: without the endpoint variable it keeps its earlier
            // value.
            if (vllm) s.available = true;
          } else {
            std::visit(
                [&](const auto& auth) {
                  using A = std::decay_t<decltype(auth)>;
                  if constexpr (std::is_same_v<A, records::ProprietaryAuth::OAuth2Pkce>)
                    s.available = true;
                  else
                    s.available = env_is_set(auth.env_var.c_str());
                },
                src.auth.kind);
          }
        },
        s.source.kind);
  }
}

void ModelRegistry::register_schema(ModelSchema s) {
  auto folder = model_folder(s);
  // A folder counts only when whole, so a download that broke off is never reported as present.
  if (std::holds_alternative<ModelSource::Local>(s.source.kind)) {
    s.available = folder && gguf_folder_complete(*folder);
  } else if (const auto* remote = std::get_if<ModelSource::RemoteApi>(&s.source.kind)) {
    s.available = env_is_set(remote->api_key_env.c_str());
  } else if (const auto* mlx = std::get_if<ModelSource::Mlx>(&s.source.kind)) {
    // Unlike in the catalog pass, a snapshot in the hub cache is enough here; it is looked up only
    // when neither the tag nor the model folder has settled the matter.
    s.available = has_tag(s, "speech") || (folder && mlx_family_folder_complete(s, *folder, mlx->hf_weight_file)) ||
                  family_snapshot_dir(s, mlx->hf_repo).has_value();
  } else if (std::holds_alternative<ModelSource::VllmMlx>(s.source.kind)) {
    if (env_is_set("VLLM_MLX_ENDPOINT")) s.available = true;
  }
  // `ollama` and `proprietary` schemas from the user file keep the flag they were read with.
  log::write(log::Level::info, kRegistryLogTarget,
             {{"id", s.id}, {"name", s.name}, {"available", s.available ? "true" : "false"}}, "registered model");
  insert(std::move(s));
}

InferenceResult<void> ModelRegistry::load_user_models() {
  if (!path_exists(user_models_path_)) return {};
  auto text = read_own_file(user_models_path_);
  if (!text) return std::unexpected(InferenceError::io(text.error()));
  auto list = ModelSchema::deserialize_list(*text);
  // The whole list is parsed before anything is registered, so one bad entry leaves the registry
  // as it was.
  if (!list) return failed(list.error(), registry_errors::parse_models_json(list.error().message));
  for (auto& s : *list) register_schema(std::move(s));
  return {};
}

const ModelSchema* ModelRegistry::get(std::string_view id) const {
  auto it = schemas_.find(std::string(id));
  return it == schemas_.end() ? nullptr : &it->second;
}

// Two full passes, so the twin wins wherever it sits in the unordered map: `qwen3-4b` first looks
// for `qwen3-4b-MLX`, which matches `Qwen3-4B-MLX`. A name already ending in `-mlx` skips that
// pass and is looked up as given.
const ModelSchema* ModelRegistry::find_by_name(std::string_view name) const {
  const std::string lower = ascii::lower(name);
  const bool names_twin = lower.size() > 3 && lower.ends_with("-mlx");
  if (!names_twin) {
    std::string twin = fmt::format("{}-MLX", name);
    for (const auto& [id, s] : schemas_)
      if (ascii::iequals(s.name, twin)) return &s;
  }
  for (const auto& [id, s] : schemas_)
    if (ascii::iequals(s.name, name)) return &s;
  return nullptr;
}

const ModelSchema* ModelRegistry::mlx_equivalent(const ModelSchema& given) const {
  // The empty check guards `front()`, which is undefined on an empty vector.
  if (!std::holds_alternative<ModelSource::Local>(given.source.kind) || given.capabilities.empty()) return nullptr;
  const auto first = given.capabilities.front();
  // When several schemas fit, map order picks one, and that order is unspecified.
  for (const auto& [id, s] : schemas_)
    if (std::holds_alternative<ModelSource::Mlx>(s.source.kind) && s.family == given.family && s.has_capability(first))
      return &s;
  return nullptr;
}

// Results come in map order, not by id as in `list()`; a caller that needs an order must sort
// them.
std::vector<const ModelSchema*> ModelRegistry::query(const ModelFilter& filter) const {
  std::vector<const ModelSchema*> out;
  for (const auto& [id, s] : schemas_)
    if (filter.matches(s)) out.push_back(&s);
  return out;
}

std::vector<const ModelSchema*> ModelRegistry::with_capability(records::ModelCapability c) const {
  ModelFilter f;
  f.capabilities = {c};
  return query(f);
}

Result<void> persist_model_schema(const ModelSchema& schema, const fs::path& models_dir) {
  const fs::path path = user_models_path_for(models_dir);
  std::vector<ModelSchema> stored;
  if (path_exists(path)) {
    auto text = read_own_file(path);
    if (!text) return fail_kind(ErrorKind::io, "{}", text.error().message());
    auto list = ModelSchema::deserialize_list(*text);
    // Schemas already stored are never dropped to make room: a file that does not read back is
    // reported and left for the user to mend.
    if (!list) return fail(list.error().reworded(registry_errors::parse_models_json(list.error().message)));
    stored = std::move(*list);
  }
  // Erase, then append: storing a new `a` over `[a, b]` gives `[b, a]`.
  std::erase_if(stored, [&](const ModelSchema& s) { return s.id == schema.id; });
  stored.push_back(schema);
  // On a new machine ~/.vek does not exist yet: the write makes it.
  auto w = file::write_atomic(path, records::to_model_pretty(stored));
  if (!w) return fail(w.error());
  return {};
}

}  // namespace vek::inference

namespace vek::testing {
void insert_as_is(inference::ModelRegistry& registry, records::ModelSchema schema) {
  registry.insert(std::move(schema));
}
}  // namespace vek::testing
