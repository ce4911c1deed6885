// The memory engine: the memory graph with everything kept beside it (changed ids, fact-id use
// counts, skill statistics per domain, stored vectors and the embedding queue, the facts a
// context has already shown), its settings and an optional handle of the inference service.
// Every memory operation is a method of a Memgine or a function over one.
//
// A Memgine has no lock of its own: its owner keeps it apart (SharedMemgine for a runtime
// object's engine, a single call for a temporary one). It may move between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/skill.hpp"
#include "records/trace.hpp"
#include "vek-base/error.hpp"
#include "vek-base/string_hash.hpp"
#include "vek-base/time.hpp"
#include "vek-memgine/detail/graph.hpp"

namespace vek::memgine {

class InferenceService;
struct Seeds;
struct CompactionStats;

struct MemgineConfig {
  double soft_threshold = 0.7;
  double hard_threshold = 0.95;
  uint64_t default_token_budget = 8000;
  double identity_fraction = 0.05;
  double knowledge_fraction = 0.5;
  double conversation_fraction = 0.3;
  double environment_fraction = 0.15;
  uint64_t max_environment_items = 5;
  uint64_t max_skills_in_context = 6;
  double evolution_threshold = 0.6;
  double code_token_factor = 1.5;
  double structured_token_factor = 0.8;
  uint64_t recent_turns_kept = 6;
  uint64_t compaction_chunk_size = 8;
  uint64_t window_reserve_tokens = 4096;
  double window_budget_fraction = 0.4;
};

// Nothing, or why the settings cannot be used: "Layer fractions must sum to 1.0, got {}" or
// "Soft threshold must be < hard threshold" (the first rule is checked first).
Result<void> validate_config(const MemgineConfig& config);

struct DomainStats {
  uint64_t success_count = 0;
  uint64_t fail_count = 0;
  std::optional<Timestamp> last_evolved;
};

// One fact for `Memgine::ingest_fact`.
struct FactInput {
  std::string fact_id;
  std::string key;
  std::string body;
  std::string source_type;  // recorded in the diagnostics only
  std::string authority;
  Timestamp ts{};
  std::string scope = "global";
  std::optional<std::string> supersedes;  // an id, else a key
  std::vector<std::string> depends_on;    // ids
  bool is_constraint = false;
};

// One skill for `Memgine::ingest_skill`.
struct SkillInput {
  std::string name;
  std::string code;
  std::string platform;
  records::SkillTrigger trigger;
  std::string description;
  records::SkillScope scope;
  std::string when_to_apply;
  std::optional<std::string> supersedes;  // a skill name
  std::vector<std::string> depends_on;    // node ids
  std::vector<std::string> related;       // node ids
};

struct SkillMatch {
  records::SkillMeta skill;
  double score = 0;
};

// The facts already shown in a context. Each is remembered with its node's serial, so a node
// that later fills the same slot counts as never shown.
class DeliveredFacts {
 public:
  bool contains(const MemoryGraph& graph, uint32_t index) const {
    return index < serials_.size() && serials_[index] != 0 && serials_[index] == graph.serial(index);
  }
  void insert(uint32_t index, uint64_t serial) {
    if (index >= serials_.size()) serials_.resize(index + 1, 0);
    serials_[index] = serial;
  }
  void clear() { serials_.clear(); }

 private:
  std::vector<uint64_t> serials_;
};

enum class ContextMode { full, fast };

// A built context before it counts as shown: its text and the facts its "## Current Facts"
// section holds (index and serial).
struct ContextDraft {
  std::string text;
  std::vector<std::pair<uint32_t, uint64_t>> shown_facts;
};

class Memgine {
 public:
  // The default settings, or the given ones; settings that `validate_config` refuses are a
  // panic "invalid memgine config: {reason}".
  explicit Memgine(std::optional<MemgineConfig> config = std::nullopt);
  Memgine(Memgine&&) = default;
  Memgine& operator=(Memgine&&) = default;

