// A memory engine attached to an executor: the "memory.consolidate" tool and skill learning
// after a proposal, through the real engine and a scripted model.
#include "vek-memgine/detail/executor_memory.hpp"

#include <gtest/gtest.h>

#include "vek-engine/executor.hpp"
#include "vek-engine/registry.hpp"
#include "vek-engine/testing/executor.hpp"
#include "vek-memgine/testing/scripted_service.hpp"

namespace vek::memgine {
namespace {

using engine::testing::proposal_of;
using engine::testing::run;

// Runs whole proposals through the executor with a memory attached, and checks both what the
// actions return and what the memory has learnt. The tests build a Memgine, move it into a slot,
// hand the slot to the runtime and then run a proposal. output_of reduces one action's result to
// text: its JSON output, its error behind "error: ", or "missing" if no result has that id.
std::string output_of(const engine::ProposalRun& run, std::string_view id) {
  const ir::ProposalResult& r = run.result;
  for (const auto& a : r.results)
    if (a.action_id == id) return a.output ? json::to_text(*a.output) : "error: " + a.error.value_or("");
  return "missing";
}

TEST(ExecutorMemory, ConsolidateToolReturnsTheReport) {
  engine::Runtime rt;
  run(engine::register_tool(rt, "memory.consolidate"));
  auto p = proposal_of(R"({"id":"p","actions":[{"id":"c","type":"tool_call","tool":"memory.consolidate"}]})");
  // With no memory in the runtime the tool can still be registered and called; the action itself
  // reports the error.
  EXPECT_EQ(output_of(run(engine::execute_proposal(rt, p)), "c"),
            "error: memory.consolidate requires memgine (attach with with_learning)");
  Memgine m;
  // One skill accounts for the two nodes and the single edge in the report: the skill and its
  // trigger.
  m.ingest_skill(SkillInput{.name = "s"});
  rt.memory = memory_slot(std::move(m));
  EXPECT_EQ(output_of(run(engine::execute_proposal(rt, p)), "c"),
            R"({"conv_facts_extracted":0,"domains_evolved":[],"embedding_coverage":0.0,"expired_pruned":0,)"
            R"("model_insights":0,"nodes_embedded":0,"stale_embeddings_removed":0,"summaries_created":0,)"
            R"("superseded_gc":0,"total_edges":1,"total_nodes":2,"trajectory_insights":0,"turns_compacted":0})");
}

TEST(ExecutorMemory, SkillsAreLearntAfterAProposal) {
  auto service = std::make_shared<testing::ScriptedService>();
  Memgine m = Memgine().with_inference(service);
  m.ingest_skill(SkillInput{.name = "weak", .scope = records::SkillScope::domain("web")});
  for (int i = 0; i < 3; ++i) m.report_outcome("weak", true);
  engine::Runtime rt;
  rt.learning_enabled = true;
  // The test keeps its own handle on the slot, because the engine has been moved in and is
  // inspected there after the run.
  auto slot = memory_slot(std::move(m));
  rt.memory = slot;
  // The model's reply is a JSON array with one skill; named puts a distinct name in place of %s so
  // that each reply can be traced to a stored skill.
  const std::string skill =
      R"([{"name":"%s","description":"d","when_to_apply":"w","scope":"global","source":"s","domain":"",)"
      R"("trigger":{"persona":"","url_pattern":"","task_keywords":[]}}])";
  auto named = [&](std::string name) {
    std::string s = skill;
    s.replace(s.find("%s"), 2, name);
    return s;
  };
  // The replies stand in the order of the requests checked below: success trace, failure trace,
  // evolution of the domain.
  service->replies = {named("from_success"), named("from_failure"), named("evolved")};
  // One action succeeds and the other calls a tool that was not registered, so this single run
  // yields both kinds of trace.
  auto p = proposal_of(R"({"id":"p","actions":[{"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
    {"id":"t","type":"tool_call","tool":"missing"}]})");
  run(engine::execute_proposal(rt, p));
  ASSERT_EQ(service->requests.size(), 3u);
  EXPECT_TRUE(service->requests[0].prompt.starts_with("Analyze this successful execution trace"));
  EXPECT_TRUE(service->requests[1].prompt.starts_with("Analyze this failed execution trace"));
  EXPECT_TRUE(service->requests[2].prompt.starts_with("You are evolving a skill library for domain \"web\"."));
  EXPECT_NE(service->requests[2].prompt.find("- [web] weak: "), std::string::npos);
  // The run is over, so nothing else uses the memory and the lock can be skipped. The cast relies
  // on memory_slot having stored an ExecutorMemory.
  Memgine& learnt = static_cast<ExecutorMemory&>(*slot->without_lock()).memgine();
  for (auto name : {"from_success", "from_failure", "evolved"}) EXPECT_TRUE(learnt.find_skill_by_name(name)) << name;
  EXPECT_EQ(learnt.domain_stats.at("web").fail_count, 0u);
  std::vector<std::string> kinds = engine::testing::event_kinds(rt);
  // Two replies were distilled, one per trace, yet one event covers them both.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "skill_distilled"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "evolution_triggered"), 1);
}

}  // namespace
}  // namespace vek::memgine
