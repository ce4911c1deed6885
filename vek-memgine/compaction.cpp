// Similarity, turn scores, chunking, summaries without a model, the prompts, reply reading and
// the completion event of conversation compaction.
#include "vek-memgine/compaction.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "records/json/json.hpp"
#include "vek-base/log.hpp"
#include "vek-base/text.hpp"
#include "vek-base/utf8.hpp"
#include "vek-ir/json_extract.hpp"

namespace vek::json {

// Turns conversation text and vectors into compaction decisions, leaving the graph as it is. Old
// turns are scored by wording and edge count, and chunk_turns groups the chosen ones by vector
// likeness. A chunk then becomes either a prompt whose reply parse_compaction_reply reads, through
// the record declared here, or a summary that compact_conversation builds from the first turn, the
// last turn and the decision sentences between. Sentence splitting and word search are shared by
// that fallback and extract_fact_sentences. The functions keep no state between calls.
template <>
struct Record<memgine::CompactionResult> {
  using T = memgine::CompactionResult;
  static constexpr std::string_view name = "CompactionResult";
  static auto fields() { return std::tuple{field("summary", &T::summary), field("key_facts", &T::key_facts)}; }
};

}  // namespace vek::json

namespace vek::memgine {

namespace {

// Matched as substrings of lowercased text, so entries must be lowercase; 'approve' also finds
// 'approved', and 'plan' also finds 'explanation'.
constexpr std::array<std::string_view, 17> kDecisionWords{
    "decided", "agreed", "will",    "should", "must",     "need to",  "budget",    "deadline",   "plan",
    "commit",  "approve", "reject", "choose", "selected", "confirmed", "assigned", "action item"};
// Each of these also contains a decision word, so compact_conversation can look for them only in
// sentences already kept as decisions.
constexpr std::array<std::string_view, 6> kKeyFactWords{"decided", "agreed", "confirmed", "approved", "selected", "assigned"};

template <size_t N>
bool holds_any(std::string_view lower, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string_view::npos; });
}

// Calls `each` with every trimmed piece between '.', '!' and '?' (the text after the last mark
// too), empty pieces included.
template <class Each>
void for_each_sentence(std::string_view text, Each each) {
  // Marks inside numbers split too: 'Cost is 3.5.' gives 'Cost is 3', '5' and an empty piece, so
  // callers must drop what they cannot use.
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == '!' || text[i] == '?') {
      each(trim_white_space(text.substr(start, i - start)));
      start = i + 1;
    }
  }
}

// Counts the changes from white space to text, so runs of spaces add nothing. The loop has no
// increment because decode moves i past the character it read.
size_t word_count(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    bool space = is_white_space(utf8::decode(text, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

size_t degree(uint32_t index, const MemoryGraph& graph) {
  size_t n = 0;
  graph.for_each_out_edge(index, [&](const MemoryGraph::EdgeView&) { ++n; });
  graph.for_each_in_edge(index, [&](const MemoryGraph::EdgeView&) { ++n; });
  return n;
}

std::string joined_bodies(const std::vector<const MemoryNode*>& turns, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < turns.size(); ++i) {
    if (i) out += separator;
    out += turns[i]->body;
  }
  return out;
}

// A fmt format string: {} takes the turns and the doubled braces print as single ones. The JSON
// keys must match the field names in Record<CompactionResult>, or replies stop yielding their
// values.
constexpr std::string_view kChunkPrompt = R"prompt(Summarize the following conversation turns into a concise paragraph that preserves:
1. Key decisions made
2. Important facts stated
3. Action items or commitments
4. Questions that remain open

## Conversation
{}

Respond with ONLY a JSON object:
```json
{{
  "summary": "Concise paragraph summary preserving key information",
  "key_facts": ["fact1", "fact2"]
}}
```)prompt";

constexpr std::string_view kPromotionPrompt = R"prompt(Extract only the essential, atomic facts from these conversation summaries.
Each fact should be a single, self-contained statement.

## Summaries
{}

Respond with ONLY a JSON object:
```json
{{
  "summary": "One-sentence combined summary",
  "key_facts": ["atomic fact 1", "atomic fact 2"]
}}
```)prompt";

}  // namespace

