// The asynchronous bodies behind the Python entry points that run proposals. Each runs on the
// shared asynchronous runtime while the calling thread waits; none fails: everything that goes
// wrong in a run is inside the returned result.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vek-base/async/sync.hpp"
#include "vek-engine/runtime.hpp"
#include "vek-ir/action.hpp"
#include "vek-ir/result.hpp"

namespace vek::engine {

// Under the runtime object's execution lock (runs on one object strictly one after another):
// installs `callback` as the tool callback, runs the proposal with its replans, and empties the
// slot again before the lock is released, also when the run throws, so the callable is not
// kept alive by the runtime.
boost::asio::awaitable<ir::ProposalResult> execute_proposal_body(std::shared_ptr<Runtime> rt,
                                                                 async::Mutex& execution_lock,
                                                                 std::shared_ptr<ToolCallback> callback,
                                                                 const ir::ActionProposal& proposal);

// A one-shot run on a fresh runtime that knows only `tool_names` (by name) and `callback`.
boost::asio::awaitable<ir::ProposalResult> execute_body(std::vector<std::string> tool_names,
                                                        std::shared_ptr<ToolCallback> callback,
                                                        const ir::ActionProposal& proposal);

}  // namespace vek::engine
