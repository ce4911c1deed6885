// What the inference service reports about its own choices and about model and key use: the
// router's `RoutingDecision`, `ClassifyResult` labels, per-model outcome statistics
// (`ModelProfile` with one `TaskStats` per task kind), the usage of provider API keys
// (`KeyUsageStats`) and the token counts of one generation (`InferenceUsage`). Only profiles are
// ever read back; the rest is only written. Plain values, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/json.hpp"
#include "vek-base/error.hpp"

namespace vek::records {

enum class TaskKind { generate, embed, classify, code, reasoning };
enum class TaskComplexity { simple, medium, code, complex };
enum class RoutingStrategy { schema_based, profile_based, exploration, explicit_ };  // JSON name "explicit"

struct RoutingDecision {
  std::string model_id;
  std::string model_name;  // the schema's name, or the id when the registry lacks the model
  TaskKind task = TaskKind::generate;
  TaskComplexity complexity = TaskComplexity::simple;
  std::string reason;
  RoutingStrategy strategy = RoutingStrategy::schema_based;
  double predicted_quality = 0;
  std::vector<std::string> fallbacks;
  uint64_t context_length = 0;  // 0 when the registry lacks the model
  bool needs_compaction = false;
  bool operator==(const RoutingDecision&) const = default;

  // Compact text, members in declaration order.
  std::string serialize() const;
};

struct ClassifyResult {
  std::string label;
  double score = 0;
  bool operator==(const ClassifyResult&) const = default;

  std::string serialize() const;  // compact text
  json::Value to_value() const;
};
json::Value classifications_to_json_array(const std::vector<ClassifyResult>& results);

// The statistics of one model for one task kind.
struct TaskStats {
  uint64_t calls = 0;
  uint64_t successes = 0;
  uint64_t failures = 0;
  double avg_latency_ms = 0;
  double ema_quality = 0;
  bool operator==(const TaskStats&) const = default;

  void serialize(json::Writer& w) const;
};

// Times are whole seconds since the Unix epoch, 0 meaning never.
struct ModelProfile {
  std::string model_id;
  uint64_t total_calls = 0;
  uint64_t success_count = 0;
  uint64_t fail_count = 0;
  uint64_t total_latency_ms = 0;
  uint64_t total_input_tokens = 0;
  uint64_t total_output_tokens = 0;
  std::map<std::string, TaskStats> task_stats;  // by task kind name ("generate", ...)
  double ema_quality = 0;
  double quality_per_1k_tokens = 0;
  uint64_t updated_at = 0;
  bool operator==(const ModelProfile&) const = default;

  std::string serialize() const;  // compact text
  void serialize(json::Writer& w) const;
  // One profile, or the array of the outcome profiles file; messages carry the position.
  static Result<ModelProfile> deserialize(std::string_view text);
  static Result<std::vector<ModelProfile>> deserialize_list(std::string_view text);
};

// The outcome profiles file: a pretty array, two blanks per level.
std::string serialize_profiles_pretty(const std::vector<ModelProfile>& profiles);

// The usage of one provider API key.
struct KeyUsageStats {
  std::string env_var;  // the key's label: the variable's name, or "{name}[{position}]"
  uint64_t total_requests = 0;
  uint64_t successes = 0;
  uint64_t failures = 0;  // other than rate limits
  uint64_t rate_limits = 0;
  uint64_t total_latency_ms = 0;
  uint64_t total_input_tokens = 0;
  uint64_t total_output_tokens = 0;
  uint64_t last_rate_limit_at = 0;
  uint64_t last_success_at = 0;
  uint64_t in_flight = 0;  // calls under way; kept in memory only, never written
  bool operator==(const KeyUsageStats&) const = default;

  // Writes the ten written members at the writer's current depth.
  void serialize(json::Writer& w) const;
};

struct InferenceUsage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  uint64_t context_window = 0;
  bool operator==(const InferenceUsage&) const = default;

  json::Value serialize() const;  // an object value, its members in key order
};

}  // namespace vek::records

namespace vek::json {

template <>
struct Enum<records::TaskKind> {
  static constexpr std::array<std::string_view, 5> names{"generate", "embed", "classify", "code", "reasoning"};
};
template <>
struct Enum<records::TaskComplexity> {
  static constexpr std::array<std::string_view, 4> names{"simple", "medium", "code", "complex"};
};
template <>
struct Enum<records::RoutingStrategy> {
  static constexpr std::array<std::string_view, 4> names{"schema_based", "profile_based", "exploration", "explicit"};
};

template <>
struct Record<records::RoutingDecision> {
  using T = records::RoutingDecision;
  static constexpr std::string_view name = "RoutingDecision";
  static auto fields() {
    return std::tuple{field("model_id", &T::model_id),
                      field("model_name", &T::model_name),
                      field("task", &T::task),
                      field("complexity", &T::complexity),
                      field("reason", &T::reason),
                      field("strategy", &T::strategy),
                      field("predicted_quality", &T::predicted_quality),
                      field("fallbacks", &T::fallbacks),
                      field("context_length", &T::context_length),
                      field("needs_compaction", &T::needs_compaction)};
  }
};

template <>
struct Record<records::ClassifyResult> {
  using T = records::ClassifyResult;
  static constexpr std::string_view name = "ClassifyResult";
  static auto fields() { return std::tuple{field("label", &T::label), field("score", &T::score)}; }
};

template <>
struct Record<records::TaskStats> {
  using T = records::TaskStats;
  static constexpr std::string_view name = "TaskStats";
  static auto fields() {
    return std::tuple{field("calls", &T::calls), field("successes", &T::successes), field("failures", &T::failures),
                      field("avg_latency_ms", &T::avg_latency_ms), field("ema_quality", &T::ema_quality)};
  }
};

template <>
struct Record<records::ModelProfile> {
  using T = records::ModelProfile;
  static constexpr std::string_view name = "ModelProfile";
  static auto fields() {
    return std::tuple{field("model_id", &T::model_id),
                      field("total_calls", &T::total_calls),
                      field("success_count", &T::success_count),
                      field("fail_count", &T::fail_count),
                      field("total_latency_ms", &T::total_latency_ms),
                      field("total_input_tokens", &T::total_input_tokens).defaulted(),
                      field("total_output_tokens", &T::total_output_tokens).defaulted(),
                      field("task_stats", &T::task_stats),
                      field("ema_quality", &T::ema_quality),
                      field("quality_per_1k_tokens", &T::quality_per_1k_tokens).defaulted(),
                      field("updated_at", &T::updated_at)};
  }
};

template <>
struct Record<records::KeyUsageStats> {
  using T = records::KeyUsageStats;
  static constexpr std::string_view name = "KeyUsageStats";
  static auto fields() {
    return std::tuple{field("env_var", &T::env_var),
                      field("total_requests", &T::total_requests),
                      field("successes", &T::successes),
                      field("failures", &T::failures),
                      field("rate_limits", &T::rate_limits),
                      field("total_latency_ms", &T::total_latency_ms),
                      field("total_input_tokens", &T::total_input_tokens),
                      field("total_output_tokens", &T::total_output_tokens),
                      field("last_rate_limit_at", &T::last_rate_limit_at),
                      field("last_success_at", &T::last_success_at)};
  }
};

template <>
struct Record<records::InferenceUsage> {
  using T = records::InferenceUsage;
  static constexpr std::string_view name = "InferenceUsage";
  static auto fields() {
    return std::tuple{field("prompt_tokens", &T::prompt_tokens), field("completion_tokens", &T::completion_tokens),
                      field("total_tokens", &T::total_tokens), field("context_window", &T::context_window)};
  }
};

}  // namespace vek::json
