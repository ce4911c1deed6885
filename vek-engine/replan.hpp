// The replan loop and the executor's one entry for running a proposal. The loop runs the
// proposal once; while the run leaves an action "failed" and the runtime's settings allow, it
// asks the runtime's replanner for a replacement, has the verifier check it, and runs that. When
// it stops it records a trajectory (only with a store attached) and returns the last result.
// It takes one lock at a time and none while a proposal runs, the delay passes or the replanner
// works. The runtimes Python builds have no replanner, so there a proposal runs exactly once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vek-engine/detail/executor_records.hpp"
#include "vek-engine/runtime.hpp"
#include "vek-ir/action.hpp"
#include "vek-ir/result.hpp"

namespace vek::engine {

// What the replanner is given, built fresh for every attempt.
struct ReplanRequest {
  std::string proposal_id;  // of the proposal given to `execute`, also on later attempts
  std::vector<FailedAction> failed_actions;
  std::vector<std::string> succeeded_action_ids;
  std::string source;
  json::Object state;  // the state store as the request was built
  json::Object context;
  size_t initial_action_count = 0;
  uint32_t attempt = 0;            // replans so far + 1
  uint32_t remaining_replans = 0;  // max_replans - attempt, not below 0
};

// Proposes a replacement for a proposal whose run left failures. May be asked from several runs
// at once.
class Replanner {
 public:
  virtual ~Replanner() = default;
  virtual boost::asio::awaitable<std::expected<ir::ActionProposal, std::string>> replan(
      const ReplanRequest& request) = 0;
};

// Runs the proposal inside the replan loop; the last execution's result. Never fails.
boost::asio::awaitable<ir::ProposalResult> execute(Runtime& rt, const ir::ActionProposal& proposal);

}  // namespace vek::engine
