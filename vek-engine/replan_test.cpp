// The replan loop with a scripted replanner, the trajectory store attached to a runtime, and
// skill learning with a fake memory engine.
#include <fstream>

#include <gtest/gtest.h>

#include "vek-engine/detail/trajectory.hpp"
#include "vek-engine/engines.hpp"
#include "vek-engine/executor.hpp"
#include "vek-engine/registry.hpp"
#include "vek-engine/replan.hpp"
#include "vek-engine/testing/executor.hpp"

namespace vek::engine {
namespace {

using namespace std::chrono_literals;
using testing::event_kinds;
using testing::proposal_of;
using testing::run;
using testing::ScriptedCallback;

// Gives its answers in order and keeps every request for the tests to inspect.
struct ScriptedReplanner : Replanner {
  std::vector<std::expected<ir::ActionProposal, std::string>> answers;
  std::vector<ReplanRequest> requests;
  boost::asio::awaitable<std::expected<ir::ActionProposal, std::string>> replan(const ReplanRequest& r) override {
    requests.push_back(r);
    // The last answer repeats: with one answer, the second request reads index min(2, 1) - 1 = 0
    // again. With no answers the index wraps around and `at` throws, so a test that reaches the
    // replanner must script at least one.
    auto a = answers.at(std::min(requests.size(), answers.size()) - 1);
    co_return a;
  }
};

// The store names its files by day, so the tests read the whole folder instead of guessing a name.
// The order of the files is not fixed.
std::vector<std::string> lines_of(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& f : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);) out.push_back(line);
  }
  return out;
}

// Each test starts with a replanner and a trajectory store attached but the replan settings at
// their defaults, so a test that wants replans raises `max_replans` itself.
struct ReplanTest : ::testing::Test {
  Runtime rt;
  std::shared_ptr<ScriptedCallback> tool = std::make_shared<ScriptedCallback>();
  std::shared_ptr<ScriptedReplanner> replanner = std::make_shared<ScriptedReplanner>();
  std::filesystem::path folder;
  // The first action writes `k` and the second, which depends on it, calls a tool that always
  // fails. Each run therefore has one success and one failure, in that order.
  ir::ActionProposal failing = proposal_of(
      R"({"id":"p","source":"planner","context":{"goal":"g"},"actions":[
        {"id":"ok","type":"state_write","parameters":{"key":"k","value":1}},
        {"id":"bad","type":"tool_call","tool":"broken","parameters":{"x":1},"state_dependencies":["k"]}]})");

  void SetUp() override {
    tool->reply = [](const std::string& name, const json::Value&) -> ActionOutcome {
      if (name == "broken") return std::unexpected("down");
      return json::Value(true);
    };
    // `without_lock` will do here because no coroutine is running yet.
    rt.tool_callback.without_lock() = tool;
    run(register_tool(rt, "broken"));
    // `good` has to be registered too, or the verifier would reject the replacement that calls it.
    run(register_tool(rt, "good"));
    rt.replanner.without_lock() = replanner;
    char tmpl[] = "/tmp/vek-traj-XXXXXX";
    // Only the parent folder exists now, and `store` below it is not made here. `TearDown` removes
    // the parent and with it everything inside.
    folder = std::filesystem::path(::mkdtemp(tmpl)) / "store";
    rt.trajectory_store = std::make_shared<TrajectoryStore>(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder.parent_path()); }
  std::vector<std::string> replan_events() {
    std::vector<std::string> out;
    for (const auto& e : rt.event_log->without_lock().events()) {
      auto k = eventlog::kind_name(e.kind);
      // An `action_failed` event without an action id is how `execute` reports a trajectory it
      // could not write. Keeping it in the list makes such a failure break the comparisons below.
      if (k.starts_with("replan") || (k == "action_failed" && !e.action_id))
        out.push_back(std::string(k) + json::to_text(json::Value(e.data)));
    }
    return out;
  }
  json::Value trajectory() {
    auto lines = lines_of(folder);
    // A whole replan loop writes one line, however often the proposal ran.
    EXPECT_EQ(lines.size(), 1u);
    return *json::parse(lines.at(0));
  }
};

