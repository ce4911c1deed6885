// The consolidation pass: expiry, superseded collection, conversation compaction, stale vectors,
// embedding, evolution of weak domains, and the report.
#include <vector>

#include "vek-base/log.hpp"
#include "vek-memgine/compaction.hpp"
#include "vek-memgine/engine.hpp"

namespace vek::memgine {

namespace {

// Vectors whose node slot is vacant or missing.
uint64_t remove_stale_vectors(Memgine& m) {
  std::vector<uint32_t> stale;
  for (const auto& [index, _] : m.embeddings)
    if (!m.graph.is_live(index)) stale.push_back(index);
  for (uint32_t i : stale) m.embeddings.erase(i);
  return stale.size();
}

}  // namespace

boost::asio::awaitable<records::ConsolidationReport> Memgine::consolidate() {
  // Spans are per thread: one is open only over steps that do not wait.
  static constexpr std::string_view kSpan = "memgine.consolidate";
  records::ConsolidationReport report;
  {
    log::Span span(kSpan);
    size_t before = graph.node_count();
    prune_expired(now());
    report.expired_pruned = before - graph.node_count();
    report.superseded_gc = gc_superseded(1);
  }

  CompactionStats compaction = co_await compact_conversation_layer();
  report.turns_compacted = compaction.turns_summarized;
  report.summaries_created = compaction.summaries_created;
  report.conv_facts_extracted = compaction.facts_extracted;

  {
    log::Span span(kSpan);
    report.stale_embeddings_removed = remove_stale_vectors(*this);
  }
  report.nodes_embedded = co_await embed_pending();

  // Consolidation hands evolution no trace events, so no domain is evolved here; the step stays
  // so that a pass over a trace would evolve them.
  for (const std::string& domain : domains_needing_evolution(config_.evolution_threshold)) {
    if (!(co_await evolve_skills({}, domain)).empty()) report.domains_evolved.push_back(domain);
  }

  report.total_nodes = graph.node_count();
  report.total_edges = graph.edge_count();
  report.embedding_coverage = embedding_coverage();
  co_return report;
}

}  // namespace vek::memgine
