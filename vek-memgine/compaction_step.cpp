// The compaction step of consolidation: when the Conversation layer outgrows its share of the
// budget, old turns that repeat known facts go, old turns of little value become summaries and
// facts, and near the limit the summaries become facts. Every change to the graph is made here;
// the decisions come from the compaction module.
#include <algorithm>

#include <fmt/format.h>

#include "vek-memgine/compaction.hpp"
#include "vek-memgine/engine.hpp"
#include "vek-memgine/inference_service.hpp"

namespace vek::memgine {

namespace {

using boost::asio::awaitable;

// Shrinks the conversation layer of one engine when it passes a share of the token budget. run()
// measures the layer, embeds turns where it can, drops old turns that repeat known facts, scores
// the others, and folds the weak ones into summaries and facts; at the hard threshold it also
// turns summaries into facts. The Compaction object carries the budget and counters through these
// steps. Vectors must exist before turns are compared, and replacements are added before the nodes
// they stand for are removed.
constexpr float kDuplicateThreshold = 0.85f;
// Scores strictly below this are selected for summarising: one decision word and a question mark
// make 0.25 and qualify, two decision words make 0.30 and do not.
constexpr float kLowImportance = 0.3f;
constexpr float kChunkSimilarity = 0.65f;

bool is_conversation(NodeKind k) { return k == NodeKind::conversation_turn || k == NodeKind::conversation_summary; }

records::GenerateRequest compaction_request(std::string prompt) { return short_request(std::move(prompt), 0.2); }

uint64_t conversation_tokens(const Memgine& m) {
  uint64_t tokens = 0;
  for (const auto& [_, n] : m.layer_nodes(MemoryLayer::conversation))
    if (is_conversation(n->kind)) tokens += estimate_tokens(*n);
  return tokens;
}

// The span views the engine's own storage. An empty one means no vector yet, which
// is_near_duplicate never matches and chunk_turns places by order.
std::span<const float> vector_of(const Memgine& m, uint32_t index) {
  auto it = m.embeddings.find(index);
  return it == m.embeddings.end() ? std::span<const float>() : std::span<const float>(it->second);
}

FactInput extracted_fact(std::string id, std::string body, Timestamp ts) {
  FactInput f;
  f.fact_id = std::move(id);
  f.key = "conversation_extract";
  f.body = std::move(body);
  f.source_type = "compaction";
  f.authority = "derived";
  f.ts = ts;
  return f;
}

struct ScoredTurn {
  uint32_t index;
  float score;
};

// One run of the step over one engine.
class Compaction {
 public:
  explicit Compaction(Memgine& m) : m_(m), config_(m.config()) {}

  awaitable<CompactionStats> run() {
    // A fraction of 0.25 of 8000 tokens gives 2000. The cast drops any remainder, and a result of
    // zero ends the run before it could become a divisor.
    budget_ = static_cast<uint64_t>(config_.conversation_fraction * static_cast<double>(config_.default_token_budget));
    if (budget_ == 0) co_return stats_;
    std::vector<uint32_t> turns = inventory();
    double ratio = static_cast<double>(stats_.tokens_before) / static_cast<double>(budget_);
    if (ratio < config_.soft_threshold) {
      stats_.tokens_after = stats_.tokens_before;
      co_return stats_;
    }
    // Comes first because duplicate detection and clustering both need vectors.
    co_await pre_embed(turns);
    std::vector<ScoredTurn> scored = split_old_turns(turns);
    std::vector<uint32_t> selected = select(scored);
    if (!selected.empty() || stats_.redundant_dropped > 0) {
      selected = second_look(std::move(selected), scored);
      if (!selected.empty()) co_await summarise(selected);
    }
    if (m_.inference()) co_await m_.embed_pending();
    // Uses the ratio from the start of the run, so folding turns does not call promotion off, and
    // summaries made just now are included.
    if (ratio >= config_.hard_threshold) co_await promote();
    stats_.tokens_after = conversation_tokens(m_);
    CompactionStats::log(stats_, "semantic");
    co_return stats_;
  }

