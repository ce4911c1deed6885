// The supervisor loop: rounds of workers, a review by the supervisor, approval or feedback.
#include "vek-multi/patterns/detail/supervisor.hpp"

#include <fmt/format.h>

#include "vek-base/log.hpp"
#include "vek-base/text.hpp"
#include "vek-multi/detail/messages.hpp"
#include "vek-multi/patterns/detail/swarm.hpp"
#include "vek-multi/task_context.hpp"

namespace vek::multi {

namespace {

// Repeats a worker round and a review until the supervisor approves or the rounds run out. Each
// round runs the workers as a parallel swarm, shows the supervisor excerpts of their outputs, and
// stores both the outputs and the reply. An approving reply supplies the final answer; any other
// reply is worked into the input of the next round.
constexpr size_t kWorkerLineLimit = 300;
constexpr std::string_view kApproved = "APPROVED";

// "APPROVED" in any case at the start of `s`. No character outside ASCII upper-cases to one of
// these letters, so comparing ASCII letters is the full Unicode comparison.
bool starts_approved(std::string_view s) {
  if (s.size() < kApproved.size()) return false;
  for (size_t i = 0; i < kApproved.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kApproved[i]) return false;
  }
  return true;
}

bool is_separator(char c) { return c == ':' || c == '.' || c == '\n' || c == ' '; }

}  // namespace

bool reply_approves(std::string_view reply) { return starts_approved(trim_start_white_space(reply)); }

std::string approval_summary(std::string_view reply) {
  std::string_view start = trim_start_white_space(reply);
  // The strict size test keeps the separator lookup in bounds: a bare "APPROVED" has 8 characters,
  // so it is returned whole. For "approved: fine " index 8 is ":", and the text from index 9 is
  // trimmed to "fine".
  if (start.size() > kApproved.size() && starts_approved(start) && is_separator(start[kApproved.size()]))
    return std::string(trim_white_space(start.substr(kApproved.size() + 1)));
  return std::string(reply);
}

boost::asio::awaitable<std::expected<SupervisorResult, AgentFailed>> run_supervisor(
    const std::vector<records::AgentSpec>& workers, const records::AgentSpec& supervisor, const std::string& task,
    uint32_t max_rounds, const std::shared_ptr<AgentRunner>& runner, const SharedParts& parts) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::info)) span.emplace("multi.supervisor");
  SupervisorResult out;
  out.task = task;
  std::string input = task;
  for (uint32_t round = 1;; ++round) {
    // Checked before any work, so max_rounds 0 runs nobody and reports empty feedback. With
    // max_rounds 2, the check stops round 3 and quotes the second reply.
    if (round > max_rounds) {
      out.final_answer = fmt::format(fmt::runtime(msg::kMaxRounds),
                                     out.supervisor_feedback.empty() ? std::string() : out.supervisor_feedback.back());
      break;
    }
    Swarm swarm{workers, std::nullopt, records::SwarmMode::parallel};
    auto worked = co_await swarm_future(swarm, input, runner, parts);
    if (!worked) co_return std::unexpected(std::move(worked.error()));
    // Built before the outputs are moved into out.rounds below.
    std::string review =
        fmt::format(fmt::runtime(msg::kReview), task, round, excerpt_lines(worked->outputs, kWorkerLineLimit));
    out.rounds.push_back(std::move(worked->outputs));
    auto reviewed = co_await runner->run(supervisor, std::move(review), parts.agent_runtime(), TaskContext::make());
    if (!reviewed) co_return std::unexpected(std::move(reviewed.error()));
    std::string reply = std::move(reviewed->answer);
    out.supervisor_feedback.push_back(reply);
    if (reply_approves(reply)) {
      out.approved = true;
      out.final_answer = approval_summary(reply);
      break;
    }
    // Starts again from the original task, so workers see only the latest feedback, not a growing
    // history.
    input = fmt::format(fmt::runtime(msg::kFeedbackInput), task, round, reply);
    // With max_rounds at UINT32_MAX the test at the top can never hold, and ++round would wrap to
    // 0; the loop ends here with the same message instead.
    if (round == UINT32_MAX) {
      out.final_answer = fmt::format(fmt::runtime(msg::kMaxRounds), reply);
      break;
    }
  }
  co_return out;
}

}  // namespace vek::multi
