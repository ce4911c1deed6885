// What every agent run of a pattern or task shares: the parts all agents of one call work over,
// the agent runtime each run gets, and the small conversions around a run (a failure becomes an
// output, an answer is recorded, an answer is cut to an excerpt). Any thread may use these; the
// shared parts lock themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/agent.hpp"
#include "vek-engine/runtime.hpp"
#include "vek-multi/agent_runner.hpp"

namespace vek::multi {

// The state store, event log and policy registry that all agent runs of one call share; made
// empty per call and gone with it.
struct SharedParts {
  std::shared_ptr<ir::StateStore> state;
  std::shared_ptr<engine::SharedEventLog> event_log;
  std::shared_ptr<engine::PolicyTable> policies;

  static SharedParts make();
  // A runtime of its own (tools, cache, limiter) over the three shared parts.
  std::shared_ptr<engine::Runtime> agent_runtime() const;
};

// Registers each tool the agent lists, by name, in the agent's own runtime, in list order.
boost::asio::awaitable<void> register_agent_tools(engine::Runtime& runtime, const records::AgentSpec& spec);

// The output that stands for a failed run: empty answer, no turns, the error text.
records::AgentOutput failed_output(std::string name, std::string error, double duration_ms);

// Writes the answer under "agent.{name}.answer" (the output's name), actor "swarm.{name}".
void record_answer(ir::StateStore& state, const records::AgentOutput& output);

// No error and a non-empty answer.
bool is_usable(const records::AgentOutput& output);

// The answer cut to at most `limit` bytes at a UTF-8 character boundary.
std::string_view answer_excerpt(std::string_view answer, size_t limit);

// "- {name}: {excerpt}" of one output, usable or not.
std::string excerpt_line(const records::AgentOutput& output, size_t limit);
// "- {name}: {excerpt}" for each usable output, joined with "\n"; `bracketed` writes the name
// as "- [{name}] {excerpt}" (the map-reduce form).
std::string excerpt_lines(const std::vector<records::AgentOutput>& outputs, size_t limit, bool bracketed = false);

// Milliseconds since `start` on the monotonic clock, as the patterns report durations.
double elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace vek::multi