// The replacement has its own id, "other". The result carries that id, while the request, the
// events and the trajectory stay under "p".
TEST_F(ReplanTest, AcceptedReplacementRunsAndSucceeds) {
  rt.replan_config.without_lock().max_replans = 1;
  replanner->answers.push_back(proposal_of(R"({"id":"other","actions":[{"id":"fix","type":"tool_call","tool":"good"}]})"));
  auto result = run(execute(rt, failing));
  EXPECT_EQ(result.proposal_id, "other");
  EXPECT_EQ(replan_events(), (std::vector<std::string>{R"(replan_attempted{"attempt":1,"failed_count":1})",
                                                       R"(replan_proposal_received{"attempt":1,"new_action_count":1})"}));
  const ReplanRequest& r = replanner->requests.at(0);
  EXPECT_EQ(r.proposal_id, "p");
  // The fields are the action's id, its error, its tool and its parameters.
  EXPECT_EQ(r.failed_actions, (std::vector<FailedAction>{{"bad", "down", "broken", {{"x", 1}}}}));
  EXPECT_EQ(r.succeeded_action_ids, std::vector<std::string>{"ok"});
  EXPECT_EQ(r.attempt, 1u);
  // The only allowed replan is this one: 1 - 1 = 0.
  EXPECT_EQ(r.remaining_replans, 0u);
  EXPECT_EQ(json::to_text(json::Value(r.state)), "{}");  // the abort rolled "k" back
  EXPECT_EQ(json::to_text(json::Value(r.context)), R"({"goal":"g"})");
  EXPECT_EQ(r.initial_action_count, 2u);
  json::Value t = trajectory();
  EXPECT_EQ(t.find("proposal_id")->as_string(), "p");
  EXPECT_EQ(t.find("source")->as_string(), "planner");
  // The last proposal run had one action; the given one had two, as `initial_action_count` shows.
  EXPECT_EQ(t.find("action_count")->as_u64(), 1u);
  EXPECT_EQ(t.find("outcome")->as_string(), "replan_success");
  EXPECT_EQ(t.find("replan_attempts")->as_u64(), 1u);
}

// The replacement calls an unregistered tool, so the verifier turns it down each time and the
// given proposal runs again until both attempts are gone.
TEST_F(ReplanTest, RejectedReplacementsUseUpTheAttempts) {
  rt.replan_config.without_lock().max_replans = 2;
  replanner->answers.push_back(proposal_of(R"({"id":"x","actions":[{"id":"u","type":"tool_call","tool":"unregistered"}]})"));
  run(execute(rt, failing));
  // One call per run: the first and one after each of the two rejections. The state write does not
  // go through the callback.
  EXPECT_EQ(tool->calls.size(), 3u);  // the given proposal ran three times
  // The text form sorts the keys, so "attempt" comes before "errors" although the loop sets them
  // the other way round.
  EXPECT_EQ(replan_events(),
            (std::vector<std::string>{
                R"(replan_attempted{"attempt":1,"failed_count":1})",
                R"(replan_rejected{"attempt":1,"errors":"tool 'unregistered' is not registered"})",
                R"(replan_attempted{"attempt":2,"failed_count":1})",
                R"(replan_rejected{"attempt":2,"errors":"tool 'unregistered' is not registered"})",
                R"(replan_exhausted{"attempts":2})"}));
  EXPECT_EQ(trajectory().find("outcome")->as_string(), "replan_exhausted");
}

TEST_F(ReplanTest, ReplannerErrorEndsTheRunAsFailed) {
  // Three replans allowed, a delay of 100 ms, and verification on.
  rt.replan_config.without_lock() = ReplanConfig{3, 100, true};
  replanner->answers.push_back(std::unexpected("no idea"));
  auto start = async::Clock::now();
  run(execute(rt, failing));
  // The delay passes before the replanner is asked, so it shows even though the answer is an
  // error.
  EXPECT_GE(async::Clock::now() - start, 100ms);
  EXPECT_EQ(replan_events(), (std::vector<std::string>{
                                 R"(replan_attempted{"attempt":1,"failed_count":1})",
                                 R"(replan_exhausted{"attempt":1,"error":"no idea","reason":"callback_error"})"}));
  json::Value t = trajectory();
  EXPECT_EQ(t.find("outcome")->as_string(), "failed");
  // The failed attempt is not counted, although its events carry number 1. Two replans were left,
  // but an error ends the loop at once.
  EXPECT_EQ(t.find("replan_attempts")->as_u64(), 0u);
}

