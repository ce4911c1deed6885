// Skill nodes and skill ranking: the two nodes and their edges, supersession, reading a skill
// back, and the match score's terms.
#include <gtest/gtest.h>

#include "records/json/json.hpp"
#include "vek-memgine/engine.hpp"
#include "vek-memgine/retrieval.hpp"
#include "vek-memgine/skills.hpp"

namespace vek::memgine {
namespace {

// Drives the engine and compares the resulting graph, node bodies and scores with expected values.
// Tests that ingest skills build a fresh engine, so slots are predictable: ingest_skill returns
// the skill's slot and the trigger node sits in the next one. To change a stored skill, a test
// reads it with skill_of_node, edits the record and writes it back through skill_node_body, which
// keeps the slot. The helper gathers a node's outgoing edges as (target, kind) pairs in the
// graph's own visiting order.
std::vector<std::pair<uint32_t, EdgeKind>> out_edges(const Memgine& m, uint32_t n) {
  std::vector<std::pair<uint32_t, EdgeKind>> out;
  m.graph.for_each_out_edge(n, [&](const MemoryGraph::EdgeView& e) { out.emplace_back(e.target, e.edge.kind); });
  return out;
}

TEST(SkillNodes, ASkillIsASkillNodeAndATriggerFact) {
  Memgine m;
  uint32_t s = m.ingest_skill(SkillInput{.name = "login", .code = "c", .platform = "web",
                                         .trigger = {"admin", "*/login*", {}}, .description = "d"});
  const MemoryNode& skill = *m.graph.node(s);
  const MemoryNode& trigger = *m.graph.node(s + 1);
  EXPECT_EQ(skill.key, "login");
  EXPECT_EQ(skill.id, "skill:login");
  EXPECT_EQ(skill.kind, NodeKind::skill);
  EXPECT_EQ(skill.authority, "system");
  EXPECT_EQ(skill.content_type, ContentType::code(CodeLanguage::other));
  // The whole string is compared, so the field order and the written-out defaults are part of the
  // stored form; adding or moving a field changes this text.
  EXPECT_EQ(skill.body,
            R"({"name":"login","code":"c","platform":"web","description":"d","trigger":{"persona":"admin","url_pattern":"*/login*","task_keywords":[]},)"
            R"("scope":"global","when_to_apply":"","stats":{"success_count":0,"fail_count":0,"degraded":false,"broken_for_repair":false},"version":1})");
  EXPECT_EQ(trigger.key, "skill_trigger:login");
  // The trailing space is the separator kept in front of the empty keyword list.
  EXPECT_EQ(trigger.body, "admin */login* ");
  EXPECT_EQ(trigger.kind, NodeKind::fact);
  EXPECT_FALSE(trigger.id);
  EXPECT_EQ(out_edges(m, s), (std::vector<std::pair<uint32_t, EdgeKind>>{{s + 1, EdgeKind::triggers}}));
  EXPECT_EQ(m.fact_count(), 1u);
}

TEST(SkillNodes, SupersedingReplacesTheOldVersionAlsoUnderTheSameName) {
  Memgine m;
  uint32_t a = m.ingest_skill(SkillInput{.name = "a"});
  uint32_t b = m.ingest_skill(SkillInput{.name = "b", .supersedes = "a"});
  EXPECT_EQ(m.graph.node(a)->kind, NodeKind::superseded_skill);
  // The supersedes edge is visited before the edge to b's own trigger, which is why front() finds
  // it.
  EXPECT_EQ(out_edges(m, b).front(), (std::pair<uint32_t, EdgeKind>{a, EdgeKind::supersedes}));
  // Replacing a skill under its own name works only if the old node is found before the id
  // "skill:b" passes to the new one.
  uint32_t b2 = m.ingest_skill(SkillInput{.name = "b", .supersedes = "b"});
  EXPECT_EQ(m.graph.node(b)->kind, NodeKind::superseded_skill);
  EXPECT_EQ(m.graph.node(b2)->kind, NodeKind::skill);
  EXPECT_EQ(m.graph.node_by_id("skill:b")->first, b2);
  uint32_t c = m.ingest_skill(SkillInput{.name = "c", .supersedes = "nobody"});
  EXPECT_EQ(out_edges(m, c).size(), 1u);  // the trigger edge only
}

TEST(SkillNodes, ReadingASkillBackWithDefaults) {
  MemoryNode n;
  n.kind = NodeKind::skill;
  // Scope, when_to_apply, stats and version are left out here and take their defaults.
  n.body = R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{"persona":"","url_pattern":"","task_keywords":[]}})";
  auto meta = Memgine::skill_of_node(n);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->scope.is_global());
  EXPECT_EQ(meta->version, 1u);
  EXPECT_EQ(meta->stats.fail_count, 0u);
  // Without task_keywords the trigger is incomplete, and the read gives nothing instead of a
  // default.
  n.body = R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{"persona":"","url_pattern":""}})";
  EXPECT_FALSE(Memgine::skill_of_node(n));
  n.kind = NodeKind::fact;
  // The body is a valid skill record, so only the node's kind can make this read fail.
  n.body = skill_node_body(records::SkillMeta{});
  EXPECT_FALSE(Memgine::skill_of_node(n));
}

