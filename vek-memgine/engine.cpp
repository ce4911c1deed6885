// Construction of the memory engine, fact ingestion and supersession.
#include "vek-memgine/engine.hpp"

#include <cmath>

#include <fmt/format.h>

#include "vek-base/log.hpp"
#include "vek-memgine/inference_service.hpp"

namespace vek::memgine {

namespace {

// Turns incoming facts into graph nodes and keeps the engine's side tables in step with them.
// Ingestion picks a distinct id from the use counts, adds and queues the node, links it to its
// dependencies and to current facts with the same key, and only then supersedes an older fact.
// Superseding changes the old node's kind and leaves it in the graph, so the fact queries here
// filter by kind. The ids of other nodes it affects collect in the changed ids.
bool is_knowledge_fact(const MemoryNode& n) { return n.kind == NodeKind::fact && static_cast<uint8_t>(n.layer) == 2; }

void log_ingest(const FactInput& f) {
  if (!log::enabled(log::Level::info)) return;
  std::string depends = "[";
  for (size_t i = 0; i < f.depends_on.size(); ++i) depends += fmt::format("{}\"{}\"", i ? ", " : "", f.depends_on[i]);
  depends += "]";
  log::write(log::Level::info, kEngineLogTarget,
             {{"_source_type", f.source_type},
              {"authority", f.authority},
              {"ts", format_rfc3339(f.ts)},
              {"scope", f.scope},
              {"supersedes", f.supersedes ? fmt::format("Some(\"{}\")", *f.supersedes) : "None"},
              {"depends_on", depends},
              {"is_constraint", f.is_constraint ? "true" : "false"},
              {"fact_id", f.fact_id},
              {"key", f.key}},
             "ingest_fact");
}

}  // namespace

Result<void> validate_config(const MemgineConfig& c) {
  double sum = c.knowledge_fraction + c.identity_fraction + c.conversation_fraction + c.environment_fraction;
  // The tolerance absorbs floating-point rounding: the defaults add up to 1.0, while a sum of 0.95
  // is refused.
  if (std::abs(sum - 1.0) > 0.01) return fail("Layer fractions must sum to 1.0, got {}", sum);
  if (c.soft_threshold >= c.hard_threshold) return fail("Soft threshold must be < hard threshold");
  return {};
}

Memgine::Memgine(std::optional<MemgineConfig> config) : config_(config.value_or(MemgineConfig{})) {
  if (auto valid = validate_config(config_); !valid) panic("invalid memgine config: {}", valid.error().message);
}

// Consumes the engine it is called on, so it suits a temporary or a moved engine. Facts ingested
// earlier without a service were not queued, and attaching one does not queue them.
Memgine Memgine::with_inference(std::shared_ptr<InferenceService> service) && {
  inference_ = std::move(service);
  return std::move(*this);
}

// Vectors, queue entries and shown facts are keyed by slot, so they must go together with the
// graph or new nodes would inherit them.
void Memgine::clear() {
  graph.clear();
  changed_ids.clear();
  fact_id_uses.clear();
  domain_stats.clear();
  embeddings.clear();
  embedding_queue.clear();
  // The load that follows fills the slots from 0 again; those facts have never been shown.
  delivered_facts.clear();
}

uint32_t Memgine::ingest_fact(FactInput f) {
  log::Span span("memgine.ingest_fact");
  // Logged first, because the fields are moved out of the input below.
  log_ingest(f);

  auto use = fact_id_uses.find(f.fact_id);
  if (use == fact_id_uses.end()) use = fact_id_uses.emplace(f.fact_id, 0).first;
  // The count includes this use: "x" ingested three times yields "x", "x-2" and "x-3".
  uint64_t uses = ++use->second;
  std::string id = uses == 1 ? f.fact_id : fmt::format("{}-{}", f.fact_id, uses);

  MemoryNode node;
  node.content_type = detect_content_type(f.body);
  // Copied, not moved, because the same-key lookup below still needs the key. The content type is
  // detected above, before the body is moved.
  node.key = f.key;
  node.body = std::move(f.body);
  node.scope = std::move(f.scope);
  node.authority = std::move(f.authority);
  node.id = id;
  node.created = f.ts;
  node.is_constraint = f.is_constraint;
  node.kind = NodeKind::fact;
  node.layer = MemoryLayer::knowledge;
  uint32_t n = graph.add_node(std::move(node));
  queue_for_embedding(n);

  for (const auto& dep : f.depends_on) {
    // An id that is not registered yet is skipped without an edge, and nothing here links it
    // later.
    if (auto d = graph.node_by_id(dep)) graph.add_edge(n, d->first, MemoryEdge{now(), 1.0f, EdgeKind::depends_on});
  }
  // The key index lists the same nodes as the knowledge layer, in the same relative order.
  std::vector<uint32_t> same_key = graph.nodes_with_key(f.key);
  // The new node is in this list itself, hence the index test. Superseded facts fail the kind
  // test, but a fact about to be replaced below is still current and gets its related edge.
  for (uint32_t other : same_key) {
    const MemoryNode* o = graph.node(other);
    if (other != n && o && is_knowledge_fact(*o)) graph.add_edge(n, other, MemoryEdge{now(), 0.5f, EdgeKind::related});
  }

  if (f.supersedes) {
    std::optional<std::string> old_id;
    // An id match wins; the text is tried as a key only when no node has that id.
    if (graph.node_by_id(*f.supersedes)) {
      old_id = *f.supersedes;
    } else {
      // A fact never replaces itself, even when its own key is the only match.
      for (uint32_t other : graph.nodes_with_key(*f.supersedes)) {
        const MemoryNode* o = graph.node(other);
        if (other == n || !o || !is_knowledge_fact(*o)) continue;
        // Only the first current fact with the key is replaced; later ones stay as they are.
        old_id = o->id;
        break;
      }
    }
    if (old_id) {
      for (uint32_t affected : supersede(n, *old_id)) {
        const MemoryNode* a = graph.node(affected);
        // The new fact can be among the affected nodes when it depends on the one it replaces; its
        // own id is left out.
        if (a && a->id && *a->id != id) changed_ids.insert(*a->id);
      }
    }
  }
  return n;
}

std::set<uint32_t> Memgine::supersede(uint32_t new_index, std::string_view old_id) {
  std::set<uint32_t> affected;
  auto old = graph.node_by_id(old_id);
  if (!old) return affected;
  uint32_t o = old->first;
  // The node keeps its slot and its incoming edges, which the walk below relies on.
  graph.set_kind(o, NodeKind::superseded);
  graph.add_edge(new_index, o, MemoryEdge{now(), 1.0f, EdgeKind::supersedes});
  affected.insert(o);
  std::vector<uint32_t> recalculate;
  graph.for_each_in_edge(o, [&](const MemoryGraph::EdgeView& e) {
    // Dependents are reported but keep their kind, and the walk goes one level deep: what depends
    // on them is not visited.
    if (e.edge.kind == EdgeKind::depends_on) affected.insert(e.source);
    const MemoryNode* d = graph.node(e.source);
    // Collected here and changed after the walk, so the graph is not modified while its edges are
    // being visited.
    if (e.edge.kind == EdgeKind::derived_from && d && d->kind == NodeKind::derived) recalculate.push_back(e.source);
  });
  for (uint32_t d : recalculate) {
    graph.set_kind(d, NodeKind::needs_recalculation);
    affected.insert(d);
  }
  return affected;
}

size_t Memgine::fact_count() const {
  size_t n = 0;
  for (uint32_t i : graph.layer_list(MemoryLayer::knowledge)) {
    const NodeSummary& s = graph.summary(i);
    n += s.live && s.kind == NodeKind::fact;
  }
  return n;
}

// The pointers refer to nodes owned by the graph, so do not hold them across changes to it.
std::vector<std::pair<uint32_t, const MemoryNode*>> Memgine::layer_nodes(MemoryLayer layer) const {
  std::vector<std::pair<uint32_t, const MemoryNode*>> out;
  for (uint32_t i : graph.layer_list(layer)) {
    if (const MemoryNode* node = graph.node(i)) out.emplace_back(i, node);
  }
  return out;
}

std::vector<std::pair<uint32_t, const MemoryNode*>> Memgine::knowledge_facts() const {
  std::vector<std::pair<uint32_t, const MemoryNode*>> out;
  for (uint32_t i : graph.layer_list(MemoryLayer::knowledge)) {
    const MemoryNode* node = graph.node(i);
    if (node && node->kind == NodeKind::fact) out.emplace_back(i, node);
  }
  return out;
}

size_t Memgine::memory_bytes() const {
  size_t bytes = graph.memory_bytes() + embedding_queue.capacity() * sizeof(uint32_t);
  // An estimate: four pointers' worth for the tree node's links and colour, and heap text only
  // above 15 characters, the usual inline capacity, plus one byte for the terminator.
  for (const auto& id : changed_ids) bytes += sizeof(id) + 4 * sizeof(void*) + (id.capacity() > 15 ? id.capacity() + 1 : 0);
  bytes += fact_id_uses.bucket_count() * sizeof(void*);
  for (const auto& [id, _] : fact_id_uses)
    bytes += 2 * sizeof(void*) + sizeof(std::string) + sizeof(uint64_t) + (id.capacity() > 15 ? id.capacity() + 1 : 0);
  for (const auto& [_, v] : embeddings) bytes += 2 * sizeof(void*) + sizeof(v) + v.capacity() * sizeof(float);
  return bytes;
}

}  // namespace vek::memgine
