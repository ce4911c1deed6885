// The proposal executor: one proposal run level by level on an executor runtime, and one action
// taken from its checks to its result.
//
// Both are coroutines on the shared asynchronous runtime and have no error result: every
// refusal, failure, skip and rollback is reported in the result records and the event log (a
// panic out of a tool callback passes through, after the rollback). The runtime and the
// proposal must outlive the call. The actions of a level run concurrently inside the caller's
// own task: each runs on the caller's stack until it must wait, and only those that wait
// become coroutines of their own. Tool callbacks and file tools run on the blocking pool. The
// runtime's locks are taken one at a time, and none is held while an action is dispatched,
// during a back-off wait or a timeout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vek-engine/detail/executor_records.hpp"
#include "vek-engine/runtime.hpp"
#include "vek-ir/action.hpp"
#include "vek-ir/result.hpp"

namespace vek::engine {

// An action's result and the attempts it made after the first.
struct ActionRun {
  ir::ActionResult result;
  uint32_t retries = 0;
};

struct ProposalRun {
  ir::ProposalResult result;
  PreActionStates pre_action_states;
};

// Runs one action: the capability, validation and policy checks, then the remembered result of
// an identical idempotent action, then its attempts under its timeout with a doubling back-off,
// and on success its expected effects. Every event carries `proposal_id`.
boost::asio::awaitable<ActionRun> execute_action(Runtime& rt, const ir::Action& action,
                                                 const std::optional<std::string>& proposal_id);

// What an execution keeps beyond its result.
struct ExecutionOptions {
  // The values each action's declared keys had before it ran, which only a stored trajectory
  // reads.
  bool note_pre_action_states = true;
};

// Runs the proposal once: the action-count capability, the dependency levels (a level of two or
// more actions none of which aborts runs concurrently, any other one action at a time under the
// cost budget), the skips after an abort, and on an abort the rollback of the proposal's own
// writes (every key they wrote gets its value from before the proposal; what others wrote
// meanwhile stays). Results come back in proposal order with their totals; skill learning runs
// last when the runtime has it on.
boost::asio::awaitable<ProposalRun> execute_proposal(Runtime& rt, const ir::ActionProposal& proposal,
                                                     ExecutionOptions options = {});

}  // namespace vek::engine