  // The same engine with `service` attached (a handle set before is released).
  Memgine with_inference(std::shared_ptr<InferenceService> service) &&;
  // Empties the memory (graph, changed ids, fact-id counts, domain statistics, vectors, queue
  // and the shown facts); the settings and the inference handle stay.
  void clear();

  const MemgineConfig& config() const { return config_; }
  const std::shared_ptr<InferenceService>& inference() const { return inference_; }

  // ---- facts ----
  // Adds a Knowledge-layer fact; returns its node index. Its id is `fact_id`, or "{fact_id}-{n}"
  // for the n-th use of the same `fact_id`. Links it to the facts it depends on and to the
  // current facts with its key, and supersedes what `supersedes` names.
  uint32_t ingest_fact(FactInput fact);
  // Marks the node registered under `old_id` superseded by `new_index`; returns the nodes
  // affected (it, its dependents, and its derived nodes, which now need recalculation).
  std::set<uint32_t> supersede(uint32_t new_index, std::string_view old_id);
  // Live Fact nodes of the Knowledge layer.
  size_t fact_count() const;
  // The live nodes of a layer list (index, node), in list order.
  std::vector<std::pair<uint32_t, const MemoryNode*>> layer_nodes(MemoryLayer layer) const;
  // The live Fact nodes of the Knowledge layer list, in list order.
  std::vector<std::pair<uint32_t, const MemoryNode*>> knowledge_facts() const;

  // ---- removal (only consolidation removes nodes) ----
  // Removes the live ones of `indices` with their edges, index entries, vectors and queue
  // entries (a later node in the same slot inherits none of them), then chains every turn and
  // summary by creation time. Vacant and unknown indices are skipped.
  void remove_nodes(std::span<const uint32_t> indices);
  void remove_node(uint32_t index) { remove_nodes(std::span<const uint32_t>(&index, 1)); }
  // Removes every node whose expiry time is at or before `at`.
  void prune_expired(Timestamp at);
  // Removes the superseded, superseded-skill and needs-recalculation nodes that are not within
  // `keep` replacements below a live, active node; returns how many.
  uint64_t gc_superseded(uint64_t keep);
  // Stored vectors per live Knowledge-layer fact (the divisor at least 1); may exceed 1.
  double embedding_coverage() const;

  // ---- skills ----
  // Adds a skill node (kind Skill, zero statistics) and its trigger node; returns the skill
  // node's index. `supersedes` names the skill version it replaces.
  uint32_t ingest_skill(SkillInput skill);
  // Adds the nodes of an existing skill record, its statistics kept; returns the skill node.
  uint32_t store_skill(records::SkillMeta meta, const std::optional<std::string>& supersedes,
                       const std::vector<std::string>& depends_on, const std::vector<std::string>& related);
  // The skill a Skill or SupersededSkill node holds; nothing for other nodes or unreadable bodies.
  static std::optional<records::SkillMeta> skill_of_node(const MemoryNode& node);
  // Usable skills (live, kind Skill, readable, not degraded nor broken) in slot order.
  std::vector<std::pair<uint32_t, records::SkillMeta>> collect_skill_candidates() const;
  // Every matching global skill and at most `max_results` minus their number of domain skills,
  // best first.
  std::vector<SkillMatch> rank_skills(std::string_view persona, std::string_view url, std::string_view task,
                                      size_t max_results) const;
  // The same with the seeds of "{persona} {url} {task}" already selected (ten at most).
  std::vector<SkillMatch> rank_skills(std::string_view persona, std::string_view url, std::string_view task,
                                      size_t max_results, const Seeds& seeds) const;

  // ---- context ----
  // The layered Markdown context for a query: sections in their fixed order joined by a blank
  // line, empty when none has content. The facts it shows count as shown from now on.
  std::string build_layered_context(std::string_view query, std::optional<uint64_t> model_context_window,
                                    ContextMode mode);
  // Full mode with the default budget.
  std::string build_context(std::string_view query);
  // The same build, with nothing counted as shown yet.
  ContextDraft draft_layered_context(std::string_view query, std::optional<uint64_t> model_context_window,
                                     ContextMode mode);
  // Counts a draft's facts as shown; a fact whose slot now holds another node is skipped.
  void mark_shown(const ContextDraft& draft);

