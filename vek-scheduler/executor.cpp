// Task runs, run loops by trigger, schedule texts and watched-file fingerprints.
#include "vek-scheduler/detail/executor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vek-base/ascii.hpp"
#include "vek-base/async/runtime.hpp"
#include "vek-base/async/timer.hpp"
#include "vek-base/hash.hpp"
#include "vek-base/id.hpp"
#include "vek-base/log.hpp"
#include "vek-base/text.hpp"
#include "vek-multi/task_context.hpp"

namespace vek::scheduler {

namespace asio = boost::asio;
using asio::awaitable;
using records::Task;
using records::TaskExecution;
using records::TaskStatus;
using records::TaskTrigger;

namespace {

// Runs a task and repeats it as its trigger says. run_task_loop picks the path: a single run,
// run_interval with a wait made from the schedule text, or run_file_watch, which compares
// fingerprints between polls. Each path goes through run_task, which updates the task and returns
// the record. Both loops wait in wait_or_signal, so the cancel signal is looked at between runs
// and does not cut a run short.
constexpr std::string_view kTarget = "vek_scheduler::executor";
constexpr std::string_view kDreamTarget = "vek_scheduler::dream";
constexpr auto kPollPeriod = std::chrono::seconds(2);
constexpr size_t kChunk = 64 * 1024;

records::AgentSpec spec_of(const Task& task) {
  return records::AgentSpec{task.name, task.system_prompt, {}, task.max_turns, task.agent_metadata, false};
}

// The outcome of one run before it is stamped: an answer and its error, or the failure text.
struct RunOutcome {
  bool completed = false;
  std::string answer;
  // Must be set when `completed` is false, since run_task dereferences it for the log. A completed
  // run may carry an error as well.
  std::optional<std::string> error;
};

awaitable<RunOutcome> ask_agent(TaskExecutor& executor, const Task& task) {
  auto result = co_await executor.runner()->run(spec_of(task), task.prompt, executor.parts().agent_runtime(),
                                                multi::TaskContext::make());
  // An agent that returned an output counts as completed, even if that output has its own error;
  // only a missing output is a failure.
  if (result) co_return RunOutcome{true, std::move(result->answer), std::move(result->error)};
  co_return RunOutcome{false, {}, result.error().text()};
}

awaitable<RunOutcome> consolidate(Consolidator& consolidator) {
  auto report = co_await consolidator.consolidate();
  if (report) {
    log::info(kDreamTarget, "memory consolidated");
    co_return RunOutcome{true, std::move(*report), std::nullopt};
  }
  co_return RunOutcome{false, {}, std::move(report.error())};
}

std::string ms_text(double ms) { return fmt::format("{}", ms); }

// What happened while a loop waited: the time passed, or the signal changed to true or false.
enum class Wake { elapsed, cancelled, nudged };

// Waits `period` or for the signal's next change, whichever comes first. A signal whose senders
// are all gone can no longer change, and the period is then waited out.
awaitable<Wake> wait_or_signal(CancelReceiver& cancel, async::Clock::duration period, bool& signal_open) {
  // The flag belongs to the calling loop, so once the senders were found gone, its later waits are
  // plain sleeps.
  if (!signal_open) {
    co_await async::sleep_for(period);
    co_return Wake::elapsed;
  }
  auto ex = co_await asio::this_coro::executor;
  // An absolute deadline lets the wait go on after the signal closes without starting over: closed
  // 4 seconds into a 10 second period, 6 remain. The sum saturates because interval_of may return
  // the longest duration.
  auto deadline = async::saturating_add(async::Clock::now(), period);
  // wait_for_one cancels the slower operation, and the group completes only when both have ended,
  // so no receive is left using `cancel` after this returns.
  auto [order, recv_error, received, sleep_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, cancel.recv(), asio::deferred), asio::co_spawn(ex, async::sleep_until(deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)sleep_error;
  // A value that arrived is never dropped, even when the timer finished too.
  if (!recv_error) {
    // An empty value means that the senders are gone, which is not a cancellation.
    if (!received) {
      signal_open = false;
      co_await async::sleep_until(deadline);
      co_return Wake::elapsed;
    }
    co_return *received ? Wake::cancelled : Wake::nudged;
  }
  // A receive that ended with an exception counts as time passed.
  co_return Wake::elapsed;
}

// A seconds value as a wait, or nothing when it is not one.
std::optional<async::Clock::duration> interval_of(double secs) {
  // NaN needs the isfinite test, as both comparisons are false for it. Zero is accepted and means
  // no pause between runs.
  if (!std::isfinite(secs) || secs < 0 || secs >= 18446744073709551616.0) return std::nullopt;
  // Beyond what the clock holds the wait saturates instead of overflowing.
  constexpr double kMaxSecs = static_cast<double>(async::Clock::duration::max().count()) / 1e9;
  // Has to come before the conversion below, where the nanoseconds would no longer fit in int64_t.
  if (secs >= kMaxSecs) return async::Clock::duration::max();
  // Rounded to the nearest nanosecond: 0.05 becomes 50000000.
  return std::chrono::duration_cast<async::Clock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(std::llround(secs * 1e9))));
}

// The decimal floating-point syntax: sign, digits with an optional point, exponent; or inf,
// infinity, nan. Nothing else (no blanks, no hexadecimal).
std::optional<double> read_number(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  // The sign is taken off here because from_chars takes no leading '+'; it is put back on return.
  // A second sign fails later for want of digits.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double value = 0;
  // Only lower case is matched; parse_interval_secs lowers its text first. These values are
  // numbers here and are refused later by interval_of.
  if (body == "inf" || body == "infinity") {
    value = HUGE_VAL;
  } else if (body == "nan") {
    value = NAN;
  } else {
    size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
    }
    // ".5" and "5." pass, a lone "." does not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    // The whole text must be used up: "0x10" stops at the 'x' and is refused.
    if (i != body.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // Too large reads as infinity, too small as zero.
      size_t e = body.find_first_of("eE");
      // from_chars leaves `value` unchanged when out of range, so it is set here: "1e999" gives
      // infinity, "1e-999" zero. Reading e + 1 stays in bounds because an exponent without digits
      // was refused above.
      value = e != std::string_view::npos && body[e + 1] == '-' ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// The first run starts at once and each wait begins when a run has ended, so a 60 second interval
// with 5 second runs starts them 65 seconds apart.
awaitable<std::vector<TaskExecution>> run_interval(TaskExecutor& executor, Task& task, async::Clock::duration interval,
                                                   std::optional<uint32_t> max_runs, CancelReceiver& cancel) {
  std::vector<TaskExecution> runs;
  task.status = TaskStatus::scheduled;
  bool signal_open = true;
  uint32_t count = 0;
  while (task.enabled) {
    // Matters for a maximum of 0, which gives no run at all.
    if (max_runs && count >= *max_runs) break;
    runs.push_back(co_await run_task(executor, task));
    ++count;
    // Checked again before the wait; otherwise the loop would sit through one more interval after
    // its last run.
    if (max_runs && count >= *max_runs) break;
    Wake wake = co_await wait_or_signal(cancel, interval, signal_open);
    if (wake == Wake::cancelled) {
      log::write(log::Level::info, kTarget, {{"task_id", task.id}}, "task cancelled");
      break;
    }
  }
  // run_task left the last run's own status here. An enabled task goes back to scheduled even
  // after a cancel or the maximum.
  task.status = task.enabled ? TaskStatus::scheduled : TaskStatus::completed;
  co_return runs;
}

// Reading a file blocks, so it is done away from the coroutine's thread, with a copy of the path
// owned by the closure.
awaitable<std::optional<uint64_t>> fingerprint_off_thread(std::filesystem::path path) {
  co_return co_await async::spawn_blocking([path = std::move(path)] { return file_fingerprint(path); });
}

awaitable<std::vector<TaskExecution>> run_file_watch(TaskExecutor& executor, Task& task, std::optional<uint32_t> max_runs,
                                                     CancelReceiver& cancel) {
  std::vector<TaskExecution> runs;
  // The state before the first wait is the baseline, so a file that already exists causes no run.
  // A missing file has an empty fingerprint, so its creation and its removal both count as
  // changes.
  auto last = co_await fingerprint_off_thread(task.watch_path);
  task.status = TaskStatus::scheduled;
  bool signal_open = true;
  uint32_t count = 0;
  if (task.enabled) {
    for (;;) {
      if (max_runs && count >= *max_runs) break;
      // A nudge only brings the next look forward; the task still runs only if the fingerprint
      // differs.
      Wake wake = co_await wait_or_signal(cancel, kPollPeriod, signal_open);
      if (wake == Wake::cancelled) {
        log::write(log::Level::info, kTarget, {{"task_id", task.id}}, "file watch cancelled");
        break;
      }
      auto seen = co_await fingerprint_off_thread(task.watch_path);
      if (seen != last) {
        // Holds the state seen before the run, so a change made during the run, even by the task
        // itself, is found at the next look and causes another run.
        last = seen;
        runs.push_back(co_await run_task(executor, task));
        ++count;
      }
      if (!task.enabled) break;
    }
  }
  // Set for every way out, unlike run_interval, which returns an enabled task to scheduled.
  task.status = TaskStatus::completed;
  co_return runs;
}

}  // namespace

std::pair<CancelSender, CancelReceiver> make_cancel_signal() { return async::make_channel<bool>(16); }

awaitable<TaskExecution> run_task(TaskExecutor& executor, Task& task) {
  TaskExecution run;
  run.execution_id = task_id();
  run.started_at = now();
  task.status = TaskStatus::running;
  // Both are needed: without a consolidator the dream task is an ordinary prompt for the agent.
  const bool dream = executor.consolidator() && is_dream_task(task);
  // A steady clock, so that setting the system time during a run does not distort the duration.
  auto start = std::chrono::steady_clock::now();
  RunOutcome outcome = dream ? co_await consolidate(*executor.consolidator()) : co_await ask_agent(executor, task);
  double ms = multi::elapsed_ms(start);
  if (outcome.completed) {
    log::write(log::Level::info, kTarget, {{"task_id", task.id}, {"task_name", task.name}, {"duration_ms", ms_text(ms)}},
               "task completed");
  } else {
    log::write(log::Level::warn, kTarget, {{"task_id", task.id}, {"task_name", task.name}, {"error", *outcome.error}},
               "task failed");
  }
  run.finished_at = now();
  run.status = outcome.completed ? TaskStatus::completed : TaskStatus::failed;
  // Moved out only now, because the log call above still reads the error.
  run.answer = std::move(outcome.answer);
  run.error = std::move(outcome.error);
  run.duration_ms = ms;
  task.last_run_at = run.started_at;
  ++task.run_count;
  task.status = run.status;
  // The task keeps a copy of each record, so its history grows by one per run, failed ones
  // included.
  task.executions.push_back(run);
  co_return run;
}

awaitable<Result<std::vector<TaskExecution>>> run_task_loop(TaskExecutor& executor, Task& task,
                                                            std::optional<uint32_t> max_runs, CancelReceiver& cancel) {
  switch (task.trigger) {
    case TaskTrigger::once:
    case TaskTrigger::manual:
      // One run whatever `max_runs`, `enabled` or the signal say.
      co_return std::vector<TaskExecution>{co_await run_task(executor, task)};
    case TaskTrigger::interval:
    case TaskTrigger::cron: {
      double secs = parse_interval_secs(task.schedule);
      auto interval = interval_of(secs);
      // Refused before the task is touched, so its status stays as it was.
      if (!interval) {
        co_return std::unexpected(Error(
            fmt::format("invalid task schedule '{}': {} seconds is not a valid interval", task.schedule, secs),
            ErrorKind::value));
      }
      co_return co_await run_interval(executor, task, *interval, max_runs, cancel);
    }
    case TaskTrigger::file_watch:
      co_return co_await run_file_watch(executor, task, max_runs, cancel);
  }
  throw Panic("unknown task trigger");
}

double parse_interval_secs(std::string_view schedule) {
  const std::string text = ascii::lower(trim_white_space(schedule));
  // Also guards the size() - 1 and back() below, which need at least one character.
  if (text.empty()) return 60;
  std::string_view rest(text.data(), text.size() - 1);
  switch (text.back()) {
    case 'h':
      // Only the last character is the unit; the rest must be a number by itself. "1.5h" gives
      // 5400, while "h" and "abch" fall back to 3600.
      if (auto n = read_number(rest)) return *n * 3600;
      return 3600;
    case 'm':
      if (auto n = read_number(rest)) return *n * 60;
      return 3600;
    case 's':
      // "10ms" lands here with "10m" left over, which is no number, and gives 60.
      if (auto n = read_number(rest)) return *n;
      return 60;
    default:
      if (auto n = read_number(text)) return *n;
      return 60;
  }
}

std::optional<uint64_t> file_fingerprint(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  // Only a regular file is opened at all (a device is never touched), and without blocking, so
  // one swapped for a FIFO after this look never holds the poll up either.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asked again of the opened file, since the path may have come to name another one after the
  // first look.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The length goes first, so the content is read again when it changed meanwhile; a file
  // that keeps changing gives the hash of the last reading, which differs all the same.
  std::optional<uint64_t> fingerprint;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A repeat starts from the first byte with a fresh length.
    if (attempt > 0 && (::lseek(fd, 0, SEEK_SET) != 0 || ::fstat(fd, &st) != 0)) return std::nullopt;
    uint64_t length = static_cast<uint64_t>(st.st_size);
    char prefix[8];
    // Lowest byte first whatever the host's byte order: 200000 is 0x30D40 and gives 40 0D 03 and
    // five zero bytes.
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    SipHash13 hash;
    hash.update(std::string_view(prefix, 8));
    std::string chunk(kChunk, '\0');
    uint64_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      hash.update(std::string_view(chunk.data(), static_cast<size_t>(n)));
      total += static_cast<uint64_t>(n);
    }
    fingerprint = hash.finish();
    // Fewer or more bytes than the length announced mean that the file changed size during the
    // reading.
    if (total == length) break;
  }
  return fingerprint;
}

}  // namespace vek::scheduler
