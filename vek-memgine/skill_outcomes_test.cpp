// Skill outcomes and the domain statistics, the JSON of the skill listings, and the repair
// prompt.
#include <gtest/gtest.h>

#include "records/json/json.hpp"
#include "vek-memgine/engine.hpp"
#include "vek-memgine/skills.hpp"

namespace vek::memgine {
namespace {

// One flag fills both degraded and broken_for_repair, which report_outcome sets together.
records::SkillStats stats(uint64_t s, uint64_t f, bool broken) { return {s, f, broken, broken}; }

TEST(SkillOutcomes, DegradedExactlyWhileFailuresLeadByMoreThanTwo) {
  Memgine m;
  m.ingest_skill(SkillInput{.name = "s"});
  // Each step builds on the counts of the one before. The turning points are 0:3 (3 > 2), 1:3 (3 >
  // 3 fails, so one success recovers the skill) and 3:6 (6 > 5), while 3:5 is still fine.
  struct Step {
    bool failure;
    records::SkillStats after;
  } steps[] = {{true, stats(0, 1, false)}, {true, stats(0, 2, false)}, {true, stats(0, 3, true)},
               {false, stats(1, 3, false)}, {false, stats(2, 3, false)}, {false, stats(3, 3, false)},
               {true, stats(3, 4, false)},  {true, stats(3, 5, false)},  {true, stats(3, 6, true)}};
  for (const auto& step : steps) {
    auto got = m.report_outcome("s", step.failure);
    ASSERT_TRUE(got);
    // Comparing the JSON text checks all four fields at once.
    EXPECT_EQ(json::to_text(*got), json::to_text(step.after));
  }
  EXPECT_EQ(json::to_text(*m.report_outcome("s", true)),
            R"({"success_count":3,"fail_count":7,"degraded":true,"broken_for_repair":true})");
  // The body holds the new statistics; the degraded skill's id is now outdated.
  EXPECT_EQ(Memgine::skill_of_node(*m.graph.node(0))->stats.fail_count, 7u);
  // The id is built from the skill's name with the prefix "skill:".
  EXPECT_TRUE(m.changed_ids.contains("skill:s"));
  // A degraded skill is withheld from ranking, although it can still be found by name.
  EXPECT_TRUE(m.collect_skill_candidates().empty());
}

TEST(SkillOutcomes, FoundByExactNameInTheLowestSlotNeverSuperseded) {
  Memgine m;
  EXPECT_FALSE(m.report_outcome("s", false));
  uint32_t first = m.ingest_skill(SkillInput{.name = "s"});
  // A second skill of the same name without supersedes leaves both live; the outcome goes to the
  // lower slot only.
  uint32_t second = m.ingest_skill(SkillInput{.name = "s"});
  m.report_outcome("s", false);
  EXPECT_EQ(Memgine::skill_of_node(*m.graph.node(first))->stats.success_count, 1u);
  EXPECT_EQ(Memgine::skill_of_node(*m.graph.node(second))->stats.success_count, 0u);
  // Names are compared with case.
  EXPECT_FALSE(m.report_outcome("S", false));
  // Superseding a name that does not exist is ignored, so "t" is stored normally until "v"
  // replaces it and hides it from outcomes.
  m.ingest_skill(SkillInput{.name = "t", .supersedes = "u"});
  m.ingest_skill(SkillInput{.name = "v", .supersedes = "t"});
  EXPECT_FALSE(m.report_outcome("t", false));
  // A body that does not read hides the skill; later nodes are not tried.
  m.graph.set_body(first, "{}");
  EXPECT_FALSE(m.report_outcome("s", false));
}

TEST(SkillOutcomes, DomainsNeedingEvolution) {
  Memgine m;
  m.ingest_skill(SkillInput{.name = "g"});
  m.ingest_skill(SkillInput{.name = "w", .scope = records::SkillScope::domain("web")});
  // One failure and one success give a rate of 0.5, already below 0.6, so only the minimum of
  // three outcomes keeps the domain out.
  m.report_outcome("w", true);
  m.report_outcome("w", false);
  EXPECT_TRUE(m.domains_needing_evolution(0.6).empty());  // two outcomes are too few
  // Now 1 success in 3 outcomes, a rate of 0.33.
  m.report_outcome("w", true);
  EXPECT_EQ(m.domains_needing_evolution(0.6), (std::vector<std::string>{"web"}));
  // The comparison is strict, and no rate is below zero.
  EXPECT_TRUE(m.domains_needing_evolution(0.0).empty());
  // Outcomes of a global skill are counted under "global". Its rate is 0 of 3.
  for (int i = 0; i < 3; ++i) m.report_outcome("g", true);
  EXPECT_EQ(m.domains_needing_evolution(0.6), (std::vector<std::string>{"global", "web"}));
  m.reset_domain_stats("web");
  // Resetting an unknown domain must neither fail nor add an entry, as the last check confirms.
  m.reset_domain_stats("nowhere");
  EXPECT_EQ(m.domain_stats.at("web").fail_count, 0u);
  EXPECT_TRUE(m.domain_stats.at("web").last_evolved);
  EXPECT_FALSE(m.domain_stats.contains("nowhere"));
}

TEST(SkillListings, FindAndListJson) {
  Memgine m;
  EXPECT_EQ(skill_matches_json({}), "null");
  EXPECT_EQ(list_skills_json(m, std::nullopt), "[]");
  // The trigger's fields are given by position: persona, URL pattern, keywords.
  m.ingest_skill(SkillInput{.name = "g", .code = "c", .platform = "web", .trigger = {"p", "", {"k"}}, .description = "d"});
  m.ingest_skill(SkillInput{.name = "s", .scope = records::SkillScope::domain("shop")});
  m.ingest_skill(SkillInput{.name = "S", .scope = records::SkillScope::domain("Shop")});
  // Neither persona, URL nor keyword matches, so the score is just the 0.2 of a skill without
  // outcomes. With a limit of 1 the global skill takes the only place, and both domain skills are
  // cut.
  EXPECT_EQ(skill_matches_json(m.rank_skills("x", "", "", 1)),
            R"([{"code":"c","description":"d","match_score":0.2,"name":"g","platform":"web",)"
            R"("stats":{"broken_for_repair":false,"degraded":false,"fail_count":0,"success_count":0}}])");
  std::string listed = list_skills_json(m, std::string_view("shop"));
  // Cuts the listing in front of the second skill and compares the whole first element, the global
  // one, which is listed although "shop" was asked for.
  EXPECT_EQ(listed.substr(0, listed.find(R"(,{"code":"","description":"","name":"s")")),
            R"([{"code":"c","description":"d","name":"g","platform":"web","scope":"global",)"
            R"("stats":{"broken_for_repair":false,"degraded":false,"fail_count":0,"success_count":0},)"
            R"("trigger":{"persona":"p","task_keywords":["k"],"url_pattern":""},"version":1,"when_to_apply":""})");
  EXPECT_NE(listed.find(R"("scope":{"domain":"shop"})"), std::string::npos);
  // "Shop" is another domain than "shop"; without a filter, as checked next, its skill is listed.
  EXPECT_EQ(listed.find(R"("name":"S")"), std::string::npos);
  EXPECT_NE(list_skills_json(m, std::nullopt).find(R"("name":"S")"), std::string::npos);
}

TEST(SkillRepair, ThePromptAndItsRequest) {
  records::SkillMeta s;
  s.name = "login";
  s.platform = "web";
  s.code = "click('#go')\nwait()";
  s.description = "logs in";
  // The second keyword contains a quote to show that keywords are escaped as JSON strings in the
  // prompt.
  s.trigger = {"admin", "*/login*", {"a", "b\"q"}};
  s.stats = {1, 4, true, true};
  records::GenerateRequest r = repair_request(s);
  EXPECT_EQ(r.prompt,
            "The following web skill is failing (success: 1, fail: 4).\nCurrent code:\n```\nclick('#go')\nwait()\n```\n\n"
            "Trigger: persona=admin, url=*/login*, keywords=[\"a\", \"b\\\"q\"]\nDescription: logs in\n\n"
            "Suggest a revised version of the code that is more likely to succeed. Output ONLY the revised code, no "
            "explanation.");
  EXPECT_EQ(r.params.temperature, 0.3);
  EXPECT_EQ(r.params.top_p, 0.9);
  EXPECT_EQ(r.params.max_tokens, 1024u);
  // Neither a model nor a context is set in the request.
  EXPECT_FALSE(r.model || r.context);
  // Without keywords the prompt keeps an empty pair of brackets.
  s.trigger.task_keywords.clear();
  EXPECT_NE(repair_prompt(s).find("keywords=[]\n"), std::string::npos);
}

}  // namespace
}  // namespace vek::memgine
