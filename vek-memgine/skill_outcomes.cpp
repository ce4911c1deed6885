// Skill outcomes with the statistics per domain, the skill listings as JSON, and the repair
// request.
#include <fmt/format.h>

#include "records/json/json.hpp"
#include "vek-memgine/engine.hpp"
#include "vek-memgine/inference_service.hpp"
#include "vek-memgine/skills.hpp"

namespace vek::memgine {

namespace {

// Lists the keys alphabetically, unlike json::to_text on the stats themselves, which starts with
// success_count. Both skill listings show this order.
json::Value stats_value(const records::SkillStats& s) {
  return json::Value::object({{"broken_for_repair", s.broken_for_repair},
                              {"degraded", s.degraded},
                              {"fail_count", s.fail_count},
                              {"success_count", s.success_count}});
}

// The key under which outcomes are counted in domain_stats; all global skills share one entry.
std::string domain_key(const records::SkillScope& scope) { return scope.is_global() ? "global" : scope.domain_name(); }

}  // namespace

// Matches the exact name and considers live skill nodes only, so a superseded skill is not found.
// The returned meta is read from the node's body: changes to it reach the graph only through
// set_body.
std::optional<std::pair<uint32_t, records::SkillMeta>> Memgine::find_skill_by_name(std::string_view name) const {
  // The key list is in insertion order; reused slots make that differ from slot order.
  std::optional<uint32_t> first;
  for (uint32_t i : graph.nodes_with_key(name)) {
    if (graph.summary(i).live && graph.summary(i).kind == NodeKind::skill && (!first || i < *first)) first = i;
  }
  if (!first) return std::nullopt;
  auto meta = skill_of_node(*graph.node(*first));
  // An unreadable body ends the search; other nodes of the same name are not tried.
  if (!meta) return std::nullopt;
  return std::pair{*first, std::move(*meta)};
}

// Counts one outcome twice, in the skill's own body and in its domain's statistics. An unknown
// name changes neither.
std::optional<records::SkillStats> Memgine::report_outcome(std::string_view name, bool failure) {
  auto found = find_skill_by_name(name);
  if (!found) return std::nullopt;
  auto& [index, meta] = *found;
  records::SkillStats& s = meta.stats;
  ++(failure ? s.fail_count : s.success_count);
  // Recomputed on each report, so a success can lift the state again: 0 successes and 3 failures
  // give 3 > 2, true; one success later 3 > 3 is false. Adding 2 on the right avoids an unsigned
  // subtraction that could wrap.
  s.degraded = s.broken_for_repair = s.fail_count > s.success_count + 2;
  graph.set_body(index, skill_node_body(meta));
  if (s.degraded) {
    if (const auto& id = graph.node(index)->id) changed_ids.insert(*id);
  }
  std::string domain = domain_key(meta.scope);
  // The first outcome of a domain creates its entry with zero counts.
  auto it = domain_stats.find(domain);
  if (it == domain_stats.end()) it = domain_stats.emplace(std::move(domain), DomainStats{}).first;
  ++(failure ? it->second.fail_count : it->second.success_count);
  return s;
}

std::vector<std::string> Memgine::domains_needing_evolution(double threshold) const {
  std::vector<std::string> out;
  for (const auto& [domain, s] : domain_stats) {
    uint64_t total = s.success_count + s.fail_count;
    // Needs at least three outcomes and a success rate strictly below the threshold. One success
    // in three is 0.33 and qualifies at 0.6; at a threshold of 0.0 no domain does.
    if (total > 2 && static_cast<double>(s.success_count) / static_cast<double>(total) < threshold) out.push_back(domain);
  }
  return out;
}

// Clears only the domain's counts, not those stored in its skills. A domain without an entry stays
// without one.
void Memgine::reset_domain_stats(std::string_view domain) {
  auto it = domain_stats.find(domain);
  if (it == domain_stats.end()) return;
  it->second.success_count = it->second.fail_count = 0;
  it->second.last_evolved = now();
}

std::string skill_matches_json(const std::vector<SkillMatch>& matches) {
  // No match is written as null, whereas list_skills_json writes an empty array.
  if (matches.empty()) return "null";
  json::Array out;
  for (const SkillMatch& m : matches) {
    out.push_back(json::Value::object({{"code", m.skill.code},
                                       {"description", m.skill.description},
                                       {"match_score", m.score},
                                       {"name", m.skill.name},
                                       {"platform", m.skill.platform},
                                       {"stats", stats_value(m.skill.stats)}}));
  }
  return json::to_text(json::Value(std::move(out)));
}

// Lists in slot order and, unlike collect_skill_candidates, keeps degraded skills.
std::string list_skills_json(const Memgine& engine, std::optional<std::string_view> domain) {
  json::Array out;
  const MemoryGraph& g = engine.graph;
  for (uint32_t i = 0; i < g.slot_count(); ++i) {
    if (!g.summary(i).live || g.summary(i).kind != NodeKind::skill) continue;
    auto meta = Memgine::skill_of_node(*g.node(i));
    if (!meta) continue;
    // With a domain given, global skills still pass; other names must match exactly, case
    // included.
    if (domain && !meta->scope.is_global() && meta->scope.domain_name() != *domain) continue;
    out.push_back(json::to_value(*meta));
  }
  return json::to_text(json::Value(std::move(out)));
}

// Persona, pattern and code go in as they are; only the keywords are quoted and escaped. Without
// keywords the brackets stay empty.
std::string repair_prompt(const records::SkillMeta& s) {
  // Each keyword as a JSON string, separated by ", ".
  std::string spaced;
  for (size_t i = 0; i < s.trigger.task_keywords.size(); ++i) {
    if (i) spaced += ", ";
    spaced += json::to_text(json::Value(s.trigger.task_keywords[i]));
  }
  return fmt::format(
      "The following {} skill is failing (success: {}, fail: {}).\n"
      "Current code:\n"
      "```\n"
      "{}\n"
      "```\n"
      "\n"
      "Trigger: persona={}, url={}, keywords=[{}]\n"
      "Description: {}\n"
      "\n"
      "Suggest a revised version of the code that is more likely to succeed. Output ONLY the revised code, no "
      "explanation.",
      s.platform, s.stats.success_count, s.stats.fail_count, s.code, s.trigger.persona, s.trigger.url_pattern, spaced,
      s.description);
}

records::GenerateRequest repair_request(const records::SkillMeta& skill) { return short_request(repair_prompt(skill), 0.3); }

}  // namespace vek::memgine
