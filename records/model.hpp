// The registry's description of one model (`ModelSchema`): identity, capabilities, context,
// cost, speed, source and the generation parameters it honours, with its JSON form (the user
// model file and `register_model`). Plain values: copies are deep and share nothing; reading and
// writing touch no other state and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/json.hpp"
#include "records/model_source.hpp"
#include "vek-base/error.hpp"

namespace vek::records {

enum class ModelCapability {
  generate,
  embed,
  rerank,
  classify,
  code,
  reasoning,
  summarize,
  tool_use,
  multi_tool_call,
  vision,
  video_understanding,
  audio_understanding,
  grounding,
  speech_to_text,
  text_to_speech,
  image_generation,
  video_generation,
};

// The name shown in messages ("no models registered for capability {}"): "Generate", "ToolUse", ...
std::string_view display_name(ModelCapability c);

enum class SupportedParam {
  temperature,
  top_p,
  top_k,
  max_tokens,
  stop_sequences,
  frequency_penalty,
  presence_penalty,
  seed,
  response_format,
  extended_thinking,
};

// Price and size; every figure may be unknown.
struct CostModel {
  std::optional<double> input_per_mtok;
  std::optional<double> output_per_mtok;
  std::optional<uint64_t> size_mb;
  std::optional<uint64_t> ram_mb;
  bool operator==(const CostModel&) const = default;
};

// Speed; every figure may be unknown.
struct PerformanceEnvelope {
  std::optional<uint64_t> latency_p50_ms;
  std::optional<uint64_t> latency_p99_ms;
  std::optional<double> tokens_per_second;
  bool operator==(const PerformanceEnvelope&) const = default;
};

struct ModelSchema {
  std::string id;  // the registry key, e.g. "qwen/qwen3-0.6b:q8_0"
  std::string name;
  std::string provider;
  std::string family;
  std::string version;
  std::vector<ModelCapability> capabilities;  // order and repeats as given
  uint64_t context_length = 0;
  std::string param_count;  // as shown to users, e.g. "30B (3B active)"
  std::optional<std::string> quantization;
  PerformanceEnvelope performance;
  CostModel cost;
  ModelSource source;
  std::vector<std::string> tags;
  std::vector<SupportedParam> supported_params;
  // Whether the model can be used now. Never read or written as JSON: false in every record read.
  bool available = false;

  bool operator==(const ModelSchema&) const = default;

  bool has_capability(ModelCapability c) const;
  // The environment variables that may hold this model's API key, in the order to try them.
  std::vector<std::string> api_key_env_vars() const;

  // One schema from JSON text (object or array form); the message carries the position.
  static Result<ModelSchema> deserialize(std::string_view text);
  // A JSON array of schemas, read element by element; the first bad element fails the whole list.
  static Result<std::vector<ModelSchema>> deserialize_list(std::string_view text);
  // Writes all 14 members into `w` at its current depth, in the writer's layout.
  void serialize(json::Writer& w) const;
};

}  // namespace vek::records

namespace vek::json {

template <>
struct Enum<records::ModelCapability> {
  static constexpr std::array<std::string_view, 17> names{"generate",
                                                          "embed",
                                                          "rerank",
                                                          "classify",
                                                          "code",
                                                          "reasoning",
                                                          "summarize",
                                                          "tool_use",
                                                          "multi_tool_call",
                                                          "vision",
                                                          "video_understanding",
                                                          "audio_understanding",
                                                          "grounding",
                                                          "speech_to_text",
                                                          "text_to_speech",
                                                          "image_generation",
                                                          "video_generation"};
};

template <>
struct Enum<records::SupportedParam> {
  static constexpr std::array<std::string_view, 10> names{
      "temperature",      "top_p", "top_k",           "max_tokens",       "stop_sequences", "frequency_penalty",
      "presence_penalty", "seed",  "response_format", "extended_thinking"};
};

template <>
struct Record<records::CostModel> {
  using T = records::CostModel;
  static constexpr std::string_view name = "CostModel";
  static auto fields() {
    return std::tuple{field("input_per_mtok", &T::input_per_mtok).defaulted(),
                      field("output_per_mtok", &T::output_per_mtok).defaulted(),
                      field("size_mb", &T::size_mb).defaulted(), field("ram_mb", &T::ram_mb).defaulted()};
  }
};

template <>
struct Record<records::PerformanceEnvelope> {
  using T = records::PerformanceEnvelope;
  static constexpr std::string_view name = "PerformanceEnvelope";
  static auto fields() {
    return std::tuple{field("latency_p50_ms", &T::latency_p50_ms).defaulted(),
                      field("latency_p99_ms", &T::latency_p99_ms).defaulted(),
                      field("tokens_per_second", &T::tokens_per_second).defaulted()};
  }
};

template <>
struct Record<records::ModelSchema> {
  using T = records::ModelSchema;
  static constexpr std::string_view name = "ModelSchema";
  static auto fields() {
    return std::tuple{field("id", &T::id),
                      field("name", &T::name),
                      field("provider", &T::provider),
                      field("family", &T::family),
                      field("version", &T::version).defaulted(),
                      field("capabilities", &T::capabilities),
                      field("context_length", &T::context_length).expecting("usize"),
                      field("param_count", &T::param_count).defaulted(),
                      field("quantization", &T::quantization).defaulted(),
                      field("performance", &T::performance).defaulted(),
                      field("cost", &T::cost).defaulted(),
                      field("source", &T::source),
                      field("tags", &T::tags).defaulted(),
                      field("supported_params", &T::supported_params).defaulted()};
  }
};

}  // namespace vek::json
