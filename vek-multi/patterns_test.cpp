// The pattern pieces that Python cannot reach: excerpts, approval, vote keys, and agent tasks
// that end abnormally or end the whole call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <boost/system/system_error.hpp>

#include "vek-base/async/runtime.hpp"
#include "vek-base/async/timer.hpp"
#include "vek-multi/agent_run.hpp"
#include "vek-multi/patterns/detail/map_reduce.hpp"
#include "vek-multi/patterns/detail/supervisor.hpp"
#include "vek-multi/patterns/detail/swarm.hpp"
#include "vek-multi/patterns/detail/vote.hpp"

namespace vek::multi {
namespace {

// Throws for agents named "panics", answers the others with their name.
class PanickyRunner final : public AgentRunner {
 public:
  boost::asio::awaitable<AgentResult> run(const records::AgentSpec& spec, std::string, std::shared_ptr<engine::Runtime>,
                                          std::shared_ptr<TaskContext>) override {
    // Being inside a coroutine, the throw surfaces when the run is awaited, not when run is
    // called.
    if (spec.name.starts_with("panics")) throw Panic("runner fault");
    records::AgentOutput out;
    out.name = spec.name;
    out.answer = spec.name;
    co_return out;
  }
};

records::AgentSpec spec(std::string name) {
  records::AgentSpec s;
  s.name = std::move(name);
  return s;
}

TEST(Excerpts, CutAtCharacterBoundaries) {
  std::string answer = std::string(298, 'a') + "\xe2\x82\xac";  // 301 bytes, a 3-byte character at 299-301
  // A cut at byte 300 would fall inside the last character, which fills bytes 299 to 301, so the
  // excerpt drops it whole and ends at 298.
  EXPECT_EQ(answer_excerpt(answer, 300).size(), 298u);
  EXPECT_EQ(answer_excerpt(std::string(300, 'b'), 300).size(), 300u);
  EXPECT_EQ(answer_excerpt("", 300), "");
}

TEST(Approval, BeginsWithApprovedOnly) {
  // Each case is a reply, whether it approves, and its summary. The summary is compared for
  // approving replies only, so the empty strings on the others are placeholders. "APPROVED!x"
  // approves but has no separator after the word, so the whole reply is its summary.
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"APPROVED", true, "APPROVED"},
      {"approved: fine ", true, "fine"},
      {"Approved.\n\nsum", true, "sum"},
      {"APPROVED!x", true, "APPROVED!x"},
      {"\u3000 APPROVED ok", true, "ok"},
      {"not approved: fix", false, ""},
      {"disapproved", false, ""},
      {"APPROVE", false, ""},
      {"", false, ""},
  };
  for (auto [reply, approves, summary] : cases) {
    EXPECT_EQ(reply_approves(reply), approves) << reply;
    if (approves) EXPECT_EQ(approval_summary(reply), summary) << reply;
  }
}

TEST(VoteKeys, TrimAndFullLowerCase) {
  EXPECT_EQ(vote_key("\u2003 Paris\n"), "paris");
  // A capital sigma at the end of a word lower-cases to its final form, which a mapping of single
  // characters without context would miss.
  EXPECT_EQ(vote_key("ΟΔΟΣ"), "οδος");
  // Only the ends are trimmed; inner white space still tells two votes apart.
  EXPECT_NE(vote_key("a  b"), vote_key("a b"));
}

TEST(AgentTasks, AbnormalEndsBecomeJoinErrors) {
  auto runner = std::make_shared<PanickyRunner>();
  SharedParts parts = SharedParts::make();
  // A good run beside a throwing one shows that the exception stays with its own agent and the
  // swarm still returns both outputs.
  Swarm swarm{{spec("ok"), spec("panics")}, std::nullopt, records::SwarmMode::parallel};
  auto result = async::block_on(swarm_future(swarm, "t", runner, parts));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->outputs.size(), 2u);
  EXPECT_EQ(result->outputs[0].answer, "ok");
  EXPECT_EQ(result->outputs[1].name, "panics");
  EXPECT_EQ(result->outputs[1].error, "join error: runner fault");
  // Only successful answers reach the shared state, so the agent that threw leaves no key behind.
  EXPECT_EQ(parts.state->get("agent.ok.answer"), json::Value("ok"));
  EXPECT_FALSE(parts.state->exists("agent.panics.answer"));

  // Each mapper copy's name is built from "panics", so both throw, while the reducer "r" answers
  // normally.
  MapReduce config{spec("panics"), spec("r")};
  auto reduced = async::block_on(map_reduce_fan_out(config, "t", {"a", "b"}, runner, parts));
  ASSERT_EQ(reduced.map_outputs.size(), 2u);
  // An abnormal end in map-reduce is reported under the fixed name, unlike in the swarm above,
  // where the agent's own name is kept.
  EXPECT_EQ(reduced.map_outputs[1].name, "unknown");
  EXPECT_EQ(reduced.map_outputs[1].error, "join error: runner fault");
  // The reducer runs even when no mapper has succeeded, and this runner answers with the spec's
  // name.
  EXPECT_EQ(reduced.reduced_answer, "r");
}

// Not a std::exception, as a Python KeyboardInterrupt crossing from a callback is not.
struct EndsTheCall {};

// "stops" throws EndsTheCall; "slow" waits a minute unless cancelled, and says so.
class StoppingRunner final : public AgentRunner {
 public:
  std::atomic<bool> slow_cancelled{false};
  boost::asio::awaitable<AgentResult> run(const records::AgentSpec& spec, std::string, std::shared_ptr<engine::Runtime>,
                                          std::shared_ptr<TaskContext>) override {
    if (spec.name == "stops") throw EndsTheCall{};
    try {
      // Cancellation of the run reaches this wait as a system_error. The handler notes it and
      // rethrows, so the run still ends as cancelled.
      co_await async::sleep_for(std::chrono::minutes(1));
    } catch (const boost::system::system_error&) {
      slow_cancelled = true;
      throw;
    }
    co_return records::AgentOutput{};
  }
};

TEST(AgentTasks, WhatIsNotAStdExceptionCancelsTheOthersAndEndsTheCall) {
  auto runner = std::make_shared<StoppingRunner>();
  SharedParts parts = SharedParts::make();
  // Slow runs stand on both sides of the stopping one in the list.
  Swarm swarm{{spec("slow"), spec("stops"), spec("slow")}, std::nullopt, records::SwarmMode::parallel};
  // The exception passes through the join with its type intact instead of becoming a failed
  // output, as a Panic does.
  EXPECT_THROW(async::block_on(swarm_future(swarm, "t", runner, parts)), EndsTheCall);
  // True once at least one slow run was interrupted in its wait; without cancellation the sleep
  // would end normally and leave the flag false.
  EXPECT_TRUE(runner->slow_cancelled);
}

}  // namespace
}  // namespace vek::multi
