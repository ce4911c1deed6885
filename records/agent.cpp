// Reading the agent records with the context each entry point puts in front of a read error.
#include "records/agent.hpp"

#include "records/read_context.hpp"

namespace vek::records {

Result<std::vector<AgentSpec>> read_agent_specs(std::string_view argument, std::string_view text) {
  return read_argument<std::vector<AgentSpec>>(argument, text);
}

Result<AgentSpec> read_agent_spec(std::string_view argument, std::string_view text) {
  return read_argument<AgentSpec>(argument, text);
}

Result<AgentOutput> read_agent_output(std::string_view text) { return read_argument<AgentOutput>("AgentOutput", text); }

}  // namespace vek::records
