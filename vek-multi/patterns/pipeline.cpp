// The pipeline: the swarm's sequential mode over the stages, without a synthesizer.
#include "vek-multi/patterns/detail/pipeline.hpp"

#include "vek-base/log.hpp"
#include "vek-multi/patterns/detail/swarm.hpp"

namespace vek::multi {

// Runs the stages as a sequential swarm without a synthesizer and keeps its outputs, leaving its
// summary unused. A stage whose run returns an error is recorded as an output and the next stage
// still runs.
boost::asio::awaitable<std::expected<PipelineResult, AgentFailed>> run_pipeline(
    const std::vector<records::AgentSpec>& stages, const std::string& task, const std::shared_ptr<AgentRunner>& runner,
    const SharedParts& parts) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::info)) span.emplace("multi.pipeline");
  Swarm swarm{stages, std::nullopt, records::SwarmMode::sequential};
  auto result = co_await swarm_future(swarm, task, runner, parts);
  if (!result) co_return std::unexpected(std::move(result.error()));
  PipelineResult out{task, std::move(result->outputs), {}};
  // Only the last stage counts: if it is unusable the answer stays empty, even when earlier stages
  // answered.
  if (!out.stages.empty() && is_usable(out.stages.back())) out.final_answer = out.stages.back().answer;
  co_return out;
}

}  // namespace vek::multi
