// The vote: voters as a parallel swarm, then a majority count or the synthesizer.
#include "vek-multi/patterns/detail/vote.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "vek-base/log.hpp"
#include "vek-base/text.hpp"
#include "vek-multi/detail/messages.hpp"
#include "vek-multi/patterns/detail/swarm.hpp"
#include "vek-multi/task_context.hpp"

namespace vek::multi {

using records::AgentOutput;

namespace {

// Collects votes by running the voters as a parallel swarm, then settles the winner from the
// usable ones. Without a synthesizer the votes are grouped by vote_key and the largest group wins;
// with one, it reads the vote lines and its answer is the winner. Failed voters stay in the votes
// but do not count towards the ratio.
constexpr size_t kVoteLineLimit = 200;

// The winning answer and its share of the counted votes.
std::pair<std::string, double> majority(const std::vector<const AgentOutput*>& counted) {
  std::unordered_map<std::string, size_t> counts;
  std::vector<std::string> keys;
  keys.reserve(counted.size());
  for (const auto* v : counted) ++counts[keys.emplace_back(vote_key(v->answer))];
  // Needs at least one counted vote, since best is dereferenced and the size is a divisor;
  // vote_round returns earlier when there is none. On a tie, the group met first in the map's
  // unspecified order stays.
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it)
    if (it->second > best->second) best = it;
  // Finds the first voter of the winning group, so the winner keeps that voter's own spelling.
  // "Paris", " paris" and "Rome" give "Paris" with 2/3. The search ends because each map key also
  // stands in keys.
  size_t first = 0;
  while (keys[first] != best->first) ++first;
  return {counted[first]->answer, static_cast<double>(best->second) / static_cast<double>(counted.size())};
}

}  // namespace

std::string vote_key(std::string_view answer) { return unicode_lower(trim_white_space(answer)); }

boost::asio::awaitable<std::expected<records::VoteResult, AgentFailed>> vote_round(
    const Vote& vote, const std::string& task, const std::shared_ptr<AgentRunner>& runner, const SharedParts& parts) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::info)) span.emplace("multi.vote");
  Swarm voters{vote.agents, std::nullopt, records::SwarmMode::parallel};
  auto voted = co_await swarm_future(voters, task, runner, parts);
  if (!voted) co_return std::unexpected(std::move(voted.error()));
  records::VoteResult out{task, std::move(voted->outputs), {}, 0.0};
  std::vector<const AgentOutput*> counted;
  for (const auto& o : out.votes)
    if (is_usable(o)) counted.push_back(&o);
  // No usable vote leaves the winner empty and the ratio at 0.0.
  if (counted.empty()) co_return out;
  if (!vote.synthesizer) {
    std::tie(out.winner, out.agreement_ratio) = majority(counted);
    co_return out;
  }
  // The counted votes are the usable ones, which are all the lines list.
  std::string input = fmt::format(fmt::runtime(msg::kVoteInput), task, excerpt_lines(out.votes, kVoteLineLimit));
  auto picked = co_await runner->run(*vote.synthesizer, std::move(input), parts.agent_runtime(), TaskContext::make());
  // If the synthesizer's run returns an error, the first usable vote wins; the ratio is 1.0 either
  // way and measures no agreement here.
  out.winner = picked ? std::move(picked->answer) : counted.front()->answer;
  out.agreement_ratio = 1.0;
  co_return out;
}

}  // namespace vek::multi
