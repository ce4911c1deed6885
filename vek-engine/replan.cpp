// The replan loop around proposal execution.
#include "vek-engine/replan.hpp"

#include <algorithm>

#include "vek-base/async/asio.hpp"
#include "vek-base/log.hpp"
#include "vek-engine/detail/trajectory.hpp"
#include "vek-engine/executor.hpp"
#include "vek-engine/executor_messages.hpp"
#include "vek-engine/registry.hpp"
#include "vek-verify/verifier.hpp"

namespace vek::engine {

namespace {

using boost::asio::awaitable;
using eventlog::EventKind;

// Replacements are checked against the registered tools with this action limit.
constexpr size_t kReplanActionLimit = 100;

// The lock covers a single append. The event carries no action id, which tells the loop's own
// events from those of an action.
awaitable<void> log_event(Runtime& rt, EventKind kind, const std::string& proposal_id, json::Object data) {
  auto log = co_await rt.event_log->lock();
  log->append(kind, std::nullopt, proposal_id, std::move(data));
}

json::Object state_object(const ir::StateStore& state) {
  json::Object out;
  for (auto& [k, v] : state.snapshot()) out.insert_or_assign(k, std::move(v));
  return out;
}

// Only the status `failed` counts: a run that merely has rejected or skipped actions does not
// start a replan.
bool has_failure(const ir::ProposalResult& r) {
  return std::any_of(r.results.begin(), r.results.end(),
                     [](const ir::ActionResult& a) { return a.status == ir::ActionStatus::failed; });
}

}  // namespace

awaitable<ir::ProposalResult> execute(Runtime& rt, const ir::ActionProposal& given) {
  ReplanConfig config;
  {
    // The settings are copied once, so a change made while the proposal runs takes effect at the
    // next `execute`.
    auto settings = co_await rt.replan_config.read();
    config = *settings;
  }
  // The proposal that runs: the given one until a replan replaces it, so it is not copied.
  const ir::ActionProposal* current = &given;
  // Owns the replacement that `current` points to, so it must live as long as the loop and the
  // trajectory call after it.
  std::optional<ir::ActionProposal> replaced;
  // Counts replacements that were accepted or rejected by the verifier; an attempt that ends in a
  // replanner error is not added.
  uint32_t attempts = 0;
  TrajectoryOutcome outcome = TrajectoryOutcome::success;
  ProposalRun run;
  const ExecutionOptions options{.note_pre_action_states = rt.trajectory_store != nullptr};

  for (;;) {
    // Each pass overwrites `run`, so only the last execution reaches the caller and the
    // trajectory.
    run = co_await execute_proposal(rt, *current, options);
    if (!has_failure(run.result)) {
      outcome = attempts == 0 ? TrajectoryOutcome::success : TrajectoryOutcome::replan_success;
      break;
    }
    // With `max_replans` 2 the loop can execute three times, at 0, 1 and 2 attempts. With 0, the
    // first failure ends it as a plain failure, without an exhausted event.
    if (attempts >= config.max_replans) {
      if (attempts == 0) {
        outcome = TrajectoryOutcome::failed;
      } else {
        json::Object data = event_data({{"attempts", attempts}});
        co_await log_event(rt, EventKind::replan_exhausted, given.id, std::move(data));
        outcome = TrajectoryOutcome::replan_exhausted;
      }
      break;
    }
    std::shared_ptr<Replanner> replanner;
    {
      // The pointer is copied out, so the replanner stays alive if the slot changes and the lock
      // is free while it works.
      auto slot = co_await rt.replanner.lock();
      replanner = *slot;
    }
    if (!replanner) {
      outcome = TrajectoryOutcome::failed;
      break;
    }
    const uint32_t attempt = attempts + 1;
    ReplanRequest request;
    request.proposal_id = given.id;
    // The failures are matched with the proposal that just ran, while id, source and context stay
    // those of the given one.
    request.failed_actions = collect_failed_actions(run.result.results, *current);
    request.succeeded_action_ids = collect_succeeded_action_ids(run.result.results);
    request.source = given.source;
    request.state = state_object(*rt.state);
    request.context = given.context;
    request.initial_action_count = given.actions.size();
    request.attempt = attempt;
    request.remaining_replans = config.max_replans > attempt ? config.max_replans - attempt : 0;
    // The request is already built, so its state dates from before the delay.
    if (config.delay_ms > 0) co_await async::sleep_for(async::saturating_ms(config.delay_ms));
    json::Object attempted = event_data({{"attempt", attempt}, {"failed_count", request.failed_actions.size()}});
    co_await log_event(rt, EventKind::replan_attempted, given.id,
                       std::move(attempted));
    auto replacement = co_await replanner->replan(request);
    // `attempts` is left as it was: an error on the first attempt is recorded with 0 replans.
    if (!replacement) {
      json::Object data = event_data({{"reason", msg::kCallbackError}, {"error", replacement.error()}, {"attempt", attempt}});
      co_await log_event(rt, EventKind::replan_exhausted, given.id,
                         std::move(data));
      outcome = TrajectoryOutcome::failed;
      break;
    }
    if (config.verify_replans) {
      // Names and state are read again here, so tools registered while the replanner worked are
      // known to the check.
      verify::ToolNames names = co_await registered_tool_names(rt);
      auto report = verify::verify_proposal(*replacement, state_object(*rt.state), &names, kReplanActionLimit);
      if (!report.valid) {
        json::Object data = event_data({{"errors", join(collect_verify_errors(report.issues), "; ")}, {"attempt", attempt}});
        co_await log_event(rt, EventKind::replan_rejected, given.id,
                           std::move(data));
        // A rejection uses up an attempt; otherwise a replanner that keeps giving bad proposals
        // would keep the loop going for ever.
        attempts = attempt;
        continue;  // the same proposal runs again
      }
    }
    json::Object received = event_data({{"attempt", attempt}, {"new_action_count", replacement->actions.size()}});
    co_await log_event(rt, EventKind::replan_proposal_received, given.id,
                       std::move(received));
    // From the second replacement on, this assignment overwrites the proposal `current` points to,
    // so nothing may read `current` until it is set again.
    replaced = std::move(*replacement);
    current = &*replaced;
    attempts = attempt;
  }

  // The trajectory takes both proposals: the id and source come from the given one, the action
  // count from the last one run. A failed write leaves the result as it is.
  if (auto error = persist_trajectory(rt, given, *current, run.result, outcome, attempts, run.pre_action_states)) {
    json::Object data = event_data({{"trajectory_persist_error", *error}});
    co_await log_event(rt, EventKind::action_failed, given.id, std::move(data));
    if (log::enabled(log::Level::warn))
      log::write(log::Level::warn, "vek_engine::executor", {{"trajectory_persist_error", *error}},
                 "trajectory not written");
  }
  // A member of a local is not moved implicitly on return, so without `std::move` the results
  // would be copied.
  co_return std::move(run.result);
}

}  // namespace vek::engine
