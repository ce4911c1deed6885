// Slots, edges and indexes of the memory graph.
#include "vek-memgine/detail/graph.hpp"

#include <algorithm>

#include "vek-base/error.hpp"

namespace vek::memgine {

namespace {

// Stores memory nodes in reusable slots and threads their edges through two linked lists per node,
// one outgoing and one incoming. An index stays valid until its node is removed; after that the
// slot may hold another node, which only the serial tells apart. Adding and removing nodes also
// maintains the lookups by id, key and layer, the term index, and a compact summary per slot.
// Changes to a stored node must therefore go through the setters here, or those copies fall out of
// step.
size_t layer_position(MemoryLayer layer) {
  auto v = static_cast<uint8_t>(layer);
  // Values 1 to 4 become positions 0 to 3. Anything outside is clamped, so 0 goes to the first
  // list and 200 to the last instead of indexing past the end.
  return v <= 1 ? 0 : v >= 4 ? 3 : v - 1;
}

bool is_conversation(NodeKind k) { return k == NodeKind::conversation_turn || k == NodeKind::conversation_summary; }

// Counts text of up to 15 characters as stored inside the string object; a capacity of 30 counts
// as 31 bytes with the terminator.
size_t heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// Lets nodes_with_key return a reference for an unknown key without creating an entry.
const std::vector<uint32_t> kNoIndices;

// Only the first argument is folded, so the second must already be lower case.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// Plain ASCII is compared in place without a copy. Other text needs unicode_lower, as the byte
// folding above knows only A to Z.
bool is_draft_scope(std::string_view scope) {
  bool ascii = std::all_of(scope.begin(), scope.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii_equal_ignoring_case(scope, "draft") || ascii_equal_ignoring_case(scope, "hypothetical");
  std::string s = unicode_lower(scope);
  return s == "draft" || s == "hypothetical";
}

}  // namespace

bool is_inactive(NodeKind kind) {
  return kind == NodeKind::superseded || kind == NodeKind::needs_recalculation || kind == NodeKind::superseded_skill;
}

// Four body bytes count as one token, rounded down but at least 1: an empty body gives 1, 7 bytes
// give 1, 8 give 2. The key is not counted.
uint64_t estimate_tokens(const MemoryNode& node) { return std::max<uint64_t>(1, node.body.size() / 4); }

uint32_t MemoryGraph::add_node(MemoryNode node) {
  uint32_t index;
  if (!free_nodes_.empty()) {
    // The slot vacated last is filled first.
    index = free_nodes_.back();
    free_nodes_.pop_back();
  } else {
    index = static_cast<uint32_t>(slots_.size());
    // Both vectors grow together because one index addresses the slot and its summary.
    slots_.emplace_back();
    summaries_.emplace_back();
  }
  NodeSlot& slot = slots_[index];
  slot.first_out = slot.first_in = kNone;
  // The counter moves on with each node and clear() leaves it alone, so a remembered index and
  // serial cannot match a later node in the same slot.
  slot.serial = next_serial_++;
  ++live_nodes_;
  // A repeated id now leads to the newest node; the older one stays in the graph but is no longer
  // found by id.
  if (node.id) by_id_.insert_or_assign(*node.id, index);
  auto key = by_key_.find(node.key);
  if (key == by_key_.end()) key = by_key_.emplace(node.key, std::vector<uint32_t>{}).first;
  key->second.push_back(index);
  layer_list_mut(node.layer).push_back(index);
  terms_.insert(index, node.key, node.body, node.content_type);
  bool chained = is_conversation(node.kind);
  // The indexes above read the node's strings and must run before this move, while summarise reads
  // the slot and must run after it.
  slot.node = std::move(node);
  summarise(index);
  if (chained) {
    // The edge runs from the older turn to the newer one. The node is already in its slot here, as
    // add_edge panics on a vacant end.
    if (last_conversation_) add_edge(*last_conversation_, index, MemoryEdge{now(), 1.0f, EdgeKind::follows});
    last_conversation_ = index;
  }
  return index;
}

uint32_t MemoryGraph::add_edge(uint32_t source, uint32_t target, MemoryEdge edge) {
  if (!is_live(source) || !is_live(target)) panic("memory graph: edge {} -> {} names a vacant node", source, target);
  uint32_t e;
  if (!free_edges_.empty()) {
    e = free_edges_.back();
    free_edges_.pop_back();
  } else {
    e = static_cast<uint32_t>(edges_.size());
    edges_.emplace_back();
  }
  // The new edge takes both old list heads as its successors, so they must be read before the next
  // two lines replace them. This is why listings run newest first.
  edges_[e] = EdgeSlot{edge, source, target, slots_[source].first_out, slots_[target].first_in};
  slots_[source].first_out = e;
  slots_[target].first_in = e;
  ++live_edges_;
  return e;
}

// Walks each list by the address of the link rather than the edge, so the head and a middle link
// are patched alike. The cost grows with the number of edges at both ends.
void MemoryGraph::unlink_edge(uint32_t e) {
  EdgeSlot& edge = edges_[e];
  for (uint32_t* link = &slots_[edge.source].first_out; *link != kNone; link = &edges_[*link].next_out) {
    if (*link == e) {
      *link = edge.next_out;
      break;
    }
  }
  for (uint32_t* link = &slots_[edge.target].first_in; *link != kNone; link = &edges_[*link].next_in) {
    if (*link == e) {
      *link = edge.next_in;
      break;
    }
  }
  // Must follow both walks, which still need the edge's ends and successors. A vacant slot is
  // recognised by its source being kNone.
  edge = EdgeSlot{};
  free_edges_.push_back(e);
  --live_edges_;
}

// Indices that are vacant, out of range or repeated in the batch are skipped. The layer lists are
// filtered once at the end, using the marks in gone, instead of once per node.
void MemoryGraph::remove_nodes(std::span<const uint32_t> indices) {
  std::vector<uint8_t> gone;
  for (uint32_t index : indices) {
    if (!is_live(index)) continue;
    const MemoryNode& node = *slots_[index].node;
    if (node.id) {
      auto it = by_id_.find(*node.id);
      // A newer node may have taken over the id, and its entry must survive.
      if (it != by_id_.end() && it->second == index) by_id_.erase(it);
    }
    if (auto it = by_key_.find(node.key); it != by_key_.end()) {
      std::erase(it->second, index);
      if (it->second.empty()) by_key_.erase(it);
    }
    // Outgoing first: a self-edge leaves both lists there.
    while (slots_[index].first_out != kNone) unlink_edge(slots_[index].first_out);
    while (slots_[index].first_in != kNone) unlink_edge(slots_[index].first_in);
    terms_.erase(index);
    // Ends the life of the node reference used above, so the id, key and edges have to be dealt
    // with first.
    slots_[index].node.reset();
    slots_[index].serial = 0;
    summaries_[index] = NodeSummary{};
    free_nodes_.push_back(index);
    --live_nodes_;
    if (last_conversation_ == index) last_conversation_.reset();
    if (gone.empty()) gone.assign(slots_.size(), 0);
    gone[index] = 1;
  }
  if (gone.empty()) return;
  for (auto& list : layers_) std::erase_if(list, [&](uint32_t i) { return gone[i] != 0; });
}

void MemoryGraph::remove_edges_of_kind(EdgeKind kind) {
  // Unlinking frees a slot but never shrinks the vector, so the loop can go on by index.
  for (uint32_t e = 0; e < edges_.size(); ++e)
    if (edges_[e].source != kNone && edges_[e].edge.kind == kind) unlink_edge(e);
}

void MemoryGraph::clear() {
  slots_.clear();
  summaries_.clear();
  free_nodes_.clear();
  edges_.clear();
  free_edges_.clear();
  live_nodes_ = live_edges_ = 0;
  for (auto& l : layers_) l.clear();
  last_conversation_.reset();
  by_id_.clear();
  by_key_.clear();
  terms_.clear();
}

// The kind is held twice and both copies must agree. The other indexes do not depend on it, so a
// superseded node is still listed under its key and layer.
void MemoryGraph::set_kind(uint32_t index, NodeKind kind) {
  if (!is_live(index)) return;
  slots_[index].node->kind = kind;
  summaries_[index].kind = kind;
}

void MemoryGraph::set_body(uint32_t index, std::string body) {
  if (!is_live(index)) return;
  slots_[index].node->body = std::move(body);
  summarise(index);
  reindex_text(index);
}

// The summary holds nothing taken from the content type, so only the terms are renewed.
void MemoryGraph::set_content_type(uint32_t index, ContentType type) {
  if (!is_live(index)) return;
  slots_[index].node->content_type = type;
  reindex_text(index);
}

// Caches the flags derived from the node's text and lists; a change to a field read here needs
// another call.
void MemoryGraph::summarise(uint32_t index) {
  const MemoryNode& n = *slots_[index].node;
  summaries_[index] = NodeSummary{n.created,
                                  n.kind,
                                  true,
                                  n.is_constraint,
                                  n.body.find("[RESTRICTED:") != std::string::npos,
                                  is_draft_scope(n.scope),
                                  !n.path_patterns.empty() || n.outcome_count > 0};
}

void MemoryGraph::reindex_text(uint32_t index) {
  const MemoryNode& n = *slots_[index].node;
  terms_.insert(index, n.key, n.body, n.content_type);
}

// The pointer leads into the slot vector, so it can dangle once add_node grows the vector or the
// node is removed.
const MemoryNode* MemoryGraph::node(uint32_t index) const {
  return is_live(index) ? &*slots_[index].node : nullptr;
}

std::optional<std::pair<uint32_t, const MemoryNode*>> MemoryGraph::node_by_id(std::string_view id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end() || !is_live(it->second)) return std::nullopt;
  return std::pair{it->second, node(it->second)};
}

const std::vector<uint32_t>& MemoryGraph::nodes_with_key(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? kNoIndices : it->second;
}

const std::vector<uint32_t>& MemoryGraph::layer_list(MemoryLayer layer) const { return layers_[layer_position(layer)]; }
std::vector<uint32_t>& MemoryGraph::layer_list_mut(MemoryLayer layer) { return layers_[layer_position(layer)]; }

// An estimate: each hash entry is taken as two pointers plus its key and value, and path patterns
// count without the text they hold.
size_t MemoryGraph::memory_bytes() const {
  size_t bytes = slots_.capacity() * sizeof(NodeSlot) + summaries_.capacity() * sizeof(NodeSummary) +
                 edges_.capacity() * sizeof(EdgeSlot) +
                 (free_nodes_.capacity() + free_edges_.capacity()) * sizeof(uint32_t);
  for (const auto& s : slots_) {
    if (!s.node) continue;
    const MemoryNode& n = *s.node;
    bytes += heap_bytes(n.key) + heap_bytes(n.body) + heap_bytes(n.scope) + heap_bytes(n.authority) +
             (n.id ? heap_bytes(*n.id) : 0) + n.path_patterns.capacity() * sizeof(std::string);
  }
  for (const auto& l : layers_) bytes += l.capacity() * sizeof(uint32_t);
  bytes += by_id_.bucket_count() * sizeof(void*);
  for (const auto& [id, _] : by_id_) bytes += 2 * sizeof(void*) + sizeof(std::string) + sizeof(uint32_t) + heap_bytes(id);
  bytes += by_key_.bucket_count() * sizeof(void*);
  for (const auto& [key, list] : by_key_)
    bytes += 2 * sizeof(void*) + sizeof(std::string) + sizeof(list) + heap_bytes(key) + list.capacity() * sizeof(uint32_t);
  return bytes + terms_.memory_bytes();
}

}  // namespace vek::memgine
