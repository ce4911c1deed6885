// Prompt task classification: what kind of work a prompt asks for, read from its text alone
// (keywords, length and fenced code blocks parsed as source code), with no model called. Pure
// functions, deterministic, safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "records/model.hpp"
#include "records/routing.hpp"

namespace vek::inference {

// "simple", "medium", "code" or "complex".
records::TaskComplexity classify_task(std::string_view prompt);

// The statistics key of a complexity: generate, generate, code, reasoning.
records::TaskKind task_kind_of(records::TaskComplexity c);
// A new list holding the one capability every candidate for the complexity needs.
std::vector<records::ModelCapability> required_capabilities(records::TaskComplexity c);

// "Simple", "Medium", "Code", "Complex", as reason texts show them.
std::string_view display_name(records::TaskComplexity c);

// Words (runs of characters without the White_Space property) × 1.3, truncated.
uint64_t word_token_estimate(std::string_view text);

// One fenced code block: the rest of the opening fence's line (its language tag, when the block
// starts on the next line) and the text up to the closing fence.
struct FencedBlock {
  std::string_view info;
  std::string_view body;
  bool operator==(const FencedBlock&) const = default;
};

// The fenced code blocks of a prompt, in order: the text between an opening fence (after its
// line, or right after the fence when no line feed follows) and the next fence. An unclosed
// fence gives no block.
std::vector<FencedBlock> fenced_blocks(std::string_view prompt);

}  // namespace vek::inference
