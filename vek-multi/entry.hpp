// The pattern entry points over JSON text: each reads its arguments in the order its error texts
// are checked, makes the call's shared parts, runs the pattern and writes its result as compact
// JSON. Every failure is an error text (the Python functions raise it as RuntimeError).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vek-multi/agent_runner.hpp"

namespace vek::multi {

using EntryResult = std::expected<std::string, std::string>;

boost::asio::awaitable<EntryResult> run_swarm_entry(std::string mode, std::string agents_json, std::string task,
                                                    std::optional<std::string> synthesizer_json,
                                                    std::shared_ptr<AgentRunner> runner);
boost::asio::awaitable<EntryResult> run_pipeline_entry(std::string stages_json, std::string task,
                                                       std::shared_ptr<AgentRunner> runner);
boost::asio::awaitable<EntryResult> run_supervisor_entry(std::string workers_json, std::string supervisor_json,
                                                         std::string task, uint32_t max_rounds,
                                                         std::shared_ptr<AgentRunner> runner);
boost::asio::awaitable<EntryResult> run_map_reduce_entry(std::string mapper_json, std::string reducer_json,
                                                         std::string task, std::string items_json,
                                                         std::shared_ptr<AgentRunner> runner);
boost::asio::awaitable<EntryResult> run_vote_entry(std::string agents_json, std::string task,
                                                   std::optional<std::string> synthesizer_json,
                                                   std::shared_ptr<AgentRunner> runner);

}  // namespace vek::multi
