// Skill learning after a proposal: the results become trace events, the memory engine distills
// and stores skills from them, and the domains whose skills do poorly are evolved from the
// proposal's failures. The last step of an execution when the runtime has learning on and a
// memory engine attached; it reads the result and never changes it, and nothing in it can fail
// the execution. Lock order: the memory engine's lock, then the event log's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vek-engine/runtime.hpp"
#include "vek-ir/action.hpp"
#include "vek-ir/result.hpp"

namespace vek::engine {

boost::asio::awaitable<void> learn_from_proposal(Runtime& rt, const ir::ActionProposal& proposal,
                                                 const ir::ProposalResult& result);

}  // namespace vek::engine
