// The layered context builder: budgets, sections and their order, fitting, markers, modes and
// the facts it has shown.
#include <gtest/gtest.h>

#include "vek-memgine/engine.hpp"

namespace vek::memgine {
namespace {

struct Context : ::testing::Test {
  // Facts get times one second apart in the order of the calls, as `clock` steps on with each one.
  // A test that sets `clock` back makes the next facts older than those already there.
  uint32_t fact(std::string id, std::string key, std::string body, std::string authority = "peer") {
    FactInput f;
    f.fact_id = std::move(id);
    f.key = std::move(key);
    f.body = std::move(body);
    f.authority = std::move(authority);
    f.ts = base + std::chrono::seconds(clock++);
    return m.ingest_fact(std::move(f));
  }
  // Sets no time and leaves `clock` alone, so constraints do not shift the times of the facts
  // around them.
  uint32_t constraint(std::string id, std::string body) {
    FactInput f;
    f.fact_id = std::move(id);
    f.key = "rule";
    f.body = std::move(body);
    f.authority = "peer";
    f.is_constraint = true;
    return m.ingest_fact(std::move(f));
  }
  // Writes to the graph directly instead of through an ingest call, so a test can pair any kind
  // with any layer. `at` counts seconds from `base`; items that leave it out share one creation
  // time.
  uint32_t item(NodeKind kind, MemoryLayer layer, std::string key, std::string body, int at = 0,
                std::optional<Timestamp> expires = std::nullopt) {
    MemoryNode n;
    n.key = std::move(key);
    n.body = std::move(body);
    n.kind = kind;
    n.layer = layer;
    n.created = base + std::chrono::seconds(at);
    n.expires = expires;
    return m.graph.add_node(std::move(n));
  }
  // Building a context also marks its facts as shown, in either mode, so a second call in the same
  // test can give a different text. Use `draft_layered_context` to look without marking.
  std::string full(std::string_view query, std::optional<uint64_t> window = std::nullopt) {
    return m.build_layered_context(query, window, ContextMode::full);
  }
  std::string fast(std::string_view query, std::optional<uint64_t> window = std::nullopt) {
    return m.build_layered_context(query, window, ContextMode::fast);
  }

