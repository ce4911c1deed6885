// The decisions of conversation compaction: how alike two vectors are, whether a turn repeats a
// known fact, how much a turn is worth keeping, how old turns are cut into chunks of related
// turns, what a chunk becomes without a model, the two prompts and the reading of a model's
// reply, and the counters with their completion event. Every function is pure and safe on any
// thread; none changes the graph (the compaction step of the engine does that).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vek-memgine/detail/graph.hpp"

namespace vek::memgine {

struct CompactionResult {
  std::string summary;  // may be empty
  std::vector<std::string> key_facts;
  bool operator==(const CompactionResult&) const = default;
};

struct CompactionStats {
  uint64_t turns_summarized = 0;
  uint64_t summaries_created = 0;
  uint64_t facts_extracted = 0;
  uint64_t summaries_promoted = 0;
  uint64_t redundant_dropped = 0;
  uint64_t tokens_before = 0;
  uint64_t tokens_after = 0;
  bool operator==(const CompactionStats&) const = default;

  // The INFO event "conversation compaction completed" with the counters and the layer name;
  // nothing when no turn was summarised or dropped.
  static void log(const CompactionStats& stats, std::string_view layer);
};

// A turn to chunk: its node index and its vector (empty when it has none).
struct ChunkItem {
  uint32_t index;
  std::span<const float> vector;
};

// The plain dot product in 32 bits; 0 for empty or unequal lengths and for a non-finite sum.
float dot_product_f32(std::span<const float> a, std::span<const float> b);
// Whether some known vector is strictly more than `threshold` alike; never for an empty vector.
bool is_near_duplicate(std::span<const float> vector, const std::vector<std::span<const float>>& known, float threshold);
// 0 to 1: decision words, a question mark, a digit and length.
float importance_score(std::string_view text);
// 0 to 0.5: how many edges beyond two the node has.
float connectivity_score(uint32_t index, const MemoryGraph& graph);
// Every item in exactly one chunk of at most `max_size` (at least 1): in order when no item has
// a vector, else by greedy clustering on the vectors.
std::vector<std::vector<uint32_t>> chunk_turns(const std::vector<ChunkItem>& items, size_t max_size, float threshold);
// The summary without a model: first and last turn whole, the decision sentences of the turns
// between them.
CompactionResult compact_conversation(const std::vector<const MemoryNode*>& turns);
std::string build_chunk_prompt(const std::vector<const MemoryNode*>& turns);
std::string build_promotion_prompt(const std::vector<std::string>& summaries);
// What a model's reply yields: the JSON object it holds ({"summary", "key_facts"}), or, for a
// reply without any object, the trimmed reply as the summary. Nothing when the reply is blank,
// holds an object that does not read, or reads as no summary and no facts: such a reply is no
// record of the turns it was asked about.
std::optional<CompactionResult> parse_compaction_reply(std::string_view reply);
// The sentences of a text that state something ("is", "must", "decided", ...), each ended by a
// full stop.
std::vector<std::string> extract_fact_sentences(std::string_view text);

inline constexpr std::string_view kCompactionLogTarget = "vek_memgine::compaction";

}  // namespace vek::memgine