// The first run has a replanner but default settings, the second has the settings but no
// replanner. Either one missing ends the loop after a single execution, with no replan event.
TEST_F(ReplanTest, NoReplanningWithoutSettingsOrReplanner) {
  run(execute(rt, failing));
  rt.replan_config.without_lock().max_replans = 3;
  rt.replanner.without_lock() = nullptr;
  run(execute(rt, failing));
  EXPECT_TRUE(replan_events().empty());
  EXPECT_TRUE(replanner->requests.empty());
  auto lines = lines_of(folder);
  ASSERT_EQ(lines.size(), 2u);
  // Both lines must hold the same outcome, so their order does not matter.
  for (const auto& l : lines) EXPECT_EQ(json::parse(l)->find("outcome")->as_string(), "failed");
}

// The line is checked twice: parsed, for its full content, and as raw text, for the order of its
// keys, which the parsed form loses.
TEST_F(ReplanTest, TrajectoryLineOfARun) {
  run(execute(rt, failing));
  std::string line = lines_of(folder).at(0);
  // Times and durations vary; everything else is fixed.
  auto t = *json::parse(line);
  t.as_object().erase("timestamp");
  for (auto& e : t["events"].as_array()) {
    // A succeeded action must have a duration. The check comes before the erasing, which would
    // hide a missing one.
    ASSERT_TRUE(e.find("duration_ms") || e.find("kind")->as_string() != "action_succeeded");
    e.as_object().erase("duration_ms");
  }
  t.as_object().erase("duration_ms");
  // `bad` sees `k` as 1 in `state_before`, since the rollback comes only after it fails. A failed
  // action has no `state_after`.
  EXPECT_EQ(json::to_text(t),
            R"({"action_count":2,"events":[)"
            R"({"action_id":"ok","data":{},"kind":"action_succeeded","reward":1.0,"state_after":{"k":1},"state_before":{},"tool":null},)"
            R"({"action_id":"bad","data":{"error":"down"},"kind":"action_failed","reward":0.0,"state_before":{"k":1},"tool":"broken"}],)"
            R"("outcome":"failed","proposal_id":"p","replan_attempts":0,"source":"planner"})");
  // The keys in the order the record writes them.
  EXPECT_TRUE(line.starts_with(R"({"proposal_id":"p","source":"planner","action_count":2,"events":[{"kind":"action_succeeded","action_id":"ok","tool":null,"data":{},"duration_ms":)"));
  EXPECT_NE(line.find(R"(,"outcome":"failed","timestamp":")"), std::string::npos);
}

// Checks the writer alone, without a runtime, on values that a normal run hardly gives.
TEST(Trajectory, WrittenLayout) {
  // The duration is NaN, which JSON cannot express, so it must come out as null.
  TrajectoryRecord r{"p", "s", 0, {}, TrajectoryOutcome::success, {}, std::nan(""), 0};
  // Half a second is written with three digits, as .500.
  r.timestamp = *parse_rfc3339("2026-03-01T00:00:00.5Z");
  // The empty optionals show two treatments: `tool` is written as null, while duration, reward and
  // states are left out.
  records::TraceEvent skipped{"action_skipped", "a", std::nullopt, json::Value::object(), std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt};
  r.events.push_back(skipped);
  EXPECT_EQ(trajectory_line(r),
            R"({"proposal_id":"p","source":"s","action_count":0,"events":[{"kind":"action_skipped","action_id":"a","tool":null,"data":{}}],)"
            R"("outcome":"success","timestamp":"2026-03-01T00:00:00.500Z","duration_ms":null,"replan_attempts":0})");
  EXPECT_EQ(trajectory_file_name(r.timestamp), "trajectories-2026-03-01.jsonl");
  // One millisecond before midnight UTC still belongs to the file of the old day.
  EXPECT_EQ(trajectory_file_name(*parse_rfc3339("2026-02-28T23:59:59.999Z")), "trajectories-2026-02-28.jsonl");
}

// The store's path is an ordinary file, so nothing can be written below it. The action must still
// succeed, and the failure may show only in the event log.
TEST(Trajectory, FailedWriteIsAnEventNotAFailure) {
  char tmpl[] = "/tmp/vek-traj-file-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  Runtime rt;
  rt.trajectory_store = std::make_shared<TrajectoryStore>(tmpl);
  auto p = proposal_of(R"({"id":"p","actions":[{"id":"w","type":"state_write","parameters":{"key":"k","value":1}}]})");
  auto result = run(execute(rt, p));
  EXPECT_EQ(result.results.at(0).status, ir::ActionStatus::succeeded);
  // The trajectory is written after the last execution, so its failure is the last event.
  const auto& e = rt.event_log->without_lock().events().back();
  EXPECT_EQ(eventlog::kind_name(e.kind), "action_failed");
  EXPECT_FALSE(e.action_id);
  EXPECT_EQ(e.proposal_id, "p");
  // The wording depends on the file system step that fails first, so either message will do.
  EXPECT_TRUE(e.data.at("trajectory_persist_error").as_string().find("File exists") != std::string::npos ||
              e.data.at("trajectory_persist_error").as_string().find("Not a directory") != std::string::npos)
      << e.data.at("trajectory_persist_error").as_string();
  ::unlink(tmpl);
}

// Records the name and the size or domain of each learning call, so a test can check both the
// order and what was passed.
struct LearningMemory : MemoryEngine {
  std::vector<std::string> calls;
  std::vector<std::string> domains;
  std::string build_context(const std::string&) override { return ""; }
  boost::asio::awaitable<records::ConsolidationReport> consolidate() override { co_return records::ConsolidationReport{}; }
  boost::asio::awaitable<std::vector<records::DistilledSkill>> distill_skills(std::vector<records::TraceEvent> events) override {
    calls.push_back("distill " + std::to_string(events.size()));
    // Three skills come back whatever the events are, so the count of 3 further on can come only
    // from here.
    std::vector<records::DistilledSkill> out(3);
    out[0].name = "a", out[1].name = "b", out[2].name = "c";
    co_return out;
  }
  void ingest_distilled_skills(const std::vector<records::DistilledSkill>& s) override {
    calls.push_back("ingest " + std::to_string(s.size()));
  }
  double evolution_threshold() const override { return 0.6; }
  // The threshold is ignored; the test sets the domains directly.
  std::vector<std::string> domains_needing_evolution(double t) override { return domains; }
  boost::asio::awaitable<std::vector<records::DistilledSkill>> evolve_skills(std::vector<records::TraceEvent> failures,
                                                                             std::string domain) override {
    // `at(0)` throws on an empty list, so an evolution without failures would not pass unnoticed.
    calls.push_back("evolve " + domain + " " + failures.at(0).kind);
    // Only "web" yields a skill. "files" covers a domain that is evolved without result.
    co_return std::vector<records::DistilledSkill>(domain == "web" ? 1 : 0);
  }
};

TEST(SkillLearning, DistillsAndEvolvesAfterTheProposal) {
  Runtime rt;
  auto memory = std::make_shared<LearningMemory>();
  memory->domains = {"web", "files"};
  rt.memory = std::make_shared<MemorySlot>(memory);
  // The second action names a tool that is not registered, so it is rejected and gives the
  // evolution step its failure.
  auto p = proposal_of(R"({"id":"p","actions":[{"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
    {"id":"t","type":"tool_call","tool":"missing"}]})");
  run(execute_proposal(rt, p));
  EXPECT_TRUE(memory->calls.empty());  // learning off
  rt.learning_enabled = true;
  run(execute_proposal(rt, p));
  // Both actions leave one event each for distilling. A rejection counts as a failure here, and
  // each domain gets the failures in turn, after the distilled skills are stored.
  EXPECT_EQ(memory->calls, (std::vector<std::string>{"distill 2", "ingest 3", "evolve web action_rejected",
                                                     "evolve files action_rejected"}));
  std::vector<std::string> tail;
  for (const auto& e : rt.event_log->without_lock().events())
    if (e.kind == eventlog::EventKind::skill_distilled || e.kind == eventlog::EventKind::evolution_triggered)
      tail.push_back(json::to_text(json::Value(e.data)));
  // "files" brought no new skills, so it leaves no event.
  EXPECT_EQ(tail, (std::vector<std::string>{R"({"skill_names":["a","b","c"],"skills_count":3})",
                                            R"({"domain":"web","new_skills":1})"}));
}

}  // namespace
}  // namespace vek::engine