  // gtest makes a new fixture for each test, so no nodes and no record of shown facts pass from
  // one test to the next.
  Memgine m;
  Timestamp base = now();
  int clock = 0;
};

TEST(ContextBudget, FromTheModelWindow) {
  MemgineConfig c;
  struct {
    std::optional<uint64_t> window;
    // No window and a window of 0 both give the default of 8000. The other values agree with
    // setting 4096 aside and taking 40% of the rest, rounded down: 10000 leaves 5904, and 40% of
    // that is 2361. Small windows get more than the 40%, up to all that is left: 6000 gives 1904
    // and 5000 gives 904. At 4096 or below nothing is left, and the result stays at 0 instead of
    // wrapping around.
    uint64_t budget;
  } cases[] = {{std::nullopt, 8000}, {0, 8000},     {1, 0},         {4096, 0},
               {6000, 1904},         {10000, 2361}, {100000, 38361}, {5000, 904}};
  // A missing window is printed as the largest uint64_t, because -1 is converted to the unsigned
  // type.
  for (const auto& x : cases) EXPECT_EQ(context_budget(c, x.window), x.budget) << x.window.value_or(-1);
}

TEST_F(Context, AnEmptyEngineGivesNothing) {
  EXPECT_EQ(full("anything"), "");
  EXPECT_EQ(fast("anything"), "");
}

// Each identity item gets its own heading, while the other sections gather their lines under one.
// Three nodes must leave no trace besides the draft: the fact filed in the identity layer, the
// restricted constraint and the restricted fact.
TEST_F(Context, SectionsInTheirOrderAndFactLines) {
  item(NodeKind::identity, MemoryLayer::identity, "me", "I am the agent");
  item(NodeKind::identity, MemoryLayer::identity, "me", "I keep notes");
  item(NodeKind::fact, MemoryLayer::identity, "not", "an identity kind");
  constraint("c1", "never delete prod");
  constraint("c2", "[RESTRICTED: internal] secret rule");
  fact("a", "db", "postgres", "peer");
  fact("b", "host", "h1", "system");
  // The authority is matched by exact case: "peer" gives [usr], but "Peer" falls through to [ext].
  fact("c", "port", "5432", "Peer");
  FactInput draft;
  draft.fact_id = "d";
  draft.key = "plan";
  draft.body = "maybe";
  // The capital letter checks that draft scopes are recognised in any case.
  draft.scope = "Draft";
  m.ingest_fact(draft);
  fact("e", "note", "[RESTRICTED: x] hidden");
  item(NodeKind::environment, MemoryLayer::environment, "cwd", "/repo");
  EXPECT_EQ(fast(""),
            "## Identity\nI am the agent\n\n"
            "## Identity\nI keep notes\n\n"
            "## ⚠️ Active Constraints (CHECK ALL)\n⚠️ [c1] rule: never delete prod\n\n"
            "## Current Facts\n- [a] [usr] db: postgres\n- [b] [org] host: h1\n- [c] [ext] port: 5432\n\n"
            "## Environment\n- cwd: /repo");
}

// What counts as shown is shared by both modes: the fast call shows [a], so the full call after it
// lists only [b]. The constraint comes back every time.
TEST_F(Context, ShownFactsAreNotShownAgainButConstraintsRepeat) {
  constraint("c1", "stay polite");
  fact("a", "k1", "one");
  std::string first = fast("q");
  EXPECT_NE(first.find("- [a]"), std::string::npos);
  fact("b", "k2", "two");
  EXPECT_EQ(full("q"), "## ⚠️ Active Constraints (CHECK ALL)\n⚠️ [c1] rule: stay polite\n\n## Current Facts\n- [b] [usr] k2: two");
  EXPECT_EQ(full("q"), "## ⚠️ Active Constraints (CHECK ALL)\n⚠️ [c1] rule: stay polite");
}

TEST_F(Context, FastModeShowsTheNewestFactsThatFitOldestFirst) {
  uint32_t late = fact("t3", "k", std::string(2000, 'c'));  // 500 tokens each
  // Puts t1 and t2 at 10 and 9 seconds before `base`, so t3 is the newest although it was ingested
  // first. A builder that went by insertion order would keep t1 and t2 instead.
  clock = -10;
  fact("t1", "k", std::string(2000, 'a'));
  fact("t2", "k", std::string(2000, 'b'));
  (void)late;
  // Window 8096: budget 2000, facts limit 1000: two of the three fit.
  std::string text = fast("", 8096);
  EXPECT_EQ(text.find("- [t1]"), std::string::npos);
  EXPECT_LT(text.find("- [t2]"), text.find("- [t3]"));
}

// A window of 4096 gives a budget of 0. The newest fact is shown even so, but the conversation
// turn gets no such exception.
TEST_F(Context, ABudgetOfZeroStillShowsTheLastFact) {
  fact("a", "k", "first");
  fact("b", "k", "second");
  item(NodeKind::conversation_turn, MemoryLayer::conversation, "user", "hello");
  EXPECT_EQ(fast("", 4096), "## Current Facts\n- [b] [usr] k: second");
}

TEST(ContextFit, CodeCostsLessAndDataMoreThanProse) {
  MemgineConfig small;
  small.default_token_budget = 400;  // facts limit 200
  auto build = [&](std::string first_body) {
    // A new engine for each build, since facts shown by one build would be missing from the next.
    Memgine m(small);
    FactInput f;
    f.fact_id = "first";
    f.key = "k";
    f.body = std::move(first_body);
    m.ingest_fact(f);
    // The second fact reuses the key without superseding the first, so both stay current. Prose is
    // ingested last and takes its 100 tokens first, which leaves 100 of the 200 for the fact under
    // test.
    f.fact_id = "prose";
    f.body = std::string(400, 'p');  // 100 tokens
    m.ingest_fact(f);
    return m.build_layered_context("", std::nullopt, ContextMode::fast);
  };
  std::string code = "fn main() { let mut x = 1; }";
  // 150 tokens / 1.5 = 100: both fit the 200.
  EXPECT_NE(build(code + std::string(600 - code.size(), ' ')).find("- [first]"), std::string::npos);
  // 80 tokens / 0.8 = 100, like prose: both fit; 84 / 0.8 = 105 does not.
  EXPECT_NE(build("[" + std::string(318, '1') + "]").find("- [first]"), std::string::npos);
  // 336 bytes are 84 tokens, weighted to 105. With the 100 of the prose that makes 205, over the
  // limit of 200, so the older fact is dropped whole and not cut short.
  EXPECT_EQ(build("[" + std::string(334, '1') + "]"), "## Current Facts\n- [prose] [ext] k: " + std::string(400, 'p'));
}

TEST_F(Context, FullModeOrdersFactsByRelevanceMostRelevantLast) {
  fact("a", "deploy", "the deploy runs at noon");
  fact("b", "lunch", "sandwiches");
  fact("c", "cache", "redis holds sessions");
  std::string text = full("when does the deploy run");
  size_t a = text.find("- [a]"), b = text.find("- [b]"), c = text.find("- [c]");
  // Needed before the order checks: a missing [a] would give npos, the largest value, and `c < a`
  // would then pass for the wrong reason.
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(b, c);  // unscored facts keep their order
  EXPECT_LT(c, a);
}

TEST_F(Context, DependenciesChangesRecalculationAndOutdated) {
  fact("rate", "rate", "5%");
  fact("fee", "fee", "2");
  FactInput total;
  total.fact_id = "total";
  total.key = "total";
  total.body = "107";
  total.authority = "peer";
  total.depends_on = {"rate", "fee"};
  m.ingest_fact(total);
  // Here each old fact's id equals its key, so `key` can also serve as the id to supersede.
  for (auto [id, key, body] : {std::tuple{"rate2", "rate", "6%"}, std::tuple{"fee2", "fee", "3"}}) {
    FactInput f;
    f.fact_id = id;
    f.key = key;
    f.body = body;
    f.authority = "peer";
    f.supersedes = key;
    m.ingest_fact(f);
  }
  // Holds the ids of the replaced facts and of the fact that depends on them, not the ids of the
  // replacements.
  EXPECT_EQ(m.changed_ids, (std::set<std::string>{"fee", "rate", "total"}));
  // `total` depends on both replaced facts but is flagged once, under rate2. The fee2 line that
  // follows has no second notice. The fact itself stays listed with the old ids as its
  // dependencies.
  const std::string recalc =
      "  ⚠️ RECALCULATE [total]: 107 (depends on: rate2)\n    was based on old value — recalculate with current value above";
  EXPECT_EQ(full(""),
            "## Current Facts\n"
            "- [total] [usr] total: 107 (depends on: fee, rate)\n"
            "- [rate2] [usr] rate: 6% (changed from: 5%)\n" +
                recalc +
                "\n- [fee2] [usr] fee: 3 (changed from: 2)\n\n"
                "## Outdated\n"
                "⚠️ OUTDATED [fee]: 2 — may no longer be accurate\n"
                "⚠️ OUTDATED [rate]: 5% — may no longer be accurate");
}

TEST_F(Context, FastModeLeavesTheFullOnlySectionsOut) {
  m.ingest_skill(SkillInput{.name = "login", .code = "x", .description = "signs in"});
  item(NodeKind::conversation_turn, MemoryLayer::conversation, "user", "what is the plan?");
  fact("rate", "rate", "5%");
  FactInput f;
  f.fact_id = "rate2";
  f.key = "rate";
  f.body = "6%";
  f.supersedes = "rate";
  m.ingest_fact(f);
  std::string text = fast("login plan");
  for (auto heading : {"## General Strategies", "## Task Skills", "## Outdated", "## Known Unknowns", "RECALCULATE"})
    EXPECT_EQ(text.find(heading), std::string::npos) << heading;
  EXPECT_NE(text.find("## Recent Context\n### Recent\nwhat is the plan?"), std::string::npos);
  // The fast call has already shown rate2, so the checks on this text keep to sections that do not
  // depend on unshown facts.
  text = full("login plan");
  EXPECT_NE(text.find("## General Strategies\n- **login**: signs in"), std::string::npos);
  EXPECT_NE(text.find("## Known Unknowns\n- what is the plan?"), std::string::npos);
}

// The query names neither skill, yet both are listed. The scope alone picks the section, and
// "Apply:" appears only for the skill that sets it.
TEST_F(Context, GlobalAndDomainSkillsGoToTheirSections) {
  m.ingest_skill(SkillInput{.name = "g", .description = "general", .when_to_apply = "always"});
  m.ingest_skill(SkillInput{.name = "d", .description = "shop only", .scope = records::SkillScope::domain("shop")});
  std::string text = full("anything");
  EXPECT_NE(text.find("## General Strategies\n- **g**: general | Apply: always\n\n## Task Skills\n- **d**: shop only"),
            std::string::npos)
      << text;
}

TEST_F(Context, TheFiveNewestLiveEnvironmentItems) {
  for (int i = 0; i < 7; ++i) item(NodeKind::environment, MemoryLayer::environment, "e" + std::to_string(i), "v", i);
  // The newest item of all, but expired a second ago. It must neither appear nor use up one of the
  // five places, which go to e6 down to e2, newest first.
  item(NodeKind::environment, MemoryLayer::environment, "expired", "v", 99, now() - std::chrono::seconds(1));
  EXPECT_EQ(fast(""), "## Environment\n- e6: v\n- e5: v\n- e4: v\n- e3: v\n- e2: v");
}

TEST_F(Context, ADraftCountsAsShownOnlyWhenMarked) {
  fact("a", "k", "one");
  ContextDraft draft = m.draft_layered_context("", std::nullopt, ContextMode::full);
  EXPECT_EQ(draft.text, "## Current Facts\n- [a] [usr] k: one");
  // Drafting twice gives the same text, because a draft alone marks nothing as shown.
  EXPECT_EQ(m.draft_layered_context("", std::nullopt, ContextMode::full).text, draft.text);
  // A fact that took the slot meanwhile is not hidden by the old draft.
  m.remove_node(0);
  // Fills slot 0, which the removal left vacant, so the old draft and the new fact share a node
  // index. Marking by index alone would hide [b]; the graph's serial numbers tell the two nodes
  // apart.
  fact("b", "k", "two");
  m.mark_shown(draft);
  EXPECT_EQ(full(""), "## Current Facts\n- [b] [usr] k: two");
  EXPECT_EQ(full(""), "");
}

}  // namespace
}  // namespace vek::memgine