TEST(SkillRanking, TriggerPageRankAndSuccessTerms) {
  Memgine m;
  uint32_t admin = m.ingest_skill(SkillInput{.name = "admin", .trigger = {"Admin", "", {}}});
  uint32_t url = m.ingest_skill(SkillInput{.name = "url", .trigger = {"", "*/login*", {}}});
  uint32_t keys = m.ingest_skill(SkillInput{.name = "keys", .trigger = {"", "", {"PDF", "", "zip"}}});
  auto check = [&](std::string persona, std::string u, std::string task, std::map<uint32_t, double> trigger_terms) {
    Seeds seeds = select_seed_nodes(m.graph, persona + " " + u + " " + task, 10);
    // The PageRank part is recomputed from the same joined query text instead of being hard-coded;
    // a node the walk does not reach reads as 0 from the map.
    std::map<uint32_t, double> pr;
    for (const auto& hit : personalized_pagerank(m.graph, seeds.indices, seeds.scores, 50, 0.5f)) pr[hit.index] = hit.score;
    std::map<std::string, double> got;
    for (const auto& s : m.rank_skills(persona, u, task, 1)) got[s.skill.name] = s.score;
    for (auto [index, terms] : trigger_terms) {
      const std::string& name = m.graph.node(index)->key;
      EXPECT_DOUBLE_EQ(got[name], std::min(pr[index], 1.0) * 0.2 + terms * 0.4 + 0.2) << name << " " << persona;
    }
  };
  // Persona 0.4 ignoring ASCII case; URL 0.3 on the pattern without stars; keywords 0.3 x the
  // share matched (the empty keyword always counts).
  check("admin", "https://x/login?y", "print pdf", {{admin, 0.4}, {url, 0.3}, {keys, 2.0 / 3.0 * 0.3}});
  // "admin2" shows that the persona must be equal, not just a prefix, and "/LOGIN" that the URL
  // match respects case. With no task only the empty keyword counts, 1/3 x 0.3 = 0.1.
  check("admin2", "https://x/LOGIN", "", {{admin, 0.0}, {url, 0.0}, {keys, 1.0 / 3.0 * 0.3}});
  // Three successes and one failure: 0.3 instead of 0.2 (beside the persona term: the trigger's
  // empty persona equals the empty one given).
  records::SkillMeta meta = *Memgine::skill_of_node(*m.graph.node(url));
  meta.stats = {3, 1, false, false};
  m.graph.set_body(url, skill_node_body(meta));
  double plain = 0;
  for (const auto& s : m.rank_skills("", "", "", 1))
    if (s.skill.name == "url") plain = s.score;
  // The persona term gives 0.4 x 0.4 = 0.16 and the success term 0.3, together 0.46; the empty
  // query adds no PageRank.
  EXPECT_DOUBLE_EQ(plain, 0.4 * 0.4 + 0.3);
}

TEST(SkillRanking, AllGlobalSkillsAndTheBestDomainSkillsThatFit) {
  Memgine m;
  for (auto name : {"g1", "g2", "g3"}) m.ingest_skill(SkillInput{.name = name});
  m.ingest_skill(SkillInput{.name = "d1", .scope = records::SkillScope::domain("shop")});
  m.ingest_skill(SkillInput{.name = "d2", .trigger = {"p", "", {}}, .scope = records::SkillScope::domain("shop")});
  m.ingest_skill(SkillInput{.name = "d3", .scope = records::SkillScope::domain("shop")});
  auto names = [&](size_t max) {
    std::vector<std::string> out;
    for (const auto& s : m.rank_skills("p", "", "", max)) out.push_back(s.skill.name);
    return out;
  };
  // The three global skills are returned although the limit is 1, and they leave no room for a
  // domain skill, not even the better scoring d2.
  EXPECT_EQ(names(1), (std::vector<std::string>{"g1", "g2", "g3"}));
  // d2 scores best; equal scores keep global skills first, in slot order.
  EXPECT_EQ(names(5), (std::vector<std::string>{"d2", "g1", "g2", "g3", "d1"}));
  // A degraded skill is never ranked.
  records::SkillMeta meta = *Memgine::skill_of_node(*m.graph.node(0));
  meta.stats = {0, 3, true, true};
  m.graph.set_body(0, skill_node_body(meta));
  EXPECT_EQ(names(1), (std::vector<std::string>{"g2", "g3"}));
}

}  // namespace
}  // namespace vek::memgine