// Equals cosine similarity only for unit-length vectors; nothing is normalised here.
float dot_product_f32(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  float sum = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  // An overflow or NaN becomes 0, which cannot pass a positive threshold.
  return std::isfinite(sum) ? sum : 0.0f;
}

bool is_near_duplicate(std::span<const float> vector, const std::vector<std::span<const float>>& known, float threshold) {
  if (vector.empty()) return false;
  return std::any_of(known.begin(), known.end(), [&](std::span<const float> k) { return dot_product_f32(vector, k) > threshold; });
}

// Each decision word counts once however often it occurs. 'We decided to approve the $500 budget?'
// holds three, for 0.45, and the question mark and digit add 0.1 each: 0.65. Four words would
// reach 0.6 and are capped at 0.5, so the total peaks at 0.8.
float importance_score(std::string_view text) {
  std::string lower = unicode_lower(text);
  size_t count = std::count_if(kDecisionWords.begin(), kDecisionWords.end(),
                               [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  float score = std::min(0.15f * static_cast<float>(count), 0.5f);
  if (text.find('?') != std::string_view::npos) score += 0.1f;
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) score += 0.1f;
  if (word_count(text) > 20) score += 0.1f;
  return std::min(score, 1.0f);
}

float connectivity_score(uint32_t index, const MemoryGraph& graph) {
  size_t d = degree(index, graph);
  // The test keeps the unsigned d - 2 from wrapping. Four edges give 0.4; five would give 0.6 and
  // are capped at 0.5.
  float beyond = d > 2 ? static_cast<float>(d - 2) : 0.0f;
  return std::min(0.2f * beyond, 0.5f);
}

std::vector<std::vector<uint32_t>> chunk_turns(const std::vector<ChunkItem>& items, size_t max_size, float threshold) {
  // Zero would make the modulo below divide by zero and leave no chunk with room.
  max_size = std::max<size_t>(max_size, 1);
  std::vector<std::vector<uint32_t>> chunks;
  bool any_vector = std::any_of(items.begin(), items.end(), [](const ChunkItem& i) { return !i.vector.empty(); });
  if (!any_vector) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i % max_size == 0) chunks.emplace_back();
      chunks.back().push_back(items[i].index);
    }
    return chunks;
  }
  std::vector<std::vector<float>> centroids;  // one per chunk; empty for a chunk begun without a vector
  for (const ChunkItem& item : items) {
    if (item.vector.empty()) {
      // A turn without a vector follows the latest chunk while it has room, and leaves that
      // chunk's centroid alone.
      if (chunks.empty() || chunks.back().size() >= max_size) {
        chunks.emplace_back();
        centroids.emplace_back();
      }
      chunks.back().push_back(item.index);
      continue;
    }
    std::optional<size_t> best;
    float best_similarity = 0;
    for (size_t c = 0; c < chunks.size(); ++c) {
      if (chunks[c].size() >= max_size || centroids[c].empty()) continue;
      float s = dot_product_f32(item.vector, centroids[c]);
      // On equal similarity the earlier chunk wins, because a later one must be strictly closer.
      if (s > threshold && (!best || s > best_similarity)) {
        best = c;
        best_similarity = s;
      }
    }
    if (!best) {
      chunks.push_back({item.index});
      centroids.emplace_back(item.vector.begin(), item.vector.end());
      continue;
    }
    std::vector<float>& centroid = centroids[*best];
    // Read before the turn is appended. The centroid then moves toward the new vector by 1/(n +
    // 1): from [1, 0] with n = 1, adding [0, 1] gives [0.5, 0.5].
    auto n = static_cast<float>(chunks[*best].size());
    for (size_t i = 0; i < std::min(centroid.size(), item.vector.size()); ++i)
      centroid[i] = (item.vector[i] + centroid[i] * n) / (n + 1.0f);
    chunks[*best].push_back(item.index);
  }
  return chunks;
}

