// Task runs and loops over a fake agent runner: schedule texts, fingerprints, the cancel signal
// and the dream task served by a consolidator.
#include "vek-scheduler/detail/executor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "vek-base/async/runtime.hpp"
#include "vek-base/async/timer.hpp"
#include "vek-base/hash.hpp"
#include "vek-engine/engines.hpp"
#include "vek-scheduler/dream.hpp"
#include "vek-scheduler/task.hpp"

namespace vek::scheduler {
namespace {

namespace fs = std::filesystem;
using records::TaskStatus;
using records::TaskTrigger;

// Answers every run with "ok", or fails when told to; counts its runs.
class CountingRunner final : public multi::AgentRunner {
 public:
  // Tests switch this between runs through the pointer they share with the executor.
  bool fail = false;
  int runs = 0;
  boost::asio::awaitable<multi::AgentResult> run(const records::AgentSpec& spec, std::string input,
                                                 std::shared_ptr<engine::Runtime>,
                                                 std::shared_ptr<multi::TaskContext>) override {
    ++runs;
    // The task's name travels in the spec and shows up again in the error text that the run test
    // expects.
    if (fail) co_return std::unexpected(multi::AgentFailed{spec.name, "down"});
    records::AgentOutput out;
    out.name = spec.name;
    // Echoes the input, so an answer also proves which prompt reached the runner.
    out.answer = "ok: " + input;
    co_return out;
  }
};

class FakeConsolidator final : public Consolidator {
 public:
  // Copied out on each call, so one object serves several runs and a test can swap in a failure
  // between them.
  std::expected<std::string, std::string> answer = std::string(R"({"total_nodes":0})");
  boost::asio::awaitable<std::expected<std::string, std::string>> consolidate() override { co_return answer; }
};

// A memory engine whose consolidation prunes two facts; nothing else is used.
struct PruningMemory final : engine::MemoryEngine {
  std::string build_context(const std::string&) override { return {}; }
  boost::asio::awaitable<records::ConsolidationReport> consolidate() override {
    records::ConsolidationReport r;
    // The one field set, so finding it in the answer shows that this engine's report came through.
    r.expired_pruned = 2;
    co_return r;
  }
  boost::asio::awaitable<std::vector<records::DistilledSkill>> distill_skills(std::vector<records::TraceEvent>) override {
    co_return std::vector<records::DistilledSkill>{};
  }
  void ingest_distilled_skills(const std::vector<records::DistilledSkill>&) override {}
  double evolution_threshold() const override { return 0.6; }
  std::vector<std::string> domains_needing_evolution(double) override { return {}; }
  boost::asio::awaitable<std::vector<records::DistilledSkill>> evolve_skills(std::vector<records::TraceEvent>,
                                                                             std::string) override {
    co_return std::vector<records::DistilledSkill>{};
  }
};

TEST(ScheduleTexts, IntervalSeconds) {
  // " 2H " is trimmed and lowered before reading, and "1e1s" is 10 seconds. "5 m" leaves "5 " with
  // a blank, which is no number, so it takes the 3600 of its unit. "-5m" is a valid number here;
  // run_task_loop is what refuses negative intervals.
  const std::pair<const char*, double> cases[] = {
      {"1h", 3600}, {"1.5h", 5400}, {"30m", 1800}, {"45s", 45},    {"90", 90},      {"2d", 60},
      {"10ms", 60}, {"5 m", 3600},  {"", 60},      {"h", 3600},    {"m", 3600},     {"s", 60},
      {"0.5s", 0.5}, {" 2H ", 7200}, {".5m", 30},  {"1e1s", 10},   {"-5m", -300},   {"0x10", 60},
      {"+3s", 3},   {"1_000", 60},  {"*/5 * * * *", 60}, {"abch", 3600}};
  // Exact comparison is fine, as each expected value and each factor is exact in binary.
  for (auto [text, want] : cases) EXPECT_EQ(parse_interval_secs(text), want) << text;
  // NaN equals nothing, itself included, so it cannot stand in the table.
  EXPECT_TRUE(std::isnan(parse_interval_secs("nan")));
  EXPECT_TRUE(std::isinf(parse_interval_secs("infinitys")));
}

TEST(Fingerprints, LengthThenContentAndNothingForOtherKinds) {
  // The process id keeps test processes running side by side out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("vek-fp-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "f";
  std::string content(200000, 'q');  // several chunks
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the file is hashed.
  std::ofstream(file, std::ios::binary) << content;
  std::string prefix(8, '\0');
  uint64_t n = content.size();
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  // Hashing everything in one piece must match the chunked reading: 200000 bytes are three chunks
  // of 65536 and a rest of 3392.
  EXPECT_EQ(file_fingerprint(file), siphash13(prefix + content));
  EXPECT_EQ(file_fingerprint(dir), std::nullopt);
  EXPECT_EQ(file_fingerprint(dir / "missing"), std::nullopt);
  EXPECT_EQ(file_fingerprint(""), std::nullopt);
  fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(file_fingerprint(fifo), std::nullopt);  // returns at once: nobody writes to it
  fs::remove_all(dir);
}

TEST(TaskRuns, RecordTheRunOnTheTask) {
  auto runner = std::make_shared<CountingRunner>();
  TaskExecutor executor(runner);
  records::Task task = new_task("n", "p");
  auto run = async::block_on(run_task(executor, task));
  EXPECT_EQ(run.status, TaskStatus::completed);
  EXPECT_EQ(run.answer, "ok: p");
  EXPECT_EQ(task.run_count, 1u);
  // Both come from the one start time stamped by run_task.
  EXPECT_EQ(task.last_run_at, run.started_at);
  EXPECT_EQ(task.status, TaskStatus::completed);
  ASSERT_EQ(task.executions.size(), 1u);
  // The same task runs again, to show that the records add up and the status follows the latest
  // run.
  runner->fail = true;
  run = async::block_on(run_task(executor, task));
  EXPECT_EQ(run.status, TaskStatus::failed);
  EXPECT_EQ(run.error, "agent 'n' failed: down");
  EXPECT_EQ(task.status, TaskStatus::failed);
  // A failed run counts too.
  EXPECT_EQ(task.run_count, 2u);
}

TEST(TaskLoops, StatusAfterLoopsByTrigger) {
  auto runner = std::make_shared<CountingRunner>();
  TaskExecutor executor(runner);
  auto [sender, receiver] = make_cancel_signal();
  // "0" is a valid interval without a pause, so the three runs follow at once.
  records::Task interval = with_trigger(new_task("n", "p"), TaskTrigger::interval, "0");
  auto runs = async::block_on(run_task_loop(executor, interval, 3, receiver));
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->size(), 3u);
  // The maximum ended the loop, but the task is still enabled and so stays scheduled.
  EXPECT_EQ(interval.status, TaskStatus::scheduled);
  // With no maximum and no signal sent, the flag alone must end the next loop, before its first
  // run.
  interval.enabled = false;
  runs = async::block_on(run_task_loop(executor, interval, std::nullopt, receiver));
  EXPECT_TRUE(runs && runs->empty());
  EXPECT_EQ(interval.status, TaskStatus::completed);
  // "-1m" reads as -60 seconds, a number but no valid interval.
  records::Task bad = with_trigger(new_task("n", "p"), TaskTrigger::cron, "-1m");
  auto refused = async::block_on(run_task_loop(executor, bad, 1, receiver));
  ASSERT_FALSE(refused);
  EXPECT_EQ(bad.status, TaskStatus::pending);  // unchanged
  // The three are from the first loop; the disabled and the refused one added none.
  EXPECT_EQ(runner->runs, 3);
}

TEST(TaskLoops, CancelSignalEndsAWait) {
  auto runner = std::make_shared<CountingRunner>();
  TaskExecutor executor(runner);
  auto [sender, receiver] = make_cancel_signal();
  // An hour's interval means that a second run within the test can only come from the signal.
  records::Task task = with_trigger(new_task("n", "p"), TaskTrigger::interval, "1h");
  auto work = [&]() -> boost::asio::awaitable<Result<std::vector<records::TaskExecution>>> {
    // The sender is a parameter and not a capture, because a coroutine lambda's captures live in
    // the lambda object and not in the coroutine's frame.
    auto nudge = [](CancelSender& s) -> boost::asio::awaitable<void> {
      // Gives the first run time to finish, so that the value arrives while the loop waits.
      co_await async::sleep_for(std::chrono::milliseconds(50));
      co_await s.send(false);  // goes round at once: a second run
      co_await async::sleep_for(std::chrono::milliseconds(50));
      co_await s.send(true);
    };
    async::spawn(nudge(sender));
    co_return co_await run_task_loop(executor, task, std::nullopt, receiver);
  };
  auto runs = async::block_on(work());
  ASSERT_TRUE(runs);
  // One run at the start and one after the false; the true then ends the second wait.
  EXPECT_EQ(runs->size(), 2u);
  // A cancel does not disable the task, so it is left scheduled.
  EXPECT_EQ(task.status, TaskStatus::scheduled);

  // With the sender gone the signal cannot change; the loop still waits out its interval.
  auto [gone, silent] = make_cancel_signal();
  { auto drop = std::move(gone); }
  records::Task quick = with_trigger(new_task("n", "p"), TaskTrigger::interval, "0.05s");
  runs = async::block_on(run_task_loop(executor, quick, 2, silent));
  ASSERT_TRUE(runs);
  // The closed signal was taken neither for a cancel, which would give one run, nor for an error.
  EXPECT_EQ(runs->size(), 2u);
}

TEST(DreamRuns, ConsolidatorServesOnlyTheDreamTask) {
  auto runner = std::make_shared<CountingRunner>();
  auto consolidator = std::make_shared<FakeConsolidator>();
  TaskExecutor executor(runner, consolidator);
  records::Task dream = make_dream_task();
  auto run = async::block_on(run_task(executor, dream));
  EXPECT_EQ(run.status, TaskStatus::completed);
  EXPECT_EQ(run.answer, R"({"total_nodes":0})");
  // The agent runner was not asked at all.
  EXPECT_EQ(runner->runs, 0);
  consolidator->answer = std::unexpected(std::string("memory engine busy"));
  run = async::block_on(run_task(executor, dream));
  EXPECT_EQ(run.status, TaskStatus::failed);
  EXPECT_EQ(run.error, "memory engine busy");
  // The right name with another prompt is not the dream task, so the run goes to the agent.
  records::Task other = new_task("vek-dream", "something else");
  run = async::block_on(run_task(executor, other));
  EXPECT_EQ(runner->runs, 1);
  // Without a consolidator the dream task goes to the agent like any other.
  TaskExecutor plain(runner);
  run = async::block_on(run_task(plain, dream));
  // The echoed prompt shows that the dream task's own text was sent as the input.
  EXPECT_EQ(run.answer, "ok: memory.consolidate");
}

TEST(DreamRuns, MemorySlotConsolidator) {
  // The slot starts without an engine, so the first run has to fail with the message checked
  // below.
  auto slot = std::make_shared<engine::MemorySlot>();
  TaskExecutor executor(std::make_shared<CountingRunner>(), memory_consolidator(slot));
  records::Task dream = make_dream_task();
  auto run = async::block_on(run_task(executor, dream));
  EXPECT_EQ(run.status, TaskStatus::failed);
  EXPECT_EQ(run.error, "memory.consolidate requires memgine (attach with with_learning)");
  // Put in after the executor was built: the slot is shared and read on each pass, so the next run
  // finds the engine. No run is under way at this point.
  slot->without_lock() = std::make_shared<PruningMemory>();
  run = async::block_on(run_task(executor, dream));
  EXPECT_EQ(run.status, TaskStatus::completed);
  // Looks for one field only, so the report's other fields do not matter.
  EXPECT_TRUE(run.answer.find(R"("expired_pruned":2)") != std::string::npos) << run.answer;
}

}  // namespace
}  // namespace vek::scheduler
