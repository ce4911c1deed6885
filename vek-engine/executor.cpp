// Running proposals level by level, and single actions.
#include "vek-engine/executor.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "vek-base/async/asio.hpp"
#include "vek-base/async/task_group.hpp"
#include "vek-base/hash.hpp"
#include "vek-base/id.hpp"
#include "vek-engine/detail/action_task.hpp"
#include "vek-engine/detail/skill_learning.hpp"
#include "vek-engine/executor_messages.hpp"
#include "vek-ir/dag.hpp"
#include "vek-ir/key_table.hpp"

namespace vek::engine {

namespace {

using boost::asio::awaitable;
using eventlog::EventKind;
using ir::ActionStatus;

uint32_t saturating_add(uint32_t a, uint32_t b) {
  return b > std::numeric_limits<uint32_t>::max() - a ? std::numeric_limits<uint32_t>::max() : a + b;
}

// The running totals of one execution, fed by each finished action.
struct Counters {
  uint32_t finished = 0;
  uint32_t tool_calls = 0;
  double duration_ms = 0;
  uint32_t retries = 0;

  void account(const ir::Action& action, const ir::ActionResult& result, uint32_t action_retries) {
    retries = saturating_add(retries, action_retries);
    if (result.status == ActionStatus::skipped) return;
    ++finished;
    if (result.status == ActionStatus::succeeded && action.type == ir::ActionType::tool_call) ++tool_calls;
    if (result.duration_ms) duration_ms += *result.duration_ms;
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

// The working state of one execution of one proposal.
struct Execution {
  Execution(Runtime& rt, const ir::ActionProposal& proposal, ExecutionOptions options)
      : rt(rt), proposal(proposal), options(options), proposal_id(proposal.id) {}

  Runtime& rt;
  const ir::ActionProposal& proposal;
  const ExecutionOptions options;
  const std::optional<std::string> proposal_id;
  const ClockAnchor clock;  // the actions' moments
  eventlog::SpanRef span;
  size_t history_len = 0;  // of the state store when the proposal started
  ir::WriteLog writes;     // the proposal's own state writes, for a rollback
  std::optional<CostBudget> budget;
  Counters counters;
  bool aborted = false;
  bool budget_exceeded = false;
  ProposalRun out;
  std::vector<uint32_t> result_positions;  // the action position of each result, beside it

  void add_result(size_t position, ir::ActionResult&& result) { place_result(position) = std::move(result); }
  // The place of the result of the action at `position`, for its task to build the result in.
  // Stable: room for every action's result is made before the first runs.
  ir::ActionResult& place_result(size_t position) {
    result_positions.push_back(static_cast<uint32_t>(position));
    return out.result.results.emplace_back();
  }
  // Counts a finished task's result, built in its place.
  void account_run(size_t position, const ir::ActionResult& result, uint32_t retries) {
    counters.account(proposal.actions[position], result, retries);
    if (result.status == ActionStatus::failed &&
        proposal.actions[position].failure_behavior == ir::FailureBehavior::abort)
      aborted = true;
  }
  void note_pre_action_state(size_t position) {
    if (!options.note_pre_action_states) return;
    const ir::Action& a = proposal.actions[position];
    out.pre_action_states.insert_or_assign(a.id, snapshot_declared_keys(*rt.state, a));
  }
};

// Opens the proposal's span and logs its arrival, in one hold of the event log.
awaitable<void> open_proposal(Execution& x) {
  auto log = co_await x.rt.event_log->lock();
  // Room for this span and what each action logs.
  log->reserve_actions(x.proposal.actions.size() + 1);
  x.span = log->open_span("proposal.execute", uuid_v4(), json::Object{{"proposal_id", x.proposal.id}});
  log->append(EventKind::proposal_received, std::nullopt, x.proposal_id,
              event_data({{"source", x.proposal.source}, {"action_count", x.proposal.actions.size()}}));
}

awaitable<void> close_proposal(Execution& x, eventlog::SpanStatus status) {
  auto log = co_await x.rt.event_log->lock();
  log->close_span(x.span, status);
}

// The action-count capability: the refusal of a proposal with more actions than it allows.
awaitable<bool> refused_as_too_large(Execution& x) {
  std::optional<uint32_t> max_actions;
  {
    auto caps = co_await x.rt.capabilities.read();
    if (*caps) max_actions = (*caps)->max_actions;
  }
  const auto& actions = x.proposal.actions;
  if (!max_actions || actions.size() <= *max_actions) co_return false;
  for (size_t i = 0; i < actions.size(); ++i)
    x.add_result(i, rejected_result(actions[i].id, msg::proposal_too_large(actions.size(), *max_actions)));
  // The refused proposal's span is closed as a failure rather than left open.
  co_await close_proposal(x, eventlog::SpanStatus::error);
  co_return true;
}

void skip_level(Execution& x, const std::vector<size_t>& level) {
  const std::string_view reason = x.budget_exceeded ? msg::kBudgetExceeded : msg::kSkippedEarlierAbort;
  for (size_t pos : level) x.add_result(pos, skipped_result(x.proposal.actions[pos].id, std::string(reason)));
}

// One action at a time, each under the abort and budget checks.
awaitable<void> run_level_one_by_one(Execution& x, const std::vector<size_t>& level) {
  for (size_t pos : level) {
    const ir::Action& action = x.proposal.actions[pos];
    if (x.aborted || x.budget_exceeded) {
      x.add_result(pos, skipped_result(action.id, std::string(x.budget_exceeded ? msg::kBudgetExceeded
                                                                                  : msg::kSkippedAbort)));
      continue;
    }
    if (x.budget && x.counters.budget_reached(*x.budget, action)) {
      x.budget_exceeded = true;
      x.add_result(pos, skipped_result(action.id, std::string(msg::kBudgetExceeded)));
      continue;
    }
    x.note_pre_action_state(pos);
    ir::ActionResult& result = x.place_result(pos);
    ActionTask task(x.rt, action, x.proposal_id, x.span, &x.writes, x.clock, result);
    if (!task.run_inline()) co_await task.run_waiting();
    x.account_run(pos, result, task.retries());
  }
}

// Every action of the level at once: each runs on this stack until it must wait, and those
// that wait are joined by one group. Results in level order. An action that finishes on this
// stack leaves only its retries behind, so one task's room serves all of those: a level of a
// thousand state writes then writes a few lines per action, not a task each.
awaitable<void> run_level_together(Execution& x, const std::vector<size_t>& level) {
  // Every snapshot is taken before the first action of the level starts.
  for (size_t pos : level) x.note_pre_action_state(pos);
  std::vector<uint32_t> retries(level.size(), 0);
  // Room for the rest of the level is made once one action waits, so no task moves once it
  // waits; the room a level that never waits leaves untouched costs nothing.
  std::vector<std::pair<size_t, ActionTask>> waiting_tasks;
  std::optional<async::TaskGroup> waiting;
  const auto executor = co_await boost::asio::this_coro::executor;
  {
    InlineHolds holds(x.rt);  // dropped before the level waits
    std::optional<ActionTask> inline_task;
    std::optional<ClockAnchor::Moment> before;  // when the action just finished on this stack ended
    for (size_t i = 0; i < level.size(); ++i) {
      ActionTask& task = inline_task.emplace(x.rt, x.proposal.actions[level[i]], x.proposal_id, x.span, &x.writes,
                                             x.clock, x.place_result(level[i]));
      // Only task bookkeeping lies between the two: the level's snapshots were taken before.
      if (before) task.start_at(*before);
      if (task.run_inline(holds)) {
        retries[i] = task.retries();
        before = task.end_moment();
        continue;
      }
      before.reset();
      if (waiting_tasks.capacity() == 0) waiting_tasks.reserve(level.size() - i);
      ActionTask& waiter = waiting_tasks.emplace_back(i, std::move(task)).second;
      inline_task.reset();
      if (!waiting) waiting.emplace(executor);
      // It may go on at once, and would then find the log held here.
      holds.release_event_log();
      waiting->start(waiter.run_waiting());
    }
  }
  if (waiting) co_await waiting->wait();
  for (const auto& [i, task] : waiting_tasks) retries[i] = task.retries();
  const size_t first = x.out.result.results.size() - level.size();
  for (size_t i = 0; i < level.size(); ++i) x.account_run(level[i], x.out.result.results[first + i], retries[i]);
}

awaitable<void> run_levels(Execution& x) {
  for (const auto& level : ir::execution_levels(x.proposal.actions)) {
    if (x.aborted || x.budget_exceeded) {
      skip_level(x, level);
      continue;
    }
    const bool one_by_one = level.size() == 1 || std::any_of(level.begin(), level.end(), [&](size_t pos) {
                              return x.proposal.actions[pos].failure_behavior == ir::FailureBehavior::abort;
                            });
    if (one_by_one) {
      co_await run_level_one_by_one(x, level);
    } else {
      co_await run_level_together(x, level);
    }
  }
}

// Takes back the proposal's own writes (other writers' stay) and forgets the remembered results
// of its succeeded idempotent actions, so they are never served again. The event log and the
// idempotent results are taken one after the other.
awaitable<void> roll_back(Execution& x) {
  json::Object state;
  for (auto& [k, v] : x.rt.state->snapshot_at(x.history_len)) state.emplace(k, std::move(v));
  x.rt.state->undo(x.writes);
  {
    auto log = co_await x.rt.event_log->lock();
    log->append(EventKind::state_snapshot, std::nullopt, x.proposal_id, event_data({{"state", json::Value(std::move(state))}}));
    log->append(EventKind::state_rollback, std::nullopt, x.proposal_id, event_data({{"rolled_back_to", msg::kRolledBackTo}}));
  }
  // Every idempotent action that shares its id with a succeeded result.
  const auto& actions = x.proposal.actions;
  ir::KeyTable succeeded;
  for (size_t i = 0; i < x.out.result.results.size(); ++i)
    if (x.out.result.results[i].status == ActionStatus::succeeded) succeeded.intern(actions[x.result_positions[i]].id);
  std::vector<std::string> forget;
  for (const auto& a : actions)
    if (a.idempotent && succeeded.find(a.id) != ir::KeyTable::kNone) forget.push_back(dedup_key(a));
  if (forget.empty()) co_return;
  auto remembered = co_await x.rt.idempotent_results.lock();
  for (const auto& key : forget) remembered->erase(key);
}

// Whether the proposal may hold an id twice: false only when it certainly does not. The ids'
// hashes go into a flat table twice the proposal's size: linear whatever the ids are (the
// process's key keeps outside ids from choosing their slots), and cheaper than a table of the
// texts. Ids whose hashes meet count as repeated.
bool ids_may_repeat(const std::vector<ir::Action>& actions) {
  size_t slots = 16;
  while (slots < 2 * actions.size()) slots *= 2;
  const size_t mask = slots - 1;
  std::vector<uint64_t> seen(slots, 0);  // 0 marks a free slot; a hash of 0 is stored as 1
  for (const auto& a : actions) {
    const uint64_t h = std::max<uint64_t>(siphash13(a.id, process_hash_key()), 1);
    size_t i = h & mask;
    for (; seen[i] != 0; i = (i + 1) & mask)
      if (seen[i] == h) return true;
    seen[i] = h;
  }
  return false;
}

// Moves each result of a repeated id to that id's last position.
void move_repeated_ids_last(Execution& x) {
  const auto& actions = x.proposal.actions;
  ir::KeyTable ids(actions.size());
  std::vector<uint32_t> id_of(actions.size()), last_position;
  for (size_t i = 0; i < actions.size(); ++i) {
    id_of[i] = ids.intern(actions[i].id);
    if (id_of[i] >= last_position.size()) last_position.resize(id_of[i] + 1);
    last_position[id_of[i]] = static_cast<uint32_t>(i);
  }
  for (auto& p : x.result_positions) p = last_position[id_of[p]];
}

// Stably by the positions in `result_positions`.
void sort_by_position(Execution& x) {
  auto& positions = x.result_positions;
  // Results mostly come in proposal order already; only otherwise are they moved.
  if (std::is_sorted(positions.begin(), positions.end())) return;
  auto& results = x.out.result.results;
  std::vector<uint32_t> order(results.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return positions[a] < positions[b]; });
  std::vector<ir::ActionResult> sorted;
  std::vector<uint32_t> sorted_positions;
  sorted.reserve(results.size());
  sorted_positions.reserve(results.size());
  for (uint32_t i : order) {
    sorted.push_back(std::move(results[i]));
    sorted_positions.push_back(positions[i]);
  }
  results = std::move(sorted);
  positions = std::move(sorted_positions);
}

// Proposal order, whatever the levels were: stably by the position of each result's action id,
// a repeated id counting at its last position. Leaves each result's position in
// `result_positions`.
void order_results(Execution& x) {
  const auto& actions = x.proposal.actions;
  // With every id once, each result's position is its own action's already.
  if (ids_may_repeat(actions)) move_repeated_ids_last(x);
  sort_by_position(x);
}

void total_cost(Execution& x) {
  ir::ExecutionCost& cost = x.out.result.cost;
  const auto& results = x.out.result.results;
  for (size_t i = 0; i < results.size(); ++i) {
    const ir::ActionResult& r = results[i];
    switch (r.status) {
      case ActionStatus::succeeded:
        ++cost.actions_executed;
        if (x.proposal.actions[x.result_positions[i]].type == ir::ActionType::tool_call) ++cost.tool_calls;
        break;
      case ActionStatus::failed:
      case ActionStatus::rejected: ++cost.actions_executed; break;
      case ActionStatus::skipped: ++cost.actions_skipped; break;
      default: break;
    }
    if (r.duration_ms) cost.total_duration_ms += *r.duration_ms;
  }
  cost.retries = x.counters.retries;
}

// Room made once for what the actions will add: their results, and the writes the proposal
// declares (its state writes and expected effects) in its write log and the state store.
// Takes none of the runtime's locks (the store's own, briefly).
void make_room(Execution& x) {
  const auto& actions = x.proposal.actions;
  x.out.result.results.reserve(actions.size());
  x.result_positions.reserve(actions.size());
  size_t writes = 0;
  for (const auto& a : actions) writes += (a.type == ir::ActionType::state_write) + a.expected_effects.size();
  x.writes.reserve(writes);
  x.rt.state->reserve_writes(writes);
  if (x.options.note_pre_action_states) x.out.pre_action_states.reserve(actions.size());
}

}  // namespace

awaitable<ActionRun> execute_action(Runtime& rt, const ir::Action& action, const std::optional<std::string>& proposal_id) {
  const ClockAnchor clock;
  ActionRun run;
  ActionTask task(rt, action, proposal_id, std::nullopt, nullptr, clock, run.result);
  if (!task.run_inline()) co_await task.run_waiting();
  run.retries = task.retries();
  co_return run;
}

awaitable<ProposalRun> execute_proposal(Runtime& rt, const ir::ActionProposal& proposal, ExecutionOptions options) {
  Execution x(rt, proposal, options);
  x.out.result.proposal_id = proposal.id;
  co_await open_proposal(x);
  if (co_await refused_as_too_large(x)) co_return std::move(x.out);

  x.history_len = rt.state->history_len();
  {
    auto budget = co_await rt.cost_budget.read();
    x.budget = *budget;
  }
  make_room(x);

  // A panic out of an action (a callback's) still takes the proposal's writes back first.
  std::exception_ptr panic;
  try {
    co_await run_levels(x);
  } catch (...) {
    panic = std::current_exception();
  }
  if (panic) {
    co_await roll_back(x);
    co_await close_proposal(x, eventlog::SpanStatus::error);
    std::rethrow_exception(panic);
  }
  if (x.aborted) co_await roll_back(x);

  order_results(x);
  total_cost(x);
  co_await close_proposal(x, x.aborted ? eventlog::SpanStatus::error : eventlog::SpanStatus::ok);
  if (rt.learning_enabled && rt.memory) co_await learn_from_proposal(rt, proposal, x.out.result);
  co_return std::move(x.out);
}

}  // namespace vek::engine
