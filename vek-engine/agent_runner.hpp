// The agent runner: what the multi-agent patterns and task runs call once per agent turn. An
// implementation may be called from several tasks at once.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "records/agent.hpp"

namespace vek::engine {

class Runtime;
// What a task run hands its agents; defined with the task runner.
struct TaskContext;

// A failed agent turn; its text form is "agent '{}' failed: {}".
struct AgentFailed {
  std::string agent;
  std::string message;
  std::string text() const { return fmt::format("agent '{}' failed: {}", agent, message); }
};

class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  virtual boost::asio::awaitable<std::expected<records::AgentOutput, AgentFailed>> run(
      const records::AgentSpec& spec, std::string task, std::shared_ptr<Runtime> runtime,
      std::shared_ptr<TaskContext> context) = 0;
};

}  // namespace vek::engine