  // ---- skill outcomes ----
  // The first live Skill node in slot order keyed `name`, with its record; nothing when there
  // is none or its body does not read (later nodes are not tried).
  std::optional<std::pair<uint32_t, records::SkillMeta>> find_skill_by_name(std::string_view name) const;
  // Counts one outcome in the skill's statistics and its domain's; the new statistics, or
  // nothing when no skill has that name.
  std::optional<records::SkillStats> report_outcome(std::string_view name, bool failure);
  // The domains with more than two outcomes whose success rate is below `threshold`.
  std::vector<std::string> domains_needing_evolution(double threshold) const;
  // Zero counters and a fresh evolution time for a known domain; an unknown one stays unknown.
  void reset_domain_stats(std::string_view domain);

  // ---- distillation and evolution ----
  // Candidate skills from a trace (at most two model calls); nothing without an inference
  // service. Changes nothing; the engine must outlive the wait.
  boost::asio::awaitable<std::vector<records::DistilledSkill>> distill_skills(std::vector<records::TraceEvent> events) const;
  // Stores each candidate as a skill of platform "distilled"; the new skill nodes, in order.
  std::vector<uint32_t> ingest_distilled_skills(const std::vector<records::DistilledSkill>& skills);
  // New skills for `domain` from the failure events among `events` (one model call), stored
  // here, the domain's counters reset; nothing without a service or a failure event.
  boost::asio::awaitable<std::vector<records::DistilledSkill>> evolve_skills(std::vector<records::TraceEvent> events,
                                                                             std::string domain);
  // The "## Current Skills" list of an evolution: this engine's global skills and those of
  // `domain`, or the text saying there are none.
  std::string evolution_skill_list(std::string_view domain) const;

  // ---- embedding ----
  // Queues a node for the next embedding run, when an inference service is attached.
  void queue_for_embedding(uint32_t index);
  // Embeds the queued nodes in one request; the number of vectors stored. A failed request
  // puts the batch back on the queue and yields 0.
  boost::asio::awaitable<uint64_t> embed_pending();
  // The same run, driven on the calling thread, when it is one of the asynchronous runtime's
  // threads; from any other thread (a plain Python call) nothing happens.
  void flush_embeddings_blocking();

  // ---- consolidation ----
  // Compacts the Conversation layer once it fills its share of the budget.
  boost::asio::awaitable<CompactionStats> compact_conversation_layer();
  // The maintenance pass: expiry, superseded collection, compaction, stale vectors, embedding,
  // evolution of weak domains, then the counts. Never fails.
  boost::asio::awaitable<records::ConsolidationReport> consolidate();

  // Bytes held by the engine, for the benchmarks.
  size_t memory_bytes() const;

  MemoryGraph graph;
  std::vector<uint32_t> embedding_queue;  // filled only while an inference service is attached
  std::set<std::string> changed_ids;
  StringMap<uint64_t> fact_id_uses;
  std::map<std::string, DomainStats, std::less<>> domain_stats;
  std::unordered_map<uint32_t, std::vector<float>> embeddings;
  DeliveredFacts delivered_facts;

 private:
  MemgineConfig config_;
  std::shared_ptr<InferenceService> inference_;
};

// The context budget for a model window: the default budget without a window (or with 0);
// otherwise the window less the reserve, of which the configured share, raised to 2000 but
// never above what the window leaves.
uint64_t context_budget(const MemgineConfig& config, std::optional<uint64_t> model_context_window);

// Diagnostic target of the engine's records.
inline constexpr std::string_view kEngineLogTarget = "vek_memgine::engine";

}  // namespace vek::memgine
