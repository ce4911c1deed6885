// Running tasks: one run hands the task's prompt to the agent runner and records a
// TaskExecution; a loop repeats runs as the trigger says (once; every interval; on each change
// of a watched file, polled every 2 seconds) until its maximum, the task's `enabled` flag or the
// cancel signal stops it. Loops end too when their coroutine is cancelled (an interrupt). An
// executor serves one caller's runs, one after another; the task is changed in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/task.hpp"
#include "vek-base/async/channel.hpp"
#include "vek-base/error.hpp"
#include "vek-multi/agent_run.hpp"
#include "vek-scheduler/dream.hpp"

namespace vek::scheduler {

// The cancel signal of a loop: each value sent is a change; true stops the loop, false makes it
// go round at once. Once every sender is gone the signal can no longer change.
using CancelSender = async::Sender<bool>;
using CancelReceiver = async::Receiver<bool>;
std::pair<CancelSender, CancelReceiver> make_cancel_signal();

class TaskExecutor {
 public:
  // `consolidator`, when given, serves runs of the dream task in place of the agent runner.
  explicit TaskExecutor(std::shared_ptr<multi::AgentRunner> runner, std::shared_ptr<Consolidator> consolidator = nullptr)
      : runner_(std::move(runner)), consolidator_(std::move(consolidator)), parts_(multi::SharedParts::make()) {}

  const std::shared_ptr<multi::AgentRunner>& runner() const { return runner_; }
  const std::shared_ptr<Consolidator>& consolidator() const { return consolidator_; }
  const multi::SharedParts& parts() const { return parts_; }

 private:
  std::shared_ptr<multi::AgentRunner> runner_;
  std::shared_ptr<Consolidator> consolidator_;
  multi::SharedParts parts_;
};

// One run. Never fails: a failed agent run is a failed execution.
boost::asio::awaitable<records::TaskExecution> run_task(TaskExecutor& executor, records::Task& task);

// The runs of one loop, in run order. Fails before any run when an interval or cron schedule
// gives no valid interval (negative, not a number, infinite or 2^64 seconds and more).
boost::asio::awaitable<Result<std::vector<records::TaskExecution>>> run_task_loop(TaskExecutor& executor,
                                                                                   records::Task& task,
                                                                                   std::optional<uint32_t> max_runs,
                                                                                   CancelReceiver& cancel);

// Seconds of a schedule text: "1h", "30m", "45s", "90"; falls back to 3600 or 60 as documented.
double parse_interval_secs(std::string_view schedule);

// SipHash-1-3 (zero key) of the file's length as 8 little-endian bytes and its content, read in
// chunks; nothing for a path that is not a readable regular file (FIFOs and devices included,
// which are never waited on).
std::optional<uint64_t> file_fingerprint(const std::filesystem::path& path);

}  // namespace vek::scheduler
