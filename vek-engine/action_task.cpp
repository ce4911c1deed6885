// The steps of one action and the two drivers that walk them.
#include "vek-engine/detail/action_task.hpp"

#include <chrono>

#include <fmt/format.h>

#include "vek-base/async/asio.hpp"
#include "vek-base/log.hpp"
#include "vek-engine/detail/executor_records.hpp"
#include "vek-engine/executor_messages.hpp"
#include "vek-ir/validation.hpp"

namespace vek::engine {

namespace {

using boost::asio::awaitable;
using eventlog::EventKind;
using ir::ActionStatus;
using namespace std::chrono_literals;

// Takes one action through a state machine: capability, validation and policy checks, a look-up of
// remembered results for idempotent actions, then attempts with back-off until a result is
// written. The step methods do the work and choose the next step_. run_inline walks them until one
// would have to wait, while run_waiting repeats that walk and awaits just the step that stopped
// it, so both drivers share the same logic. Events pass through log_step, which sets the time for
// all that is logged in one hold and can take over the clock reading made when a dispatch
// finished.
constexpr std::string_view kTarget = "vek_engine::executor";

// The capability refusal text of an action, if any. Assertions are never refused here.
std::optional<std::string> capability_refusal(const Capabilities& caps, const ir::Action& action) {
  // A tool call without a tool name, or a state operation without a key, has nothing to look up
  // and is not refused here.
  switch (action.type) {
    case ir::ActionType::tool_call:
      if (action.tool && !caps.tool_allowed(*action.tool)) return msg::tool_not_allowed(*action.tool);
      break;
    case ir::ActionType::state_read:
    case ir::ActionType::state_write:
      if (const std::string* key = action.key_param(); key && !caps.state_key_allowed(*key))
        return msg::state_key_not_allowed(*key);
      break;
    case ir::ActionType::assertion: break;
  }
  return std::nullopt;
}

// Other outcomes, a skipped action among them, leave the span's status unset rather than marking
// it as an error.
eventlog::SpanStatus span_status(ActionStatus s) {
  switch (s) {
    case ActionStatus::succeeded: return eventlog::SpanStatus::ok;
    case ActionStatus::failed:
    case ActionStatus::rejected: return eventlog::SpanStatus::error;
    default: return eventlog::SpanStatus::unset;
  }
}

// "action.{type}", spelled out so no name is formatted per action.
std::string_view span_name(ir::ActionType t) {
  switch (t) {
    case ir::ActionType::tool_call: return "action.tool_call";
    case ir::ActionType::state_write: return "action.state_write";
    case ir::ActionType::state_read: return "action.state_read";
    case ir::ActionType::assertion: return "action.assertion";
  }
  return "action.tool_call";
}

void log_completed(const ir::ActionResult& r) {
  // Tested first so that no strings are built when the level is off.
  if (!log::enabled(log::Level::info)) return;
  log::write(log::Level::info, kTarget,
             {{"status", std::string(ir::display_name(r.status))},
              {"duration_ms", r.duration_ms ? fmt::format("{}", *r.duration_ms) : std::string("none")}},
             "action completed");
}

// State operations answer at once; a tool call waits for its tool.
bool answers_at_once(const ir::Action& action) { return action.type != ir::ActionType::tool_call; }

}  // namespace

ActionTask::ActionTask(Runtime& rt, const ir::Action& action, const std::optional<std::string>& proposal_id,
                       std::optional<eventlog::SpanRef> parent, ir::WriteLog* writes, const ClockAnchor& clock,
                       ir::ActionResult& result)
    : rt_(rt), action_(action), proposal_id_(proposal_id), parent_(parent), writes_(writes), clock_(clock),
      result_(result) {
  // max_retries counts the tries after the first, so 2 allows 3 attempts. Widening before the
  // addition keeps the largest value of a narrower type from wrapping to 0.
  attempts_ = action.failure_behavior == ir::FailureBehavior::retry ? uint64_t{action.max_retries} + 1 : 1;
}

// Returns true once the action is done. On false, step_ still names the step that could not
// proceed, so another call or run_waiting resumes there and repeats nothing. A moment that
// finish_dispatch read itself is kept, as it is the time the attempt ended.
bool ActionTask::run_inline(InlineHolds& holds) {
  if (run_inline_steps(holds)) return true;
  // A moment handed on goes stale while the task waits.
  if (moment_taken_ && !moment_read_) moment_taken_ = false;
  return false;
}

bool ActionTask::run_inline_steps(InlineHolds& holds) {
  for (;;) {
    switch (step_) {
      case Step::check_capabilities: {
        const auto* caps = holds.capabilities();
        // A null hold means the lock is not to be had without waiting; step_ is left as it is.
        if (!caps) return false;
        check_capabilities(*caps);
        break;
      }
      case Step::validate: {
        const auto* tools = holds.tools();
        if (!tools) return false;
        validate(*tools);
        break;
      }
      case Step::check_policies: {
        const auto* policies = holds.policies();
        if (!policies) return false;
        check_policies(*policies);
        break;
      }
      case Step::find_remembered:
      case Step::remember: {
        // The lock covers this one step and is released with the block, so it is not held while
        // the action runs.
        auto remembered = rt_.idempotent_results.try_lock();
        if (!remembered) return false;
        if (step_ == Step::find_remembered) {
          find_remembered(**remembered);
        } else {
          remember(**remembered);
        }
        break;
      }
      case Step::serve_remembered:
      case Step::refuse:
      case Step::begin_attempt:
      case Step::record_attempt:
      case Step::end_span: {
        eventlog::EventLog* log = holds.event_log();
        if (!log) return false;
        log_step(*log);
        break;
      }
      case Step::dispatch:
        if (!dispatch_inline()) return false;
        break;
      // Backing off means sleeping, which only the waiting driver can do.
      case Step::back_off: return false;
      case Step::done: return true;
    }
  }
}

awaitable<void> ActionTask::run_waiting() {
  for (;;) {
    {
      // Whatever needs no waiting runs as it would inline, locks free included; the holds go
      // before this coroutine suspends.
      InlineHolds holds(rt_);
      if (run_inline(holds)) co_return;
    }
    // The step at hand must wait.
    switch (step_) {
      // Each awaited case performs exactly one step and lets its lock go at the end of the block;
      // the loop then tries to go on inline again.
      case Step::check_capabilities: {
        auto caps = co_await rt_.capabilities.read();
        check_capabilities(*caps);
        break;
      }
      case Step::validate: {
        auto tools = co_await rt_.tools->read();
        validate(*tools);
        break;
      }
      case Step::check_policies: {
        auto policies = co_await rt_.policies->read();
        check_policies(*policies);
        break;
      }
      case Step::find_remembered:
      case Step::remember: {
        auto remembered = co_await rt_.idempotent_results.lock();
        if (step_ == Step::find_remembered) {
          find_remembered(*remembered);
        } else {
          remember(*remembered);
        }
        break;
      }
      case Step::serve_remembered:
      case Step::refuse:
      case Step::begin_attempt:
      case Step::record_attempt:
      case Step::end_span: {
        auto log = co_await rt_.event_log->lock();
        // A hold that may have waited reads the clock afresh.
        moment_taken_ = false;
        log_step(*log);
        break;
      }
      case Step::dispatch: finish_dispatch(co_await attempt()); break;
      case Step::back_off:
        // record_attempt has already advanced attempt_, so it is at least 2 here and the doubling
        // count starts at 0 for the first retry, then 1 for the second.
        co_await async::sleep_for(async::saturating_doubling(100ms, attempt_ - 2));
        step_ = Step::begin_attempt;
        break;
      case Step::done: co_return;
    }
  }
}

void ActionTask::check_capabilities(const std::optional<Capabilities>& caps) {
  std::optional<std::string> refusal;
  // Without a capability set nothing is refused.
  if (caps) refusal = capability_refusal(*caps, action_);
  if (!refusal) {
    step_ = Step::validate;
    return;
  }
  refusal_ = std::move(*refusal);
  step_ = Step::refuse;
}

void ActionTask::validate(const ir::ToolMap& tools) {
  // Registration, required parameters, preconditions, state dependencies; a state operation
  // usually has none of them.
  if (!ir::has_checks(action_)) {
    step_ = Step::check_policies;
    return;
  }
  ir::ValidationResult validation = ir::validate_action(action_, *rt_.state, tools);
  if (validation.valid()) {
    step_ = Step::check_policies;
    return;
  }
  // Every issue goes into the refusal, not just the first, so the caller sees all that must
  // change.
  std::vector<std::string> messages;
  for (auto& issue : validation.issues) messages.push_back(std::move(issue.message));
  refusal_ = join(messages, "; ");
  step_ = Step::refuse;
}

void ActionTask::check_policies(const ir::PolicyRegistry& policies) {
  std::vector<ir::PolicyViolation> violations;
  // An empty registry is not consulted, which leaves violations empty and lets the action pass.
  if (policies.size() > 0) violations = policies.check_all(action_, *rt_.state);
  if (violations.empty()) {
    // A remembered result is served only to an action that passed every check, so a tool
    // denied or a policy added since the first run refuses it.
    step_ = action_.idempotent ? Step::find_remembered : Step::begin_attempt;
    return;
  }
  // Only a policy refusal changes the kind of event; capability and validation refusals keep the
  // initial one.
  refusal_kind_ = EventKind::policy_violation;
  refusal_ = join(format_policy_violations(violations), "; ");
  step_ = Step::refuse;
}

void ActionTask::find_remembered(IdempotentResults& remembered) {
  // The key is kept in the task, since remember stores the new result under it if no earlier one
  // is found.
  dedup_key_ = dedup_key(action_);
  auto it = remembered.find(dedup_key_);
  if (it == remembered.end()) {
    step_ = Step::begin_attempt;
    return;
  }
  // The copy still carries the id of the action that first ran; serve_remembered needs it for its
  // event and then replaces it.
  result_ = it->second;
  step_ = Step::serve_remembered;
}

// Reached only after a successful attempt, so failed and skipped results are not stored and the
// same action can run again. The key is moved out, as nothing uses it afterwards.
void ActionTask::remember(IdempotentResults& remembered) {
  remembered.insert_or_assign(std::move(dedup_key_), result_);
  step_ = Step::end_span;
}

void ActionTask::log_step(eventlog::EventLog& log) {
  // Everything logged in one hold happens at one moment.
  if (!moment_taken_) {
    // Skipped when a moment is at hand. After a dispatch that is the reading finish_dispatch took,
    // so the attempt's events and its effects bear the same time.
    moment_ = clock_.read();
    moment_read_ = true;
  }
  // A moment serves one hold; the next one reads the clock again unless a new moment was taken
  // meanwhile.
  moment_taken_ = false;
  now_ = moment_.wall;
  // The action is noted once per task, and its events and span refer to that note.
  if (!noted_) noted_ = log.note_action(action_.id, proposal_id_);
  // Opened at the first logged step, whichever it is, so a refused or deduplicated action has a
  // span too.
  open_span(log);
  switch (step_) {
    case Step::serve_remembered: serve_remembered(log); break;
    case Step::refuse: refuse(log); break;
    case Step::begin_attempt: begin_attempt(log); break;
    case Step::record_attempt: record_attempt(log); break;
    case Step::end_span:
      close_span(log, result_.status);
      log_completed(result_);
      step_ = Step::done;
      break;
    default: break;
  }
}

void ActionTask::open_span(eventlog::EventLog& log) {
  // Called at every logged step, so it must do nothing when the span is already open. Without a
  // parent no span is made, and close_span then does nothing either.
  if (!parent_ || span_) return;
  span_ = log.open_action_span(*parent_, span_name(action_.type), *noted_, action_.tool, now_);
}

void ActionTask::close_span(eventlog::EventLog& log, ActionStatus status) {
  if (span_) log.close_span(*span_, span_status(status), now_);
}

void ActionTask::serve_remembered(eventlog::EventLog& log) {
  ir::ActionResult& r = result_;
  // Logged before the next line, while r.action_id is still that of the first run.
  log.append_for_action(EventKind::action_deduplicated, *noted_, "cached_action_id", r.action_id, now_);
  r.action_id = action_.id;
  r.duration_ms = 0.0;
  r.timestamp = now_;
  // Nothing was written this time, so the result claims no change.
  r.state_changes.clear();
  close_span(log, r.status);
  step_ = Step::done;
}

void ActionTask::refuse(eventlog::EventLog& log) {
  log.append_for_action(refusal_kind_, *noted_, now_);
  close_span(log, ActionStatus::rejected);
  // The refusal text reaches the caller through the result; the event above carries only its kind.
  result_ = rejected_result(action_.id, std::move(refusal_));
  step_ = Step::done;
}

void ActionTask::begin_attempt(eventlog::EventLog& log) {
  if (attempt_ == 1) {
    log.append_for_action(EventKind::action_validated, *noted_, now_);
  } else {
    log.append_for_action(EventKind::action_retrying, *noted_, "attempt", attempt_, now_);
  }
  log.append_for_action(EventKind::action_executing, *noted_, now_);
  // Durations and deadlines count from the steady clock, which adjustments of the wall clock do
  // not affect.
  started_ = moment_.steady;
  // Marked before dispatch, so that finish_dispatch can pick out what was added to the history
  // since.
  history_mark_ = rt_.state->history_len();
  step_ = Step::dispatch;
}

bool ActionTask::dispatch_inline() {
  // Under a time limit a state operation keeps the deadline's road.
  if (action_.timeout_ms || !answers_at_once(action_)) return false;
  // The dereference relies on the test above: only actions that answer at once get this far, so
  // there is an outcome to take.
  finish_dispatch(std::move(*dispatch_at_once(rt_, action_, writes_, now_)));
  return true;
}

awaitable<ActionOutcome> ActionTask::attempt() {
  if (action_.timeout_ms) return timed_attempt();
  return dispatch_action(rt_, action_, writes_, now_);
}

awaitable<ActionOutcome> ActionTask::timed_attempt() {
  // The limit runs from the start of this attempt, so each retry has the full time again.
  auto done = co_await async::with_deadline(async::deadline_after_ms(*action_.timeout_ms, started_),
                                            dispatch_action(rt_, action_, writes_, now_));
  // No value means the deadline came first. It becomes an ordinary error, which is logged and
  // retried like any other failure.
  co_return done ? std::move(*done) : ActionOutcome(std::unexpected(msg::timed_out(*action_.timeout_ms)));
}

void ActionTask::finish_dispatch(ActionOutcome outcome) {
  moment_ = clock_.read();
  moment_taken_ = moment_read_ = true;
  duration_ms_ = std::chrono::duration<double, std::milli>(moment_.steady - started_).count();
  // A failed attempt applies no expected effects and collects no changes.
  if (outcome) {
    // Expected effects first, then whatever else the attempt recorded; for a key written more
    // than once the earliest entry counts.
    changes_.clear();
    for (const auto& [k, v] : action_.expected_effects) {
      // With a write log the change is recorded there too and bears the attempt's end time.
      if (writes_) {
        rt_.state->set_logged(k, v, action_.id, moment_.wall, *writes_);
      } else {
        rt_.state->set(k, v, action_.id);
      }
      changes_.insert_or_assign(k, v);
    }
    // This also visits the entries the loop above has just written, whose keys are already
    // present. With expected effect a=1 and an attempt that wrote a=2, b=3 and b=4, the result
    // claims a=1 and b=3.
    rt_.state->visit_changes_since(history_mark_, [&](const ir::StateChange& change) {
      if (!changes_.contains(change.key)) changes_.emplace(change.key, change.new_value);
    });
  }
  outcome_ = std::move(outcome);
  step_ = Step::record_attempt;
}

void ActionTask::record_attempt(eventlog::EventLog& log) {
  ActionOutcome& outcome = *outcome_;
  if (!outcome) {
    last_error_ = std::move(outcome.error());
    log.append_for_action(EventKind::action_failed, *noted_, event_data("error", last_error_, "attempt", attempt_), now_);
    // With attempts_ at 3, failures 1 and 2 back off and the third falls through. The counter
    // moves after the event is logged, so the event names the attempt that failed.
    if (attempt_ < attempts_) {
      ++attempt_;
      step_ = Step::back_off;
      return;
    }
    // After the last attempt the action ends failed, or skipped when it skips on failure.
    finish_failed();
    close_span(log, result_.status);
    log_completed(result_);
    step_ = Step::done;
    return;
  }
  log.append_number_for_action(EventKind::action_succeeded, *noted_, "duration_ms", duration_ms_, now_);
  if (changes_.size() == 1) {
    // The usual case, one key written: its event needs no copy of the changes object.
    const auto& [key, value] = *changes_.begin();
    log.append_for_action(EventKind::state_changed, *noted_, "changes", key, value, now_);
  } else if (!changes_.empty()) {
    log.append_for_action(EventKind::state_changed, *noted_, "changes", json::Value(changes_), now_);
  }
  // The result is filled before the step changes, because remember copies it as it stands.
  // changes_ may be moved from only now, after the events above have read it.
  ir::ActionResult& r = result_;
  r.action_id = action_.id;
  r.status = ActionStatus::succeeded;
  r.output = std::move(*outcome);
  r.state_changes = std::move(changes_);
  r.duration_ms = duration_ms_;
  r.timestamp = now_;
  retries_ = static_cast<uint32_t>(attempt_ - 1);
  if (action_.idempotent) {
    // Stored before its span ends; the idempotent results are never taken with the log held.
    step_ = Step::remember;
    return;
  }
  close_span(log, ActionStatus::succeeded);
  log_completed(r);
  step_ = Step::done;
}

// The last error is kept either way: as the reason of a skipped result or as the error of a failed
// one.
void ActionTask::finish_failed() {
  retries_ = static_cast<uint32_t>(attempt_ - 1);
  if (action_.failure_behavior == ir::FailureBehavior::skip) {
    result_ = skipped_result(action_.id, std::move(last_error_));
    return;
  }
  ir::ActionResult r;
  r.action_id = action_.id;
  r.status = ActionStatus::failed;
  r.error = std::move(last_error_);
  r.timestamp = vek::now();
  result_ = std::move(r);
}

}  // namespace vek::engine