CompactionResult compact_conversation(const std::vector<const MemoryNode*>& turns) {
  CompactionResult out;
  if (turns.empty()) return out;
  if (turns.size() <= 2) {
    out.summary = joined_bodies(turns, " ");
    return out;
  }
  std::vector<std::string> decisions;
  for (size_t t = 1; t + 1 < turns.size(); ++t) {
    for_each_sentence(turns[t]->body, [&](std::string_view sentence) {
      if (sentence.empty()) return;
      std::string lower = unicode_lower(sentence);
      if (!holds_any(lower, kDecisionWords)) return;
      // The splitter removed the end mark, so every kept sentence gets a full stop: 'Agreed!'
      // becomes 'Agreed.'
      decisions.push_back(fmt::format("{}.", sentence));
      if (holds_any(lower, kKeyFactWords)) out.key_facts.push_back(decisions.back());
    });
  }
  const std::string& first = turns.front()->body;
  const std::string& last = turns.back()->body;
  size_t middle = turns.size() - 2;
  // Five turns without a decision sentence give the first body, '[...3 turns summarized...]' and
  // the last body.
  out.summary = decisions.empty()
                    ? fmt::format("{} [...{} turns summarized...] {}", first, middle, last)
                    : fmt::format("{} [...{} turns summarized: {}...] {}", first, middle, fmt::join(decisions, " "), last);
  return out;
}

std::string build_chunk_prompt(const std::vector<const MemoryNode*>& turns) {
  return fmt::format(fmt::runtime(kChunkPrompt), joined_bodies(turns, "\n"));
}

std::string build_promotion_prompt(const std::vector<std::string>& summaries) {
  return fmt::format(fmt::runtime(kPromotionPrompt), fmt::join(summaries, "\n---\n"));
}

std::optional<CompactionResult> parse_compaction_reply(std::string_view reply) {
  if (auto object = ir::extract_json_object(reply)) {
    // Once an object is found, the prose path below is closed: an object that does not read must
    // not be stored as a summary.
    auto result = json::read_text<CompactionResult>(*object);
    if (!result || (result->summary.empty() && result->key_facts.empty())) return std::nullopt;
    return std::move(*result);
  }
  std::string_view prose = trim_white_space(reply);
  if (prose.empty()) return std::nullopt;
  return CompactionResult{std::string(prose), {}};
}

std::vector<std::string> extract_fact_sentences(std::string_view text) {
  // Substrings again: 'this' satisfies 'is', so the filter is loose.
  static constexpr std::array<std::string_view, 11> kStatementWords{
      "decided", "agreed", "confirmed", "is", "are", "was", "were", "must", "will", "should", "need"};
  std::vector<std::string> out;
  for_each_sentence(text, [&](std::string_view piece) {
    // Length is in bytes: 'Bob is in' has 9 and is dropped, 'Anna is in' has 10 and goes on to the
    // word test.
    if (piece.size() <= 9) return;
    std::string lower = unicode_lower(piece);
    if (!holds_any(lower, kStatementWords) || lower.starts_with("[...")) return;
    out.push_back(fmt::format("{}.", piece));
  });
  return out;
}

void CompactionStats::log(const CompactionStats& s, std::string_view layer) {
  if (s.turns_summarized == 0 && s.redundant_dropped == 0) return;
  // 300 tokens cut to 75 log as 0.25; with none before, 1.0 avoids dividing by zero.
  double ratio = s.tokens_before == 0 ? 1.0 : static_cast<double>(s.tokens_after) / static_cast<double>(s.tokens_before);
  log::write(log::Level::info, kCompactionLogTarget,
             {{"layer", std::string(layer)},
              {"tokens_before", std::to_string(s.tokens_before)},
              {"tokens_after", std::to_string(s.tokens_after)},
              {"turns_summarized", std::to_string(s.turns_summarized)},
              {"summaries_created", std::to_string(s.summaries_created)},
              {"facts_extracted", std::to_string(s.facts_extracted)},
              {"summaries_promoted", std::to_string(s.summaries_promoted)},
              {"redundant_dropped", std::to_string(s.redundant_dropped)},
              {"compression_ratio", fmt::format("{:.2f}", ratio)}},
             "conversation compaction completed");
}

}  // namespace vek::memgine