 private:
  // The turns, oldest first; counts the tokens of the turns and summaries.
  std::vector<uint32_t> inventory() {
    std::vector<std::pair<Timestamp, uint32_t>> nodes;
    for (const auto& [index, n] : m_.layer_nodes(MemoryLayer::conversation)) {
      if (!is_conversation(n->kind)) continue;
      nodes.emplace_back(n->created, index);
      stats_.tokens_before += estimate_tokens(*n);
    }
    // Stable, so turns with the same time keep the order in which the layer listed them.
    std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint32_t> turns;
    for (const auto& [_, index] : nodes)
      if (m_.graph.node(index)->kind == NodeKind::conversation_turn) turns.push_back(index);
    return turns;
  }

  awaitable<void> pre_embed(const std::vector<uint32_t>& turns) {
    if (!m_.inference()) co_return;
    bool queued = false;
    for (uint32_t t : turns) {
      if (m_.embeddings.contains(t)) continue;
      m_.queue_for_embedding(t);
      queued = true;
    }
    if (queued) co_await m_.embed_pending();
  }

  // The old turns (all but the newest kept ones): repeats of known facts are removed, the rest
  // scored.
  std::vector<ScoredTurn> split_old_turns(const std::vector<uint32_t>& turns) {
    std::vector<std::span<const float>> known;
    for (const auto& [index, _] : m_.knowledge_facts())
      if (auto v = vector_of(m_, index); !v.empty()) known.push_back(v);
    // Twelve turns with four kept leave the first eight; the comparison stops the unsigned
    // difference from wrapping when there are fewer turns than that.
    size_t old = turns.size() > config_.recent_turns_kept ? turns.size() - config_.recent_turns_kept : 0;
    std::vector<uint32_t> redundant;
    std::vector<ScoredTurn> scored;
    for (size_t i = 0; i < old; ++i) {
      uint32_t t = turns[i];
      if (is_near_duplicate(vector_of(m_, t), known, kDuplicateThreshold)) {
        redundant.push_back(t);
        continue;
      }
      // One decision word (0.15) plus four edges (0.2 for each beyond two, so 0.4) scores 0.55,
      // which lifts a well-linked turn over kLowImportance despite plain wording.
      scored.push_back({t, importance_score(m_.graph.node(t)->body) + connectivity_score(t, m_.graph)});
    }
    if (!redundant.empty()) {
      stats_.redundant_dropped = redundant.size();
      // Waits until the loop is done, because known holds views into the engine's embeddings.
      m_.remove_nodes(redundant);
    }
    return scored;
  }

  static std::vector<uint32_t> select(const std::vector<ScoredTurn>& scored) {
    std::vector<uint32_t> out;
    for (const ScoredTurn& s : scored)
      if (s.score < kLowImportance) out.push_back(s.index);
    return out;
  }

  // Still too full with nothing of low value: the lower-scoring half of the scored turns.
  std::vector<uint32_t> second_look(std::vector<uint32_t> selected, std::vector<ScoredTurn> scored) {
    // Measured afresh, since dropping repeats may already have brought the layer under the soft
    // threshold.
    double ratio = static_cast<double>(conversation_tokens(m_)) / static_cast<double>(budget_);
    if (ratio < config_.soft_threshold || !selected.empty()) return selected;
    std::stable_sort(scored.begin(), scored.end(), [](const ScoredTurn& a, const ScoredTurn& b) { return a.score < b.score; });
    // Integer half, lowest scores first: five turns select two, a single turn selects none.
    for (size_t i = 0; i < scored.size() / 2; ++i) selected.push_back(scored[i].index);
    return selected;
  }

  // A chunk's summary and facts: the model's when its reply is usable, else the summary made
  // without a model.
  awaitable<CompactionResult> summary_of(const std::vector<const MemoryNode*>& nodes) {
    // No service, a failed call and an unusable reply all end in the same fallback, so the chunk
    // gets a result either way.
    if (m_.inference()) {
      auto reply = co_await m_.inference()->generate_text(compaction_request(build_chunk_prompt(nodes)));
      if (reply) {
        if (auto result = parse_compaction_reply(*reply)) co_return std::move(*result);
      }
    }
    co_return compact_conversation(nodes);
  }

