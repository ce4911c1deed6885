// The pipeline pattern: stages that run one after another, each seeing the task and the findings
// of the stages before it; the last stage's usable answer is the pipeline's answer.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vek-multi/agent_run.hpp"

namespace vek::multi {

struct PipelineResult {
  std::string task;
  std::vector<records::AgentOutput> stages;
  std::string final_answer;  // empty unless the last stage's output is usable
};

boost::asio::awaitable<std::expected<PipelineResult, AgentFailed>> run_pipeline(
    const std::vector<records::AgentSpec>& stages, const std::string& task, const std::shared_ptr<AgentRunner>& runner,
    const SharedParts& parts);

}  // namespace vek::multi

namespace vek::json {
template <>
struct Record<multi::PipelineResult> {
  using T = multi::PipelineResult;
  static constexpr std::string_view name = "PipelineResult";
  static auto fields() {
    return std::tuple{field("task", &T::task), field("stages", &T::stages), field("final_answer", &T::final_answer)};
  }
};
}  // namespace vek::json
