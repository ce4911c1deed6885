// Running proposals and actions.
#include "vek-engine/executor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "vek-base/async/asio.hpp"
#include "vek-base/id.hpp"
#include "vek-base/log.hpp"
#include "vek-engine/dispatch.hpp"
#include "vek-engine/executor_messages.hpp"
#include "vek-engine/skill_learning.hpp"
#include "vek-ir/dag.hpp"
#include "vek-ir/validation.hpp"

namespace vek::engine {

namespace {

using boost::asio::awaitable;
using eventlog::EventKind;
using ir::ActionStatus;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "vek_engine::executor";

// The event log's lock must already be held.
void append_locked(Runtime& rt, EventKind kind, const ir::Action& action, const std::optional<std::string>& proposal_id,
                   json::Object data) {
  rt.event_log->value.append(kind, action.id, proposal_id, std::move(data));
}

// Event data is built in a statement of its own before the co_await that logs it: g++ 12
// rejects braced lists inside co_await expressions ("array used as initializer").
awaitable<void> log_action_event(Runtime& rt, EventKind kind, const ir::Action& action,
                                 const std::optional<std::string>& proposal_id, json::Object data = {}) {
  auto guard = co_await rt.event_log->lock.lock();
  append_locked(rt, kind, action, proposal_id, std::move(data));
}

awaitable<void> log_proposal_event(Runtime& rt, EventKind kind, const std::optional<std::string>& proposal_id,
                                   json::Object data) {
  auto guard = co_await rt.event_log->lock.lock();
  rt.event_log->value.append(kind, std::nullopt, proposal_id, std::move(data));
}

uint32_t saturating_add(uint32_t a, uint32_t b) {
  return b > std::numeric_limits<uint32_t>::max() - a ? std::numeric_limits<uint32_t>::max() : a + b;
}

json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

// The capability refusal text of an action, if any. Assertions are never refused here.
std::optional<std::string> capability_refusal(const Capabilities& caps, const ir::Action& action) {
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
  if (!log::enabled(log::Level::info)) return;
  log::write(log::Level::info, kTarget,
             {{"status", std::string(ir::display_name(r.status))},
              {"duration_ms", r.duration_ms ? fmt::format("{}", *r.duration_ms) : std::string("none")}},
             "action completed");
}

// The running totals of one execution, fed by each finished action.
struct Counters {
  uint32_t finished = 0;
  uint32_t tool_calls = 0;
  double duration_ms = 0;
  uint32_t retries = 0;

  void account(const ir::Action& action, const ActionRun& run) {
    retries = saturating_add(retries, run.retries);
    if (run.result.status == ActionStatus::skipped) return;
    ++finished;
    if (run.result.status == ActionStatus::succeeded && action.type == ir::ActionType::tool_call) ++tool_calls;
    if (run.result.duration_ms) duration_ms += *run.result.duration_ms;
  }

