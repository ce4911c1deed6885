// One action of a proposal taken from its checks to its result, as a sequence of named steps.
// Each step either needs one of the runtime's locks (and is handed the guard), or waits (the
// dispatch of a tool call, an attempt under a time limit, the back-off between attempts), or
// neither. Two drivers walk the same steps: `run_inline` runs them on the caller's stack for as
// long as every lock is free and nothing must wait, so an action that finishes without
// suspending needs no coroutine at all; `run_waiting` runs the rest as a coroutine, each stretch
// that needs no waiting the way `run_inline` does, so a free lock costs it no suspension either.
//
// A task is used by one coroutine at a time and must not move once `run_waiting` has started.
// `run_waiting` waits for at most one of the runtime's locks at a time, holding no other, and
// holds none while a tool runs, an attempt waits for its deadline or a back-off passes.
// `run_inline` only ever tries locks, so it may run while its caller holds the checks'
// registries and the event log (`InlineHolds`) for many actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vek-base/async/deadline.hpp"
#include "vek-engine/detail/dispatch.hpp"
#include "vek-engine/executor.hpp"
#include "vek-engine/runtime.hpp"
#include "vek-eventlog/event_log.hpp"
#include "vek-ir/action.hpp"
#include "vek-ir/state_store.hpp"

namespace vek::engine {

// Holds of the runtime's locks that the steps run inline take, for a caller that runs many
// actions inline one after another: each lock is tried at its first use and then kept, so it is
// taken once for many actions rather than once or twice for each. The registries an action's
// checks read (capabilities, tools, policies) are held for reading as long as the holds last;
// every action still sees them as they are when it runs, since nothing changes them meanwhile.
// The event log is held alone, so it is given back after `kLogUses` uses (two per action), and
// whenever an action of the level goes on waiting: another holder then waits no longer than a
// little over a hundred actions' logging, and a waiting action that ends at once finds the log
// free. Must be dropped before its holder suspends.
class InlineHolds {
 public:
  explicit InlineHolds(Runtime& rt) : rt_(rt) {}
  // Null while the lock is not free.
  const std::optional<Capabilities>* capabilities() { return held(capabilities_, rt_.capabilities); }
  const ir::ToolMap* tools() { return held(tools_, *rt_.tools); }
  const ir::PolicyRegistry* policies() { return held(policies_, *rt_.policies); }
  eventlog::EventLog* event_log() {
    // Given back before it is tried again, so whoever queued for it meanwhile comes first.
    if (log_ && ++log_uses_ == kLogUses) release_event_log();
    if (!log_) log_ = rt_.event_log->try_lock();
    return log_ ? &**log_ : nullptr;
  }
  // Gives the event log back now; the next use tries it again.
  void release_event_log() {
    log_.reset();
    log_uses_ = 0;
  }

 private:
  static constexpr uint32_t kLogUses = 256;
  template <class T>
  static const T* held(std::optional<async::Guard<const T>>& hold, async::RwGuarded<T>& lock) {
    if (!hold) hold = lock.try_read();
    return hold ? &**hold : nullptr;
  }
  Runtime& rt_;
  std::optional<async::Guard<const std::optional<Capabilities>>> capabilities_;
  std::optional<async::Guard<const ir::ToolMap>> tools_;
  std::optional<async::Guard<const ir::PolicyRegistry>> policies_;
  std::optional<async::Guard<eventlog::EventLog>> log_;
  uint32_t log_uses_ = 0;  // since the log was last taken
};

class ActionTask {
 public:
  // `proposal_id` goes into every event. With `parent` the action runs inside a child span of
  // it; with `writes` its state writes are noted there for a rollback. All three must outlive
  // the task.
  // Its moments are read off `clock`, which must outlive it too, and its result is built in
  // `result`.
  ActionTask(Runtime& rt, const ir::Action& action, const std::optional<std::string>& proposal_id,
             std::optional<eventlog::SpanRef> parent, ir::WriteLog* writes, const ClockAnchor& clock,
             ir::ActionResult& result);

