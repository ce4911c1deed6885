// Capability lookups, their orderings and the small-model ladder.
#include "vek-inference/detail/router.hpp"

#include <algorithm>
#include <limits>

#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-inference/detail/log_targets.hpp"

namespace vek::inference {

using records::ModelCapability;
using records::ModelSchema;
using records::ModelSource;

namespace {

// Selects models for a capability from the registry, and separately a downloaded GGUF model that
// fits a memory budget. A requested model is resolved by id, then by name, and gives that single
// schema or an error; without a request, one function sorts everything registered for the
// capability by a composite key, while the other keeps available local models and sorts them by
// size. Schemas are returned as copies. The ladder search checks the disk on each call and keeps
// no state between calls.
constexpr uint64_t kMissing = std::numeric_limits<uint64_t>::max();
// The order is the search order: a pick moves towards the end first and then back towards the
// front, so reordering changes which model is chosen.
constexpr std::array<std::string_view, 5> kLadder{"Qwen3-0.6B", "Qwen3-1.7B", "Qwen3-4B", "Qwen3-8B",
                                                  "Qwen3-30B-A3B"};

const ModelSchema* lookup(const ModelRegistry& registry, std::string_view name) {
  const ModelSchema* s = registry.get(name);
  return s != nullptr ? s : registry.find_by_name(name);
}

// The named schema alone, when it has the capability.
InferenceResult<std::vector<ModelSchema>> named(const ModelRegistry& registry, ModelCapability c,
                                                const std::string& requested) {
  // Source and readiness are not checked, so a named model can be returned while it is
  // unavailable.
  const ModelSchema* s = lookup(registry, requested);
  if (s == nullptr) return std::unexpected(InferenceError::model_not_found(requested));
  if (!s->has_capability(c)) return inference_failed("{}", selection_errors::does_not_support(s->name, c));
  return std::vector<ModelSchema>{*s};
}

// Readiness rank of a schema that is not available: an `mlx` one only waits for its files.
uint64_t readiness(const ModelSchema& s) {
  if (s.available) return 0;
  const auto& k = s.source.kind;
  if (std::holds_alternative<ModelSource::Mlx>(k)) return 0;
  if (std::holds_alternative<ModelSource::RemoteApi>(k) || std::holds_alternative<ModelSource::Proprietary>(k))
    return 2;
  return 1;  // local, ollama, vllm_mlx
}

// Lower ranks sort first, and names must match exactly. A capability without preferred names gives
// 0 throughout, which leaves the decision to latency and size.
uint64_t name_rank(ModelCapability c, std::string_view name) {
  if (c == ModelCapability::text_to_speech) {
    if (name == "Qwen3-TTS-12Hz-1.7B-Base-5bit") return 0;
    if (name == "Kokoro-82M-bf16") return 1;
    if (name == "Kokoro-82M-6bit") return 2;
    return 3;
  }
  if (c == ModelCapability::speech_to_text) return name == "Parakeet-TDT-0.6B-v3-MLX" ? 0 : 1;
  return 0;
}

// Whether the entry is downloaded and needs at most the budget.
bool fits(const LocalModelEntry& e, uint64_t budget_mb, const std::filesystem::path& models_dir) {
  // The cheap size test runs before the disk is touched. The name becomes a folder under
  // models_dir, so it must be a single plain path component.
  if (e.quantized_size_mb > budget_mb || !file::is_plain_component(e.name)) return false;
  return path_exists(models_dir / e.name / "model.gguf");
}

// The result points into the table's rows and is valid only as long as they are; with duplicate
// names the first row wins.
const LocalModelEntry* entry_named(const GgufModelTable& table, std::string_view name) {
  for (const auto& e : table.rows)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace

// Earlier parts outweigh later ones: a remote model with a latency of 10 ms sorts after a local
// one with 900 ms. Missing latency or size becomes the largest value and so sorts last within its
// group.
CapabilitySortKey capability_sort_key(ModelCapability c, const ModelSchema& s) {
  return {is_local_kind(s.source) ? 0u : 1u, readiness(s), name_rank(c, s.name),
          s.performance.latency_p50_ms.value_or(kMissing), s.cost.size_mb.value_or(kMissing)};
}

InferenceResult<std::vector<ModelSchema>> models_for_capability(const ModelRegistry& registry, ModelCapability c,
                                                                const std::optional<std::string>& requested) {
  if (requested) return named(registry, c, *requested);
  std::vector<ModelSchema> out;
  for (const ModelSchema* s : registry.with_capability(c)) out.push_back(*s);
  if (out.empty()) return inference_failed("{}", selection_errors::no_models_for(c));
  // Models with equal keys keep the order in which the registry listed them.
  std::stable_sort(out.begin(), out.end(), [c](const ModelSchema& a, const ModelSchema& b) {
    return capability_sort_key(c, a) < capability_sort_key(c, b);
  });
  return out;
}

InferenceResult<std::vector<ModelSchema>> pick_model_for_capability(const ModelRegistry& registry, ModelCapability c,
                                                                    const std::optional<std::string>& requested) {
  if (requested) return named(registry, c, *requested);
  std::vector<ModelSchema> out;
  // Availability is strict here: an `mlx` model still waiting for its files is dropped, although
  // readiness ranks it with the ready ones.
  for (const ModelSchema* s : registry.with_capability(c))
    if (is_local_kind(s->source) && s->available) out.push_back(*s);
  // This error also covers models that are registered for the capability but are remote or not
  // available.
  if (out.empty()) return inference_failed("{}", selection_errors::no_models_for(c));
  std::stable_sort(out.begin(), out.end(), [](const ModelSchema& a, const ModelSchema& b) {
    // An unknown size counts as 0 and sorts first, the reverse of the composite key's treatment.
    return a.cost.size_mb.value_or(0) < b.cost.size_mb.value_or(0);
  });
  return out;
}

// Gives nothing for an absent or unknown request, the repository for an `mlx` model with the
// capability, and otherwise the requested text unchanged.
std::optional<std::string> mlx_repo_for(const ModelRegistry& registry, const std::optional<std::string>& requested,
                                        ModelCapability c) {
  if (!requested) return std::nullopt;
  const ModelSchema* s = lookup(registry, *requested);
  if (s == nullptr) return std::nullopt;
  if (const auto* mlx = std::get_if<ModelSource::Mlx>(&s->source.kind); mlx != nullptr && s->has_capability(c))
    return mlx->hf_repo;
  return *requested;
}

// The requested model wins if it fits. For example, with a request for Qwen3-8B and only Qwen3-4B
// downloaded and within budget, the upward pass tries indexes 3 and 4, then the downward pass
// finds index 2.
std::string pick_fitting_local_model(uint64_t budget_mb, std::string_view requested, const GgufModelTable& table) {
  auto ok = [&](std::string_view name) {
    const LocalModelEntry* e = entry_named(table, name);
    return e != nullptr && fits(*e, budget_mb, table.models_dir);
  };
  if (ok(requested)) return std::string(requested);
  // A name that is not on the ladder leaves the start at 0, so the upward pass covers every rung.
  size_t start = 0;
  for (size_t i = 0; i < kLadder.size(); ++i)
    if (kLadder[i] == requested) start = i;
  for (size_t i = start; i < kLadder.size(); ++i)
    if (ok(kLadder[i])) return std::string(kLadder[i]);
  // The comparison happens before the decrement: a start of 3 visits 2, 1, 0, and a start of 0
  // visits nothing instead of wrapping.
  for (size_t i = start; i-- > 0;)
    if (ok(kLadder[i])) return std::string(kLadder[i]);
  // When nothing fits the request comes back as is, so the result does not prove that the model is
  // on disk.
  return std::string(requested);
}

// The request is the first rung, so the search can only move upward from it.
std::string route_small_classify_model(const HardwareProfile& hardware, const GgufModelTable& local_models) {
  std::string chosen = pick_fitting_local_model(hardware.local_budget_mb, "Qwen3-0.6B", local_models);
  log::write(log::Level::debug, kRouterLog, {{"selected", chosen}}, "routed small task (classify)");
  return chosen;
}

}  // namespace vek::inference
