// The map-reduce pattern: a copy of the mapper per item, at most `max_concurrent` runs in
// progress at once, then one reducer over the usable mapper answers. Awaited like a swarm run,
// on an executor that runs one thing at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/patterns.hpp"
#include "vek-multi/agent_run.hpp"

namespace vek::multi {

struct MapReduce {
  records::AgentSpec mapper;
  records::AgentSpec reducer;
  size_t max_concurrent = 5;
};

// Never fails: mapper failures become outputs, a failed reducer an empty answer.
boost::asio::awaitable<records::MapReduceResult> map_reduce_fan_out(const MapReduce& config, const std::string& task,
                                                                    const std::vector<std::string>& items,
                                                                    const std::shared_ptr<AgentRunner>& runner,
                                                                    const SharedParts& parts);

}  // namespace vek::multi
