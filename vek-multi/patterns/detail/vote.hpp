// The vote pattern: voters answer the task at once; the most frequent answer (compared trimmed
// and lower-cased) wins, or a synthesizer shown the votes picks the winner.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/patterns.hpp"
#include "vek-multi/agent_run.hpp"

namespace vek::multi {

struct Vote {
  std::vector<records::AgentSpec> agents;
  std::optional<records::AgentSpec> synthesizer;
};

// The text two votes are compared by: trimmed of Unicode white space, fully lower-cased.
std::string vote_key(std::string_view answer);

boost::asio::awaitable<std::expected<records::VoteResult, AgentFailed>> vote_round(
    const Vote& vote, const std::string& task, const std::shared_ptr<AgentRunner>& runner, const SharedParts& parts);

}  // namespace vek::multi
