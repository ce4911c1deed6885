// The memory graph: typed nodes (facts, skills, skill triggers, conversation turns and summaries,
// identity and environment items) linked by typed, weighted, directed edges. Node and edge
// indices stay valid while other nodes come and go: a removed node leaves a vacant slot and the
// most recently vacated slot is the next one filled. The graph finds nodes by id and by key,
// files every node under one of four layers, keeps the retrieval index of its texts, and lists
// a node's outgoing and incoming edges newest first. Parallel edges and self-edges are allowed.
//
// Nodes change only through the graph's own operations, so the indexes always agree with them.
// Not thread-safe: the graph belongs to one engine, used under that engine's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vek-base/string_hash.hpp"
#include "vek-base/time.hpp"
#include "vek-memgine/detail/term_index.hpp"
#include "vek-memgine/detail/text.hpp"

namespace vek::memgine {

enum class NodeKind : uint8_t {
  identity,
  fact,
  superseded,
  derived,
  needs_recalculation,
  skill,
  superseded_skill,
  conversation_turn,
  conversation_summary,
  environment,
};
// Superseded, NeedsRecalculation and SupersededSkill: skipped by retrieval and scoring.
bool is_inactive(NodeKind kind);

// Values 5 to 7 have no name and no maker here; they only take part in retrieval.
enum class EdgeKind : uint8_t { supersedes, depends_on, related, triggers, follows, kind5, kind6, kind7, derived_from };

// A node's layer; any byte is accepted: 0 is filed as identity, above 4 as environment.
enum class MemoryLayer : uint8_t { identity = 1, knowledge = 2, conversation = 3, environment = 4 };

struct MemoryNode {
  std::string key;        // what the node is about: a fact's subject, a skill's name, "summary"
  std::string body;
  std::string scope = "global";
  std::string authority;  // "peer", "derived", "system", ...
  std::vector<std::string> path_patterns;
  uint64_t outcome_count = 0;
  uint64_t outcome_successes = 0;
  uint64_t outcome_failures = 0;
  std::optional<std::string> id;
  Timestamp created{};
  std::optional<Timestamp> expires;
  bool is_constraint = false;
  NodeKind kind = NodeKind::fact;
  ContentType content_type;
  MemoryLayer layer = MemoryLayer::knowledge;
};

struct MemoryEdge {
  Timestamp created{};
  float weight = 1.0f;
  EdgeKind kind = EdgeKind::related;
};

// The token estimate of a node: its body's byte length divided by 4, at least 1.
uint64_t estimate_tokens(const MemoryNode& node);

// What the scans over many nodes read, kept for every slot in one compact array beside the
// nodes, so a scan does not walk the nodes themselves.
struct NodeSummary {
  Timestamp created{};
  NodeKind kind = NodeKind::fact;
  bool live = false;
  bool is_constraint = false;
  bool restricted = false;     // the body holds "[RESTRICTED:"
  bool draft_scope = false;    // the scope is "draft" or "hypothetical", in any case
  bool scoring_extras = false;  // path patterns or outcome counts for fact scoring
};

class MemoryGraph {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Files a node: a vacant slot first, else a new one; indexes its id (repointing an id already
  // indexed), key and layer; a conversation turn or summary is chained to the previous one by a
  // Follows edge. Returns the node's index.
  uint32_t add_node(MemoryNode node);
  // A directed edge between two live nodes (a vacant end is a panic); returns its index.
  uint32_t add_edge(uint32_t source, uint32_t target, MemoryEdge edge);
  // Empties the node's slot with all its edges and drops it from the indexes. The id index
  // entry goes only when it still names this node. A vacant or unknown index is ignored.
  void remove_node(uint32_t index) { remove_nodes(std::span<const uint32_t>(&index, 1)); }
  // The same for many nodes, in the given order (the last one's slot is the next filled), with
  // one pass over the layer lists.
  void remove_nodes(std::span<const uint32_t> indices);
  // Removes every edge of `kind`, in one pass over the edges.
  void remove_edges_of_kind(EdgeKind kind);
  // Which node the next turn or summary is chained to; none starts a new chain.
  void set_last_conversation_node(std::optional<uint32_t> index) { last_conversation_ = index; }
  // Everything goes: slots, edges, indexes, layer lists, the last conversation node.
  void clear();

  // Field changes that keep the indexes right.
  void set_kind(uint32_t index, NodeKind kind);
  void set_body(uint32_t index, std::string body);
  void set_content_type(uint32_t index, ContentType type);

  const MemoryNode* node(uint32_t index) const;
  bool is_live(uint32_t index) const { return index < slots_.size() && summaries_[index].live; }
  // The summary of a slot; `live` is false for a vacant one.
  const NodeSummary& summary(uint32_t index) const { return summaries_[index]; }
  // The node an id names, when its slot is live.
  std::optional<std::pair<uint32_t, const MemoryNode*>> node_by_id(std::string_view id) const;
  // The indices carrying a key, in insertion order; empty for an unknown key.
  const std::vector<uint32_t>& nodes_with_key(std::string_view key) const;
  // The layer list for a raw layer value, in insertion order.
  const std::vector<uint32_t>& layer_list(MemoryLayer layer) const;
  std::optional<uint32_t> last_conversation_node() const { return last_conversation_; }

  // A number that names the node in `index` over the graph's whole life: a later node in the
  // same slot, also after clear(), never has the same one. 0 for a vacant slot.
  uint64_t serial(uint32_t index) const { return index < slots_.size() ? slots_[index].serial : 0; }

  size_t node_count() const { return live_nodes_; }
  size_t edge_count() const { return live_edges_; }
  uint32_t slot_count() const { return static_cast<uint32_t>(slots_.size()); }

  struct EdgeView {
    uint32_t index;
    uint32_t source;
    uint32_t target;
    const MemoryEdge& edge;
  };
  // The node's outgoing (incoming) edges, most recently added first.
  template <class Each>
  void for_each_out_edge(uint32_t node, Each&& each) const {
    if (!is_live(node)) return;
    for (uint32_t e = slots_[node].first_out; e != kNone; e = edges_[e].next_out)
      each(EdgeView{e, edges_[e].source, edges_[e].target, edges_[e].edge});
  }
  template <class Each>
  void for_each_in_edge(uint32_t node, Each&& each) const {
    if (!is_live(node)) return;
    for (uint32_t e = slots_[node].first_in; e != kNone; e = edges_[e].next_in)
      each(EdgeView{e, edges_[e].source, edges_[e].target, edges_[e].edge});
  }

  const TermIndex& terms() const { return terms_; }
  // Bytes held by the graph with its indexes, for the benchmarks.
  size_t memory_bytes() const;

 private:
  struct NodeSlot {
    std::optional<MemoryNode> node;
    uint32_t first_out = kNone;
    uint32_t first_in = kNone;
    uint64_t serial = 0;
  };
  struct EdgeSlot {
    MemoryEdge edge;
    uint32_t source = kNone;  // kNone: vacant
    uint32_t target = kNone;
    uint32_t next_out = kNone;
    uint32_t next_in = kNone;
  };

  std::vector<uint32_t>& layer_list_mut(MemoryLayer layer);
  void unlink_edge(uint32_t e);
  void reindex_text(uint32_t index);
  void summarise(uint32_t index);

  std::vector<NodeSlot> slots_;
  std::vector<NodeSummary> summaries_;  // one per slot
  std::vector<uint32_t> free_nodes_;  // vacated slots, the latest last
  std::vector<EdgeSlot> edges_;
  std::vector<uint32_t> free_edges_;
  size_t live_nodes_ = 0;
  size_t live_edges_ = 0;
  uint64_t next_serial_ = 1;
  std::array<std::vector<uint32_t>, 4> layers_;
  std::optional<uint32_t> last_conversation_;
  StringMap<uint32_t> by_id_;
  StringMap<std::vector<uint32_t>> by_key_;
  TermIndex terms_;
};

}  // namespace vek::memgine
