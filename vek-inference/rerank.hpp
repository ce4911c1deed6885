// Reranking records and the reading of a reranker's answer: the judge prompt for one document,
// and the score of the answer's first words (yes 1.0, no 0.0, anything else 0.5). Pure
// functions, safe from any thread; `InferenceEngine::rerank` drives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::inference {

struct RerankRequest {
  std::string query;
  std::vector<std::string> documents;
  std::optional<std::string> model;
  std::optional<uint64_t> top_n;
  std::optional<std::string> instruction;
};

struct RankedDocument {
  uint64_t index = 0;  // position in the request's documents
  float score = 0;
  std::string document;
  bool operator==(const RankedDocument&) const = default;
};

struct RerankResult {
  std::vector<RankedDocument> ranked;
  std::optional<std::string> model_used;  // the reranker's display name
};

inline constexpr std::string_view kDefaultRerankInstruction =
    "Given a web search query, retrieve relevant passages that answer the query";

// The Qwen3-Reranker judge prompt, chat markup included.
std::string format_rerank_prompt(std::string_view instruction, std::string_view query, std::string_view document);
// Every character that is not an ASCII letter or digit replaced by one space.
std::string alnum_or_space(std::string_view text);
// The first of the first five words that is "yes" (1.0) or "no" (0.0); else 0.5 with a warning
// naming `model_name`.
float rerank_score(std::string_view answer, std::string_view model_name);
// {"ranked":[{"index","score","document"},…],"model_used":…}, "model_used" left out when absent.
std::string rerank_result_to_json(const RerankResult& result);

}  // namespace vek::inference
