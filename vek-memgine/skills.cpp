// Skill nodes (ingestion, reading a skill back from its node) and skill ranking.
#include "vek-memgine/skills.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "records/json/json.hpp"
#include "vek-base/ascii.hpp"
#include "vek-memgine/engine.hpp"
#include "vek-memgine/retrieval.hpp"

namespace vek::memgine {

namespace {


double url_term(std::string_view pattern, std::string_view url) {
  if (pattern.empty()) return 0.0;
  std::string bare(pattern);
  std::erase(bare, '*');
  if (bare.empty()) return 0.3;
  return url.find(bare) != std::string_view::npos ? 0.3 : 0.0;
}

// Expects the task already lowercased; the keywords are lowercased here. The share found is scaled
// to 0.3, so one of two gives 0.15. An empty keyword counts as found.
double keyword_term(const std::vector<std::string>& keywords, const std::string& task_lower) {
  if (keywords.empty()) return 0.0;
  size_t matched = 0;
  for (const auto& k : keywords) {
    std::string kl = unicode_lower(k);
    matched += kl.empty() || task_lower.find(kl) != std::string::npos;
  }
  return static_cast<double>(matched) / static_cast<double>(keywords.size()) * 0.3;
}

// A skill without outcomes gets 0.2, the same as one that succeeds half the time, so new skills
// are neither favoured nor buried. Three successes in four give 0.3.
double success_term(const records::SkillStats& s) {
  uint64_t total = s.success_count + s.fail_count;
  if (total == 0) return 0.2;
  return static_cast<double>(s.success_count) / static_cast<double>(total) * 0.4;
}

// Stable, so skills with equal scores keep the order they came in.
void sort_best_first(std::vector<SkillMatch>& v) {
  std::stable_sort(v.begin(), v.end(), [](const SkillMatch& a, const SkillMatch& b) { return a.score > b.score; });
}

}  // namespace

// The counterpart of skill_of_node; whatever changes a skill's meta must write the body through
// this form to stay readable.
std::string skill_node_body(const records::SkillMeta& meta) { return json::to_text(meta); }

std::string trigger_text(const records::SkillTrigger& t) {
  return fmt::format("{} {} {}", t.persona, t.url_pattern, fmt::join(t.task_keywords, " "));
}

// The prefix keeps the trigger's key apart from the skill's own, which is the bare name that
// find_skill_by_name looks up.
std::string trigger_key(std::string_view skill_name) { return fmt::format("skill_trigger:{}", skill_name); }

// The stats are not part of the input, so a new version starts with fresh ones even when it
// supersedes a skill with outcomes.
uint32_t Memgine::ingest_skill(SkillInput s) {
  records::SkillMeta meta;
  meta.name = std::move(s.name);
  meta.code = std::move(s.code);
  meta.platform = std::move(s.platform);
  meta.description = std::move(s.description);
  meta.trigger = std::move(s.trigger);
  meta.scope = std::move(s.scope);
  meta.when_to_apply = std::move(s.when_to_apply);
  return store_skill(std::move(meta), s.supersedes, s.depends_on, s.related);
}

// Stores a skill as two nodes, the skill and a fact holding its trigger text, joined by an edge,
// and then links it to older nodes. Returns the slot of the skill node, not of the trigger.
uint32_t Memgine::store_skill(records::SkillMeta meta, const std::optional<std::string>& supersedes,
                              const std::vector<std::string>& depends_on, const std::vector<std::string>& related) {
  // Looked up before the new node takes the id, so a skill that names its own earlier version
  // replaces that version, not itself.
  std::optional<uint32_t> replaced;
  if (supersedes) {
    // An unknown name leaves replaced empty, and the skill is stored as if nothing had been
    // superseded.
    if (auto old = graph.node_by_id(fmt::format("skill:{}", *supersedes))) replaced = old->first;
  }

  MemoryNode skill;
  skill.key = meta.name;
  skill.body = skill_node_body(meta);
  skill.authority = "system";
  skill.id = fmt::format("skill:{}", meta.name);
  skill.created = now();
  skill.kind = NodeKind::skill;
  skill.content_type = ContentType::code(CodeLanguage::other);
  skill.layer = MemoryLayer::knowledge;
  uint32_t index = graph.add_node(std::move(skill));
  queue_for_embedding(index);

  MemoryNode trigger;
  trigger.key = trigger_key(meta.name);
  trigger.body = trigger_text(meta.trigger);
  trigger.authority = "system";
  trigger.created = now();
  trigger.kind = NodeKind::fact;
  trigger.layer = MemoryLayer::knowledge;
  uint32_t trigger_index = graph.add_node(std::move(trigger));
  graph.add_edge(index, trigger_index, MemoryEdge{now(), 1.0f, EdgeKind::triggers});

  // The older node is kept with its body; only its kind changes. That alone takes it out of lookup
  // by name, listing and ranking, which accept NodeKind::skill only.
  if (replaced && graph.is_live(*replaced)) {
    graph.set_kind(*replaced, NodeKind::superseded_skill);
    graph.add_edge(index, *replaced, MemoryEdge{now(), 1.0f, EdgeKind::supersedes});
  }
  // These are full node ids such as "skill:login", while supersedes takes the bare name. Ids that
  // are not found are skipped silently.
  for (const auto& id : depends_on) {
    if (auto d = graph.node_by_id(id)) graph.add_edge(index, d->first, MemoryEdge{now(), 1.0f, EdgeKind::depends_on});
  }
  for (const auto& id : related) {
    if (auto r = graph.node_by_id(id)) graph.add_edge(index, r->first, MemoryEdge{now(), 0.8f, EdgeKind::related});
  }
  return index;
}

// Reads superseded skills as well, so a caller that wants current ones must check the kind itself.
// Other kinds and unreadable bodies give nothing.
std::optional<records::SkillMeta> Memgine::skill_of_node(const MemoryNode& node) {
  if (node.kind != NodeKind::skill && node.kind != NodeKind::superseded_skill) return std::nullopt;
  auto meta = json::read_text<records::SkillMeta>(node.body);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

std::vector<std::pair<uint32_t, records::SkillMeta>> Memgine::collect_skill_candidates() const {
  std::vector<std::pair<uint32_t, records::SkillMeta>> out;
  for (uint32_t i = 0; i < graph.slot_count(); ++i) {
    if (!graph.summary(i).live || graph.summary(i).kind != NodeKind::skill) continue;
    auto meta = skill_of_node(*graph.node(i));
    // Either flag is enough to keep a skill out of ranking.
    if (meta && !meta->stats.degraded && !meta->stats.broken_for_repair) out.emplace_back(i, std::move(*meta));
  }
  return out;
}

std::vector<SkillMatch> Memgine::rank_skills(std::string_view persona, std::string_view url, std::string_view task,
                                             size_t max_results) const {
  // Persona, URL and task form one query text for the seeds; a caller that already has seeds uses
  // the other overload.
  Seeds seeds = select_seed_nodes(graph, fmt::format("{} {} {}", persona, url, task), 10);
  return rank_skills(persona, url, task, max_results, seeds);
}

// The score adds up to at most 1.0: 0.2 from the graph, 0.4 from the trigger and 0.4 from the
// success rate. A skill without outcomes whose persona and one of two keywords match, with no
// graph share, gets (0.4 + 0.15) * 0.4 + 0.2 = 0.42.
std::vector<SkillMatch> Memgine::rank_skills(std::string_view persona, std::string_view url, std::string_view task,
                                             size_t max_results, const Seeds& seeds) const {
  auto candidates = collect_skill_candidates();
  if (candidates.empty()) return {};
  std::unordered_map<uint32_t, float> pagerank;
  // Without seeds the map stays empty and the graph share of each skill is zero.
  if (!seeds.indices.empty()) {
    for (const ScoredNode& hit : personalized_pagerank(graph, seeds.indices, seeds.scores, 50, 0.5f))
      pagerank.emplace(hit.index, hit.score);
  }
  std::string task_lower = unicode_lower(task);
  std::vector<SkillMatch> global;
  std::vector<SkillMatch> domain;
  for (auto& [index, meta] : candidates) {
    const records::SkillTrigger& t = meta.trigger;
    // Ignores ASCII case. An empty trigger persona matches only an empty persona in the query.
    double persona_term = ascii::iequals(t.persona, persona) ? 0.4 : 0.0;
    auto pr = pagerank.find(index);
    double pr_term = pr == pagerank.end() ? 0.0 : static_cast<double>(pr->second);
    // Computed before meta is moved into the match below, since t refers into it. The cap keeps
    // the graph share at 0.2 or less.
    double score = std::min(pr_term, 1.0) * 0.2 +
                   (persona_term + url_term(t.url_pattern, url) + keyword_term(t.task_keywords, task_lower)) * 0.4 +
                   success_term(meta.stats);
    (meta.scope.is_global() ? global : domain).push_back(SkillMatch{std::move(meta), score});
  }
  // Must come before the cut, so that the best domain skills are the ones that stay.
  sort_best_first(domain);
  // Global skills are not cut; domain skills share the places left. With a limit of 5 and 3 global
  // skills, 2 domain skills stay; with a limit of 2 none do, and all 3 global ones are returned.
  // The comparison keeps the unsigned subtraction from wrapping.
  size_t room = max_results > global.size() ? max_results - global.size() : 0;
  if (domain.size() > room) domain.resize(room);
  global.insert(global.end(), std::make_move_iterator(domain.begin()), std::make_move_iterator(domain.end()));
  // Mixes both groups by score; on a tie the global skill comes first, because it stood first
  // before the stable sort.
  sort_best_first(global);
  return global;
}

}  // namespace vek::memgine