  // Takes `end`, the moment the action before it on this stack ended, for the moment of its
  // first hold of the event log when that hold comes before anything waits: the two are the
  // same moment but for a little bookkeeping, and the clock costs a large part of a state
  // write. Dropped as soon as the task must wait.
  void start_at(const ClockAnchor::Moment& end) {
    moment_ = end;
    moment_taken_ = true;
    moment_read_ = false;
  }
  // The moment of the finished action's last hold, when this task read it off the clock: one
  // it was handed is not handed on, so a run of actions that never read the clock (refused
  // ones) does not stand still in time.
  std::optional<ClockAnchor::Moment> end_moment() const {
    return moment_read_ ? std::optional<ClockAnchor::Moment>(moment_) : std::nullopt;
  }
  // Runs steps while no lock is taken and nothing must wait; true once the action has finished.
  bool run_inline(InlineHolds& holds);
  bool run_inline() {
    InlineHolds holds(rt_);
    return run_inline(holds);
  }
  // Runs the remaining steps to the end, waiting where a step must.
  boost::asio::awaitable<void> run_waiting();
  // The finished action's retries; its result is in the place the task was given.
  uint32_t retries() const { return retries_; }

 private:
  enum class Step {
    check_capabilities,  // REQUIRES: capabilities read lock
    validate,            // REQUIRES: tool registry read lock
    check_policies,      // REQUIRES: policy registry read lock
    find_remembered,     // REQUIRES: idempotent results lock
    serve_remembered,    // REQUIRES: event log lock
    refuse,              // REQUIRES: event log lock
    back_off,            // waits
    begin_attempt,       // REQUIRES: event log lock
    dispatch,            // waits for a tool call or under a time limit
    record_attempt,      // REQUIRES: event log lock
    remember,            // REQUIRES: idempotent results lock
    end_span,            // REQUIRES: event log lock
    done,
  };

  bool run_inline_steps(InlineHolds& holds);
  // The checks: each ends in a refusal or hands on to the next.
  void check_capabilities(const std::optional<Capabilities>& caps);
  void validate(const ir::ToolMap& tools);
  void check_policies(const ir::PolicyRegistry& policies);
  // A remembered result of the same idempotent action, taken as this one's for `serve_remembered`.
  void find_remembered(IdempotentResults& remembered);
  void remember(IdempotentResults& remembered);
  // The steps that only write to the event log.
  void log_step(eventlog::EventLog& log);
  void serve_remembered(eventlog::EventLog& log);
  void refuse(eventlog::EventLog& log);
  void begin_attempt(eventlog::EventLog& log);
  void record_attempt(eventlog::EventLog& log);
  // The attempt itself: without waiting where the action allows it (false when it does not),
  // else as a coroutine (the dispatch's own, or one under the action's time limit).
  bool dispatch_inline();
  boost::asio::awaitable<ActionOutcome> attempt();
  boost::asio::awaitable<ActionOutcome> timed_attempt();
  // After the dispatch: on success the expected effects and the changes the attempt made.
  void finish_dispatch(ActionOutcome outcome);
  // The result once every attempt failed.
  void finish_failed();
  // Opens the action's span in the first hold of the event log, when it has a parent.
  void open_span(eventlog::EventLog& log);
  void close_span(eventlog::EventLog& log, ir::ActionStatus status);

  Runtime& rt_;
  const ir::Action& action_;
  const std::optional<std::string>& proposal_id_;
  std::optional<eventlog::SpanRef> parent_;
  ir::WriteLog* writes_;
  const ClockAnchor& clock_;
  Step step_ = Step::check_capabilities;

  std::optional<eventlog::ActionRef> noted_;  // in the event log, from its first hold on
  std::optional<eventlog::SpanRef> span_;
  // The clock is read once per hold of the event log, and once when an attempt ends; the hold
  // that follows an attempt on the caller's stack takes that moment for its own.
  ClockAnchor::Moment moment_{};
  // A moment taken but not read is the one start_at handed in.
  bool moment_taken_ = false;  // `moment_` is not yet logged: the attempt's end, or a handed one
  bool moment_read_ = false;   // `moment_` was read off the clock by this task
  Timestamp now_{};            // the moment of the hold at hand
  eventlog::EventKind refusal_kind_ = eventlog::EventKind::action_rejected;
  std::string refusal_;
  std::string dedup_key_;
  uint64_t attempt_ = 1;
  uint64_t attempts_ = 1;
  ClockAnchor::Steady::time_point started_{};
  size_t history_mark_ = 0;
  double duration_ms_ = 0;
  std::optional<ActionOutcome> outcome_;
  json::Object changes_;
  std::string last_error_;
  ir::ActionResult& result_;  // built where its caller keeps it, so it never moves
  uint32_t retries_ = 0;
};

}  // namespace vek::engine