  // Whether a budget limit is reached before `action` runs. The cost limit counts summed action
  // milliseconds; a comparison with NaN reaches nothing.
  bool budget_reached(const CostBudget& b, const ir::Action& action) const {
    if (b.max_actions && finished >= *b.max_actions) return true;
    if (b.max_tool_calls && action.type == ir::ActionType::tool_call && tool_calls >= *b.max_tool_calls) return true;
    if (b.max_cost && duration_ms >= *b.max_cost) return true;
    return false;
  }
};

}  // namespace

namespace {

// Where an action's span goes: its trace and the proposal's span, both owned by the caller for
// the whole run.
struct SpanPlace {
  const std::string* trace_id;
  const std::string* parent;
};

awaitable<void> end_span_now(Runtime& rt, const std::string& span, eventlog::SpanStatus status) {
  auto guard = co_await rt.event_log->lock.lock();
  rt.event_log->value.end_span(span, status);
}

// The whole of `execute_action`, and with a place, inside the action's own span (one coroutine
// for both). The span is ended in the same hold of the event log as the action's last event
// where nothing is left to do between the two (no remembered result to store).
awaitable<ActionRun> run_checked(Runtime& rt, const ir::Action& action, const std::optional<std::string>& proposal_id,
                                 std::optional<SpanPlace> place) {
  std::string span_id;
  const std::string* span = nullptr;
  if (place) {
    json::Object attributes{{"action_id", action.id}};
    if (action.tool) attributes.emplace("tool", *action.tool);
    auto guard = co_await rt.event_log->lock.lock();
    span_id = rt.event_log->value.start_span(span_name(action.type), *place->trace_id, *place->parent,
                                             std::move(attributes));
    span = &span_id;
  }
  // Capabilities: the read lock is held across the refusal's event.
  {
    std::optional<std::string> refusal;
    auto guard = co_await rt.capabilities.lock.read();
    if (rt.capabilities.value) refusal = capability_refusal(*rt.capabilities.value, action);
    if (refusal) {
      co_await log_action_event(rt, EventKind::action_rejected, action, proposal_id);
      if (span) co_await end_span_now(rt, *span, span_status(ActionStatus::rejected));
      co_return ActionRun{rejected_result(action.id, std::move(*refusal)), 0};
    }
  }

  // Validation: registration, required parameters, preconditions, state dependencies.
  ir::ValidationResult validation;
  {
    auto guard = co_await rt.tools->lock.read();
    validation = ir::validate_action(action, *rt.state, rt.tools->value);
  }
  if (!validation.valid()) {
    std::vector<std::string> messages;
    for (auto& issue : validation.issues) messages.push_back(std::move(issue.message));
    co_await log_action_event(rt, EventKind::action_rejected, action, proposal_id);
    if (span) co_await end_span_now(rt, *span, span_status(ActionStatus::rejected));
    co_return ActionRun{rejected_result(action.id, join(messages, "; ")), 0};
  }

  // Policies: the read lock is held across the violation's event.
  {
    auto guard = co_await rt.policies->lock.read();
    auto violations = rt.policies->value.check_all(action, *rt.state);
    if (!violations.empty()) {
      co_await log_action_event(rt, EventKind::policy_violation, action, proposal_id);
      if (span) co_await end_span_now(rt, *span, span_status(ActionStatus::rejected));
      co_return ActionRun{rejected_result(action.id, join(format_policy_violations(violations), "; ")), 0};
    }
  }

  // A remembered result is served only to an action that passed every check above, so a tool
  // denied or a policy added since the first run refuses it. The map's lock is given back before
  // the event is logged: the rollback takes the two in the other order.
  std::string key;
  if (action.idempotent) {
    key = dedup_key(action);
    std::optional<ir::ActionResult> cached;
    {
      auto guard = co_await rt.idempotent_results.lock.lock();
      auto it = rt.idempotent_results.value.find(key);
      if (it != rt.idempotent_results.value.end()) cached = it->second;
    }
    if (cached) {
      json::Object data = event_data({{"cached_action_id", cached->action_id}});
      co_await log_action_event(rt, EventKind::action_deduplicated, action, proposal_id,
                                std::move(data));
      cached->action_id = action.id;
      cached->duration_ms = 0.0;
      cached->timestamp = vek::now();
      if (span) co_await end_span_now(rt, *span, span_status(cached->status));
      co_return ActionRun{std::move(*cached), 0};
    }
  }

  const uint64_t attempts =
      action.failure_behavior == ir::FailureBehavior::retry ? uint64_t{action.max_retries} + 1 : 1;
  uint32_t retries = 0;
  std::string last_error;
  std::optional<ir::ActionResult> result;
  bool span_ended = false;
  for (uint64_t n = 1; n <= attempts && !result; ++n) {
    // "action_validated" (first attempt) or "action_retrying", then "action_executing", in one
    // hold of the log.
    json::Object retry_data;
    if (n > 1) {
      ++retries;
      co_await async::sleep_for(async::saturating_doubling(100ms, n - 2));
      retry_data = event_data({{"attempt", n}});
    }
    {
      auto guard = co_await rt.event_log->lock.lock();
      if (n == 1)
        append_locked(rt, EventKind::action_validated, action, proposal_id, {});
      else
        append_locked(rt, EventKind::action_retrying, action, proposal_id, std::move(retry_data));
      append_locked(rt, EventKind::action_executing, action, proposal_id, {});
    }
    const auto start = async::Clock::now();
    const size_t mark = rt.state->history_len();
    ActionOutcome outcome;
    std::optional<ActionOutcome> at_once;
    // State operations answer without waiting, so they need no coroutine; under a timeout they
    // keep the deadline's road.
    if (!action.timeout_ms && (at_once = dispatch_at_once(rt, action))) {
      outcome = std::move(*at_once);
    } else if (action.timeout_ms) {
      auto done = co_await async::with_deadline(async::deadline_after_ms(*action.timeout_ms, start),
                                                dispatch_action(rt, action));
      outcome = done ? std::move(*done) : ActionOutcome(std::unexpected(msg::timed_out(*action.timeout_ms)));
    } else {
      outcome = co_await dispatch_action(rt, action);
    }
    const double ms = std::chrono::duration<double, std::milli>(async::Clock::now() - start).count();
    if (!outcome) {
      last_error = std::move(outcome.error());
      json::Object data = event_data({{"error", last_error}, {"attempt", n}});
      auto guard = co_await rt.event_log->lock.lock();
      append_locked(rt, EventKind::action_failed, action, proposal_id, std::move(data));
      // After the last attempt the action ends failed, or skipped when it skips on failure.
      if (n == attempts && span) {
        rt.event_log->value.end_span(*span, action.failure_behavior == ir::FailureBehavior::skip
                                                ? span_status(ActionStatus::skipped)
                                                : span_status(ActionStatus::failed));
        span_ended = true;
      }
      continue;
    }

    // Expected effects first, then whatever else the attempt recorded; for a key written more
    // than once the earliest entry counts.
    json::Object changes;
    for (const auto& [k, v] : action.expected_effects) {
      rt.state->set(k, v, action.id);
      changes.insert_or_assign(k, v);
    }
    for (auto& change : rt.state->changes_since(mark))
      if (!changes.contains(change.key)) changes.emplace(std::move(change.key), std::move(change.new_value));
    {
      auto guard = co_await rt.event_log->lock.lock();
      append_locked(rt, EventKind::action_succeeded, action, proposal_id, event_data({{"duration_ms", finite_or_null(ms)}}));
      if (!changes.empty())
        append_locked(rt, EventKind::state_changed, action, proposal_id, event_data({{"changes", json::Value(changes)}}));
      // An idempotent result is stored before its span ends, and that map is never taken
      // with the log held.
      if (span && !action.idempotent) {
        rt.event_log->value.end_span(*span, span_status(ActionStatus::succeeded));
        span_ended = true;
      }
    }
    ir::ActionResult r;
    r.action_id = action.id;
    r.status = ActionStatus::succeeded;
    r.output = std::move(*outcome);
    r.state_changes = std::move(changes);
    r.duration_ms = ms;
    r.timestamp = vek::now();
    result = std::move(r);
  }

  if (!result) {
    if (action.failure_behavior == ir::FailureBehavior::skip) {
      result = skipped_result(action.id, std::move(last_error));
    } else {
      ir::ActionResult r;
      r.action_id = action.id;
      r.status = ActionStatus::failed;
      r.error = std::move(last_error);
      r.timestamp = vek::now();
      result = std::move(r);
    }
  }

  if (action.idempotent && result->status == ActionStatus::succeeded) {
    auto guard = co_await rt.idempotent_results.lock.lock();
    rt.idempotent_results.value.insert_or_assign(std::move(key), *result);
  }
  log_completed(*result);
  if (span && !span_ended) co_await end_span_now(rt, *span, span_status(result->status));
  co_return ActionRun{std::move(*result), retries};
}

}  // namespace

awaitable<ActionRun> execute_action(Runtime& rt, const ir::Action& action, const std::optional<std::string>& proposal_id) {
  co_return co_await run_checked(rt, action, proposal_id, std::nullopt);
}

awaitable<ActionRun> run_action_in_span(Runtime& rt, const ir::ActionProposal& proposal, size_t position,
                                        const std::string& trace_id, const std::string& proposal_span) {
  // A coroutine of its own: the proposal id it passes on lives in this frame.
  co_return co_await run_checked(rt, proposal.actions[position], proposal.id, SpanPlace{&trace_id, &proposal_span});
}

awaitable<ProposalRun> execute_proposal(Runtime& rt, const ir::ActionProposal& proposal) {
  const std::optional<std::string> proposal_id = proposal.id;
  const std::string trace_id = uuid_v4();
  std::string span;
  {
    auto guard = co_await rt.event_log->lock.lock();
    // Room for this span and one per action.
    rt.event_log->value.reserve_spans(proposal.actions.size() + 1);
    span = rt.event_log->value.start_span("proposal.execute", trace_id, std::nullopt,
                                          json::Object{{"proposal_id", proposal.id}});
  }
  json::Object received = event_data({{"source", proposal.source}, {"action_count", proposal.actions.size()}});
  co_await log_proposal_event(rt, EventKind::proposal_received, proposal_id,
                              std::move(received));

  ProposalRun out;
  out.result.proposal_id = proposal.id;

  std::optional<uint32_t> max_actions;
  {
    auto guard = co_await rt.capabilities.lock.read();
    if (rt.capabilities.value) max_actions = rt.capabilities.value->max_actions;
  }
  if (max_actions && proposal.actions.size() > *max_actions) {
    for (const auto& a : proposal.actions)
      out.result.results.push_back(rejected_result(a.id, msg::proposal_too_large(proposal.actions.size(), *max_actions)));
    // The refused proposal's span is closed as a failure rather than left open.
    auto guard = co_await rt.event_log->lock.lock();
    rt.event_log->value.end_span(span, eventlog::SpanStatus::error);
    co_return out;
  }

  ir::StateMap snapshot = rt.state->snapshot();
  const size_t history_len = rt.state->history_len();
  std::optional<CostBudget> budget;
  {
    auto guard = co_await rt.cost_budget.lock.read();
    budget = rt.cost_budget.value;
  }

  auto& results = out.result.results;
  results.reserve(proposal.actions.size());
  Counters counters;
  bool aborted = false;
  bool budget_exceeded = false;

  for (const auto& level : ir::execution_levels(proposal.actions)) {
    if (aborted || budget_exceeded) {
      const std::string_view reason = budget_exceeded ? msg::kBudgetExceeded : msg::kSkippedEarlierAbort;
      for (size_t pos : level) results.push_back(skipped_result(proposal.actions[pos].id, std::string(reason)));
      continue;
    }
    const bool one_at_a_time =
        level.size() == 1 || std::any_of(level.begin(), level.end(), [&](size_t pos) {
          return proposal.actions[pos].failure_behavior == ir::FailureBehavior::abort;
        });
    if (one_at_a_time) {
      for (size_t pos : level) {
        const ir::Action& action = proposal.actions[pos];
        if (aborted || budget_exceeded) {
          results.push_back(
              skipped_result(action.id, std::string(budget_exceeded ? msg::kBudgetExceeded : msg::kSkippedAbort)));
          continue;
        }
        if (budget && counters.budget_reached(*budget, action)) {
          budget_exceeded = true;
          results.push_back(skipped_result(action.id, std::string(msg::kBudgetExceeded)));
          continue;
        }
        out.pre_action_states.insert_or_assign(action.id, snapshot_declared_keys(*rt.state, action));
        ActionRun run = co_await run_checked(rt, action, proposal_id, SpanPlace{&trace_id, &span});
        counters.account(action, run);
        if (run.result.status == ActionStatus::failed && action.failure_behavior == ir::FailureBehavior::abort)
          aborted = true;
        results.push_back(std::move(run.result));
      }
    } else {
      // Every snapshot is taken before the first action of the level starts.
      for (size_t pos : level)
        out.pre_action_states.insert_or_assign(proposal.actions[pos].id,
                                               snapshot_declared_keys(*rt.state, proposal.actions[pos]));
      std::vector<awaitable<ActionRun>> tasks;
      tasks.reserve(level.size());
      // `proposal_id`, `trace_id` and `span` outlive every task of the level.
      for (size_t pos : level)
        tasks.push_back(run_checked(rt, proposal.actions[pos], proposal_id, SpanPlace{&trace_id, &span}));
      std::vector<ActionRun> runs = co_await async::join_all(std::move(tasks));
      for (size_t i = 0; i < level.size(); ++i) {
        counters.account(proposal.actions[level[i]], runs[i]);
        results.push_back(std::move(runs[i].result));
      }
    }
  }

  if (aborted) {
    json::Object state;
    for (const auto& [k, v] : snapshot) state.emplace(k, v);
    rt.state->restore(std::move(snapshot), history_len);
    {
      auto guard = co_await rt.event_log->lock.lock();
      rt.event_log->value.append(EventKind::state_snapshot, std::nullopt, proposal_id,
                                 event_data({{"state", json::Value(std::move(state))}}));
      rt.event_log->value.append(EventKind::state_rollback, std::nullopt, proposal_id,
                                 event_data({{"rolled_back_to", msg::kRolledBackTo}}));
    }
    // A rolled-back result must never be served again. Taken after the event log is released:
    // an action serving a remembered result holds the two in the other order.
    auto guard = co_await rt.idempotent_results.lock.lock();
    for (const auto& r : results) {
      if (r.status != ActionStatus::succeeded) continue;
      for (const auto& a : proposal.actions)
        if (a.id == r.action_id && a.idempotent) rt.idempotent_results.value.erase(dedup_key(a));
    }
  }

  // Proposal order, whatever the levels were; a result whose id is unknown goes last.
  const auto positions = action_positions(proposal.actions);
  std::vector<size_t> result_positions;
  result_positions.reserve(results.size());
  for (const auto& r : results) {
    auto it = positions.find(r.action_id);
    result_positions.push_back(it == positions.end() ? std::numeric_limits<size_t>::max() : it->second);
  }
  // Results mostly come in proposal order already; only otherwise are they moved.
  if (!std::is_sorted(result_positions.begin(), result_positions.end())) {
    std::vector<std::pair<size_t, ir::ActionResult>> placed;
    placed.reserve(results.size());
    for (size_t i = 0; i < results.size(); ++i) placed.emplace_back(result_positions[i], std::move(results[i]));
    std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    results.clear();
    for (size_t i = 0; i < placed.size(); ++i) {
      result_positions[i] = placed[i].first;
      results.push_back(std::move(placed[i].second));
    }
  }
  ir::ExecutionCost& cost = out.result.cost;
  for (size_t i = 0; i < results.size(); ++i) {
    const ir::ActionResult& r = results[i];
    switch (r.status) {
      case ActionStatus::succeeded: {
        ++cost.actions_executed;
        const size_t pos = result_positions[i];
        if (pos < proposal.actions.size() && proposal.actions[pos].type == ir::ActionType::tool_call) ++cost.tool_calls;
        break;
      }
      case ActionStatus::failed:
      case ActionStatus::rejected: ++cost.actions_executed; break;
      case ActionStatus::skipped: ++cost.actions_skipped; break;
      default: break;
    }
    if (r.duration_ms) cost.total_duration_ms += *r.duration_ms;
  }
  cost.retries = counters.retries;

  {
    auto guard = co_await rt.event_log->lock.lock();
    rt.event_log->value.end_span(span, aborted ? eventlog::SpanStatus::error : eventlog::SpanStatus::ok);
  }
  if (rt.learning_enabled && rt.memory) co_await learn_from_proposal(rt, proposal, out.result);
  co_return out;
}

}  // namespace vek::engine
