// The agent runner: what the multi-agent patterns and task runs call once per agent run (the
// runner performs the agent's turns itself). One runner is shared by every agent of a call, so
// an implementation must allow several runs to be in progress at once, from any threads.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "records/agent.hpp"

namespace vek::engine {
class Runtime;
}

namespace vek::multi {

struct TaskContext;

// A failed agent run; its text form is "agent '{}' failed: {}".
struct AgentFailed {
  std::string agent;
  std::string message;
  std::string text() const { return fmt::format("agent '{}' failed: {}", agent, message); }
};

using AgentResult = std::expected<records::AgentOutput, AgentFailed>;

class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  // Runs the agent once on `input`; nothing is retried and no time limit is set here.
  virtual boost::asio::awaitable<AgentResult> run(const records::AgentSpec& spec, std::string input,
                                                  std::shared_ptr<engine::Runtime> runtime,
                                                  std::shared_ptr<TaskContext> context) = 0;
};

}  // namespace vek::multi
