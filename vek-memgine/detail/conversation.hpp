// The two context sections built from the Conversation layer: "## Recent Context" (the latest
// turns that fit the conversation share of the budget, interruptions and exploratory asides
// left out, after as many summaries of earlier conversation as still fit) and "## Known
// Unknowns" (the user's open questions and stated uncertainties). Reads the graph only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vek-memgine/engine.hpp"

namespace vek::memgine {

struct ConversationView {
  std::vector<const MemoryNode*> turns;      // oldest first
  std::vector<const MemoryNode*> summaries;  // oldest first
};

// The turns and summaries of the Conversation layer in time order.
ConversationView conversation_of(const Memgine& engine);

// The turns left once interruptions (up to the turn that resumes) and exploratory asides (up to
// and with the turn that closes them) are dropped.
std::vector<const MemoryNode*> on_topic_turns(const std::vector<const MemoryNode*>& turns);

// "## Recent Context", or nothing when no turn and no summary fits the conversation share of
// `budget`.
std::optional<std::string> render_recent_context(const ConversationView& view, const MemgineConfig& config,
                                                 uint64_t budget);
// "## Known Unknowns" over every turn, or nothing when none is an open question.
std::optional<std::string> render_known_unknowns(const std::vector<const MemoryNode*>& turns);

}  // namespace vek::memgine