  awaitable<void> summarise(const std::vector<uint32_t>& selected) {
    std::vector<ChunkItem> items;
    for (uint32_t i : selected) items.push_back({i, vector_of(m_, i)});
    std::vector<std::vector<uint32_t>> chunks = chunk_turns(items, config_.compaction_chunk_size, kChunkSimilarity);
    // Only the turns of a chunk that left a summary or a fact behind are removed.
    std::vector<uint32_t> folded;
    for (const auto& chunk : chunks) {
      std::vector<const MemoryNode*> nodes;
      for (uint32_t i : chunk)
        if (const MemoryNode* n = m_.graph.node(i)) nodes.push_back(n);
      if (nodes.empty()) continue;
      // The summary takes the time of the chunk's first turn; an unset time is replaced by the
      // present.
      Timestamp t = nodes.front()->created != Timestamp{} ? nodes.front()->created : now();
      CompactionResult result = co_await summary_of(nodes);
      // Happens, for example, when a single turn with an empty body is summarised without a model;
      // the turn then stays.
      if (result.summary.empty() && result.key_facts.empty()) continue;
      if (!result.summary.empty()) add_summary(std::move(result.summary), t);
      ingest_facts(result.key_facts, "conv", t, now());
      stats_.turns_summarized += chunk.size();
      folded.insert(folded.end(), chunk.begin(), chunk.end());
    }
    // Done after the loop, so that the indices in later chunks still name their nodes while
    // earlier ones are folded.
    m_.remove_nodes(folded);
  }

  void add_summary(std::string text, Timestamp created) {
    MemoryNode n;
    n.key = "summary";
    n.body = std::move(text);
    n.authority = "derived";
    n.created = created;
    n.kind = NodeKind::conversation_summary;
    n.layer = MemoryLayer::conversation;
    m_.queue_for_embedding(m_.graph.add_node(std::move(n)));
    ++stats_.summaries_created;
  }

  void ingest_facts(const std::vector<std::string>& facts, std::string_view origin, Timestamp id_time, Timestamp ts) {
    uint64_t seconds = unix_seconds(id_time);
    for (size_t i = 0; i < facts.size(); ++i) {
      // The second fact of a chunk whose first turn dates from second 1000 gets
      // 'compacted:conv:1000:1'; the fact's own time is ts, the moment of compaction.
      m_.ingest_fact(extracted_fact(fmt::format("compacted:{}:{}:{}", origin, seconds, i), facts[i], ts));
      ++stats_.facts_extracted;
    }
  }

  awaitable<void> promote() {
    std::vector<uint32_t> summaries;
    std::vector<std::string> bodies;
    for (const auto& [index, n] : m_.layer_nodes(MemoryLayer::conversation)) {
      if (n->kind != NodeKind::conversation_summary) continue;
      summaries.push_back(index);
      bodies.push_back(n->body);
    }
    if (summaries.empty()) co_return;
    std::vector<std::string> facts;
    if (m_.inference()) {
      auto reply = co_await m_.inference()->generate_text(compaction_request(build_promotion_prompt(bodies)));
      if (reply) {
        if (auto result = parse_compaction_reply(*reply)) facts = std::move(result->key_facts);
      }
    }
    // Also covers a prose reply, which parses to a summary with no key_facts.
    if (facts.empty()) {
      for (const auto& body : bodies)
        for (auto& f : extract_fact_sentences(body)) facts.push_back(std::move(f));
    }
    // Summaries that would leave no fact behind stay where they are.
    if (facts.empty()) co_return;
    Timestamp at = now();
    ingest_facts(facts, "summary", at, at);
    // Follows ingestion, so a summary goes only once its facts have been handed over.
    m_.remove_nodes(summaries);
    stats_.summaries_promoted = summaries.size();
  }

  Memgine& m_;
  const MemgineConfig& config_;
  uint64_t budget_ = 0;
  CompactionStats stats_;
};

}  // namespace

awaitable<CompactionStats> Memgine::compact_conversation_layer() {
  // Lives in this coroutine's frame, so the counters and budget last while run() is suspended.
  Compaction step(*this);
  co_return co_await step.run();
}

}  // namespace vek::memgine
