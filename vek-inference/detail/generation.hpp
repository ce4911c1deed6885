// The records and pure helpers of text generation: the result of one generation, the boxes a
// grounded answer marks, the tracked-result JSON the Python methods return, the JSON texts of a
// stream's events and of its end, and the sizes the generation road measures. Plain values and
// pure functions, safe from any thread; the road itself is `InferenceEngine::generate`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/conversation.hpp"
#include "records/generate.hpp"
#include "records/routing.hpp"
#include "vek-inference/stream.hpp"

namespace vek::inference {

class ModelRegistry;

// One box of a grounded answer: the label before it and its corners.
struct GroundedRegion {
  std::string label;
  int32_t reserved = 0;  // always 0
  uint32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool operator==(const GroundedRegion&) const = default;
};

struct GenerateResult {
  std::string text;
  std::vector<records::ToolCall> tool_calls;
  std::optional<records::InferenceUsage> usage;  // absent for in-process answers
  std::vector<GroundedRegion> grounding;
  std::string trace_id;
  std::string model_used;  // the chain entry that answered, as written there
  uint64_t latency_ms = 0;  // from the start of the call, failed candidates included
};

// The boxes between "<|box_start|>" and "<|box_end|>", each labelled by the last
// "<|object_ref_start|>"…"<|object_ref_end|>" before it; boxes without four 32-bit numbers are
// skipped, an unclosed box ends the list.
std::vector<GroundedRegion> grounding_regions(std::string_view text);

// The compact JSON of a result, members in key order: latency_ms, model_used, text, tool_calls,
// trace_id, usage (null without one). The grounding is not part of it.
std::string tracked_result_json(const GenerateResult& result);

// The compact JSON handed to a stream's callback for one event, members in key order.
std::string stream_event_json(const StreamEvent& event);
// The compact JSON a finished stream returns: {"text":…,"tool_calls":[…]}.
std::string stream_result_json(std::string_view text, const std::vector<records::ToolCall>& tool_calls);

// The decision for a model the caller names: that model alone, its window from the registry
// (0 when unknown), compaction needed when `estimate` exceeds a known window.
records::RoutingDecision explicit_decision(const std::string& name, std::string_view prompt, uint64_t estimate,
                                           const ModelRegistry& registry, std::string reason);

// A short, deterministic request on one named model, thinking off (classification, reranking).
records::GenerateRequest scoring_request(std::string prompt, std::string model, uint64_t max_tokens);

// Whether the request carries images or a multimodal message.
bool is_multimodal(const records::GenerateRequest& request);

// The request's estimated prompt tokens: max(1, bytes / 4) of the prompt, plus the same of the
// context and of the tools' compact JSON when present.
uint64_t estimate_request_tokens(const records::GenerateRequest& request);

// The number of runs of non-white-space characters (Unicode White_Space separates).
uint64_t count_words(std::string_view text);

// The context a remote attempt sends as its system text: with a tool named "done" offered, the
// request's context followed by the instruction to report everything in its result.
std::optional<std::string> effective_context(const records::GenerateRequest& request);
inline constexpr std::string_view kDoneToolInstruction =
    "\n\nIMPORTANT: When calling the `done` tool, the `result` field MUST contain a DETAILED summary of everything "
    "you found and did. This is the ONLY output the user sees. Do NOT just say 'completed' \u2014 include specific "
    "findings, data, and conclusions.";

// The automatic extended-thinking budget for a request that sends `max_tokens`: 8000, lowered to
// half of `max_tokens` so the answer keeps room (providers refuse a budget that is not below
// `max_tokens`); 0 (no automatic thinking) when that half is under the providers' minimum of 1024.
uint64_t automatic_thinking_budget(uint64_t max_tokens);
inline constexpr uint64_t kAutoThinkingBudget = 8000;
inline constexpr uint64_t kMinThinkingBudget = 1024;

}  // namespace vek::inference
