// One step of an execution trace (read only: the material skills are distilled from), and the
// figures of one memory consolidation pass (written only, as text or as a JSON value). Plain
// values; any thread may use them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/json.hpp"
#include "vek-base/error.hpp"

namespace vek::records {

// Every field may be absent: `{}` is a valid event.
struct TraceEvent {
  std::string kind;  // "action_succeeded", "action_failed", "action_rejected", "policy_violation", ...
  std::optional<std::string> action_id;
  std::optional<std::string> tool;
  json::Value data;  // null when absent
  std::optional<double> duration_ms;
  std::optional<std::map<std::string, json::Value>> state_before;
  std::optional<std::map<std::string, json::Value>> state_after;
  std::optional<double> reward;
};

struct ConsolidationReport {
  uint64_t expired_pruned = 0;
  uint64_t superseded_gc = 0;
  uint64_t stale_embeddings_removed = 0;
  uint64_t nodes_embedded = 0;
  std::vector<std::string> domains_evolved;
  uint64_t total_nodes = 0;
  uint64_t total_edges = 0;
  double embedding_coverage = 0;
  uint64_t trajectory_insights = 0;
  uint64_t model_insights = 0;
  uint64_t turns_compacted = 0;
  uint64_t summaries_created = 0;
  uint64_t conv_facts_extracted = 0;
};

// Reads an `events_json` document: a JSON array of trace events, in array order.
inline Result<std::vector<TraceEvent>> read_trace_events(std::string_view text) {
  return json::from_text<std::vector<TraceEvent>>(text);
}

}  // namespace vek::records

namespace vek::json {

template <>
struct Record<records::TraceEvent> {
  using T = records::TraceEvent;
  static constexpr std::string_view name = "TraceEvent";
  static auto fields() {
    return std::tuple{field("kind", &T::kind).defaulted(),
                      field("action_id", &T::action_id).defaulted(),
                      field("tool", &T::tool).defaulted(),
                      field("data", &T::data).defaulted(),
                      field("duration_ms", &T::duration_ms).defaulted(),
                      field("state_before", &T::state_before).defaulted(),
                      field("state_after", &T::state_after).defaulted(),
                      field("reward", &T::reward).defaulted()};
  }
};

template <>
struct Record<records::ConsolidationReport> {
  using T = records::ConsolidationReport;
  static constexpr std::string_view name = "ConsolidationReport";
  static auto fields() {
    return std::tuple{field("expired_pruned", &T::expired_pruned),
                      field("superseded_gc", &T::superseded_gc),
                      field("stale_embeddings_removed", &T::stale_embeddings_removed),
                      field("nodes_embedded", &T::nodes_embedded),
                      field("domains_evolved", &T::domains_evolved),
                      field("total_nodes", &T::total_nodes),
                      field("total_edges", &T::total_edges),
                      field("embedding_coverage", &T::embedding_coverage),
                      field("trajectory_insights", &T::trajectory_insights),
                      field("model_insights", &T::model_insights),
                      field("turns_compacted", &T::turns_compacted),
                      field("summaries_created", &T::summaries_created),
                      field("conv_facts_extracted", &T::conv_facts_extracted)};
  }
};

}  // namespace vek::json
