// The swarm pattern: a list of agents on one task, run all at once (parallel), one after another
// with the findings so far (sequential), or as a parallel round and a round of critics (debate),
// and their answers condensed into one summary. The other patterns run their groups of agents
// through `swarm_future`. A run may be awaited from any coroutine whose executor runs one thing
// at a time (a strand, or the thread inside block_on): its parallel agents run there side by
// side while their callbacks work elsewhere.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/patterns.hpp"
#include "vek-multi/agent_run.hpp"

namespace vek::multi {

struct Swarm {
  std::vector<records::AgentSpec> agents;
  std::optional<records::AgentSpec> synthesizer;
  records::SwarmMode mode = records::SwarmMode::parallel;

  Swarm with_synthesizer(records::AgentSpec spec) &&;
};

// Runs the swarm. Agent failures become outputs, so this yields an error only in its contract.
boost::asio::awaitable<std::expected<records::SwarmResult, AgentFailed>> swarm_future(
    const Swarm& swarm, const std::string& task, const std::shared_ptr<AgentRunner>& runner, const SharedParts& parts);

// The final summary of a run's outputs; may run the synthesizer once. Never fails.
boost::asio::awaitable<std::string> synthesize_outputs(const Swarm& swarm, const std::string& task,
                                                       const std::vector<records::AgentOutput>& outputs,
                                                       const std::shared_ptr<AgentRunner>& runner,
                                                       const SharedParts& parts);

}  // namespace vek::multi
