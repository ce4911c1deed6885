// The supervisor pattern: workers answer concurrently, a supervisor reviews each round and either
// approves (its summary ends the run) or gives feedback that becomes the next round's input,
// for at most `max_rounds` rounds.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vek-multi/agent_run.hpp"

namespace vek::multi {

struct SupervisorResult {
  std::string task;
  std::vector<std::vector<records::AgentOutput>> rounds;
  std::vector<std::string> supervisor_feedback;
  std::string final_answer;
  bool approved = false;
};

// Whether a supervisor reply approves: it begins with "APPROVED" in any case, after leading
// white space. "not approved: ..." and "disapproved" do not.
bool reply_approves(std::string_view reply);
// The final answer of an approving reply: what follows "APPROVED" and one of ":", ".", a line
// feed or a space, trimmed; otherwise the whole reply.
std::string approval_summary(std::string_view reply);

// A failed supervisor run ends the call with that error.
boost::asio::awaitable<std::expected<SupervisorResult, AgentFailed>> run_supervisor(
    const std::vector<records::AgentSpec>& workers, const records::AgentSpec& supervisor, const std::string& task,
    uint32_t max_rounds, const std::shared_ptr<AgentRunner>& runner, const SharedParts& parts);

}  // namespace vek::multi

namespace vek::json {
template <>
struct Record<multi::SupervisorResult> {
  using T = multi::SupervisorResult;
  static constexpr std::string_view name = "SupervisorResult";
  static auto fields() {
    return std::tuple{field("task", &T::task), field("rounds", &T::rounds),
                      field("supervisor_feedback", &T::supervisor_feedback), field("final_answer", &T::final_answer),
                      field("approved", &T::approved)};
  }
};
}  // namespace vek::json
