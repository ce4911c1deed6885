// The parameters of the "infer", "embed" and "classify" inference tools: `GenerateRequest` with
// its `GenerateParams`, `EmbedRequest` and `ClassifyRequest`. Only read, and only from a JSON
// value (the tool call's parameters); plain values, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/conversation.hpp"
#include "records/json/json.hpp"
#include "vek-base/error.hpp"

namespace vek::records {

enum class RoutingWorkload { interactive, batch, background };
enum class ThinkingMode { auto_, on, off };  // `auto`: the inference service decides

struct GenerateParams {
  double temperature = 0.7;
  double top_p = 0.9;
  uint64_t top_k = 0;
  uint64_t max_tokens = 4096;
  std::vector<std::string> stop;
  uint64_t budget_tokens = 0;  // extended-thinking budget; 0: none set
  RoutingWorkload workload = RoutingWorkload::interactive;
  std::optional<std::string> tool_choice;
  ThinkingMode thinking = ThinkingMode::auto_;
  bool operator==(const GenerateParams&) const = default;
};

struct GenerateRequest {
  std::string prompt;
  std::optional<std::string> model;  // absent: the inference service chooses
  GenerateParams params;
  std::optional<std::string> context;
  std::optional<std::vector<json::Value>> tools;  // tool definitions, each kept unchanged
  std::optional<std::vector<ContentBlock>> images;
  std::optional<std::vector<Message>> messages;
  bool cache_control = false;
  bool operator==(const GenerateRequest&) const = default;

  static Result<GenerateRequest> from_value(json::Value v);
};

struct EmbedRequest {
  std::vector<std::string> texts;
  std::optional<std::string> model;
  std::optional<std::string> instruction;  // goes with query texts
  bool is_query = false;
  bool operator==(const EmbedRequest&) const = default;

  static Result<EmbedRequest> from_value(json::Value v);
};

struct ClassifyRequest {
  std::string text;
  std::vector<std::string> labels;
  std::optional<std::string> model;
  bool operator==(const ClassifyRequest&) const = default;

  static Result<ClassifyRequest> from_value(json::Value v);
};

// A list of vectors as a JSON array of arrays: each value widened to a double, null when not finite.
json::Value embeddings_to_json_array(const std::vector<std::vector<float>>& vectors);

}  // namespace vek::records

namespace vek::json {

template <>
struct Enum<records::RoutingWorkload> {
  static constexpr std::array<std::string_view, 3> names{"interactive", "batch", "background"};
};
template <>
struct Enum<records::ThinkingMode> {
  static constexpr std::array<std::string_view, 3> names{"auto", "on", "off"};
};

template <>
struct Record<records::GenerateParams> {
  using T = records::GenerateParams;
  static constexpr std::string_view name = "GenerateParams";
  static auto fields() {
    return std::tuple{
        field("temperature", &T::temperature).with_default([] { return 0.7; }),
        field("top_p", &T::top_p).with_default([] { return 0.9; }),
        field("top_k", &T::top_k).defaulted().expecting("usize"),
        field("max_tokens", &T::max_tokens).with_default([] { return uint64_t{4096}; }).expecting("usize"),
        field("stop", &T::stop).defaulted(),
        field("budget_tokens", &T::budget_tokens).defaulted().expecting("usize"),
        field("workload", &T::workload).defaulted(),
        field("tool_choice", &T::tool_choice).defaulted(),
        field("thinking", &T::thinking).defaulted()};
  }
};

template <>
struct Record<records::GenerateRequest> {
  using T = records::GenerateRequest;
  static constexpr std::string_view name = "GenerateRequest";
  static auto fields() {
    return std::tuple{field("prompt", &T::prompt),
                      field("model", &T::model),  // optional, yet its element is needed in the array form
                      field("params", &T::params).defaulted(),
                      field("context", &T::context).defaulted(),
                      field("tools", &T::tools).defaulted(),
                      field("images", &T::images).defaulted(),
                      field("messages", &T::messages).defaulted(),
                      field("cache_control", &T::cache_control).defaulted()};
  }
};

template <>
struct Record<records::EmbedRequest> {
  using T = records::EmbedRequest;
  static constexpr std::string_view name = "EmbedRequest";
  static auto fields() {
    return std::tuple{field("texts", &T::texts), field("model", &T::model).defaulted(),
                      field("instruction", &T::instruction).defaulted(), field("is_query", &T::is_query).defaulted()};
  }
};

template <>
struct Record<records::ClassifyRequest> {
  using T = records::ClassifyRequest;
  static constexpr std::string_view name = "ClassifyRequest";
  static auto fields() {
    return std::tuple{field("text", &T::text), field("labels", &T::labels), field("model", &T::model)};
  }
};

}  // namespace vek::json
