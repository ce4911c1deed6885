// The shared parts of a call, the agent runtime and the conversions around one agent run.
#include "vek-multi/agent_run.hpp"

#include <fmt/format.h>

#include "vek-base/utf8.hpp"
#include "vek-engine/registry.hpp"

namespace vek::multi {

// Makes the state store, event log and policy table once and hands the same three pointers to each
// runtime built from them, so separate runtimes work over common state. Around a run, failures and
// answers both travel as an AgentOutput, and the excerpt functions turn a list of these into
// prompt text.
SharedParts SharedParts::make() {
  return SharedParts{std::make_shared<ir::StateStore>(), std::make_shared<engine::SharedEventLog>(),
                     std::make_shared<engine::PolicyTable>()};
}

std::shared_ptr<engine::Runtime> SharedParts::agent_runtime() const {
  return std::make_shared<engine::Runtime>(engine::Runtime::with_shared_parts(state, event_log, policies));
}

boost::asio::awaitable<void> register_agent_tools(engine::Runtime& runtime, const records::AgentSpec& spec) {
  // Registrations are awaited one at a time, so an exception from one ends the loop and the tools
  // after it are not registered.
  for (const auto& tool : spec.tools) co_await engine::register_tool(runtime, tool);
}

records::AgentOutput failed_output(std::string name, std::string error, double duration_ms) {
  records::AgentOutput out;
  out.name = std::move(name);
  out.duration_ms = duration_ms;
  // Setting the error is what marks the output as failed: is_usable tests whether an error is
  // present, not what it says.
  out.error = std::move(error);
  return out;
}

void record_answer(ir::StateStore& state, const records::AgentOutput& output) {
  // The key is built from the name alone, so two outputs with the same name write to the same key.
  state.set(fmt::format("agent.{}.answer", output.name), json::Value(output.answer), fmt::format("swarm.{}", output.name));
}

bool is_usable(const records::AgentOutput& output) { return !output.error && !output.answer.empty(); }

std::string_view answer_excerpt(std::string_view answer, size_t limit) {
  // With limit 5, "abcdé" is cut to "abcd", because byte 5 would split the two-byte é. The result
  // is a view into the caller's text, which must outlive it.
  return answer.substr(0, utf8::floor_boundary(answer, limit));
}

std::string excerpt_line(const records::AgentOutput& output, size_t limit) {
  return fmt::format("- {}: {}", output.name, answer_excerpt(output.answer, limit));
}

std::string excerpt_lines(const std::vector<records::AgentOutput>& outputs, size_t limit, bool bracketed) {
  std::string lines;
  for (const auto& o : outputs) {
    if (!is_usable(o)) continue;
    // The test is on the text so far, not the index, so a skipped first output leaves no leading
    // newline. With no usable output the result is empty.
    if (!lines.empty()) lines.push_back('\n');
    if (bracketed) {
      fmt::format_to(std::back_inserter(lines), "- [{}] {}", o.name, answer_excerpt(o.answer, limit));
    } else {
      lines += excerpt_line(o, limit);
    }
  }
  return lines;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vek::multi
