// Map-reduce: one task per item behind a semaphore of permits, results in item order, a reducer.
#include "vek-multi/patterns/detail/map_reduce.hpp"

#include <fmt/format.h>

#include "vek-base/async/sync.hpp"
#include "vek-base/log.hpp"
#include "vek-multi/detail/agent_tasks.hpp"
#include "vek-multi/detail/messages.hpp"
#include "vek-multi/task_context.hpp"

namespace vek::multi {

using boost::asio::awaitable;
using records::AgentOutput;
using records::AgentSpec;

namespace {

// Map-reduce over a list of items: each item gets its own renamed copy of the mapper spec, and all
// copies start together while a semaphore limits how many are inside the runner. The joined
// results come back by index, so outputs[i] belongs to items[i] whatever order the runs ended in.
// A mapper that fails still takes its place in the list, and the reducer runs once after all
// mappers have ended.
constexpr size_t kResultLineLimit = 300;

// One mapper: registers its tools, waits for a permit, runs, gives the permit back.
awaitable<AgentResult> run_map_item(const AgentSpec& spec, std::string input, const SharedParts& parts,
                                    async::Semaphore& slots, const std::shared_ptr<AgentRunner>& runner) {
  auto runtime = parts.agent_runtime();
  co_await register_agent_tools(*runtime, spec);
  // The permit lives in this coroutine's frame, so it is held until the run ends, by return or by
  // exception. Tool registration above does not count against the limit.
  auto permit = co_await slots.acquire();
  co_return co_await runner->run(spec, std::move(input), std::move(runtime), TaskContext::make());
}

}  // namespace

awaitable<records::MapReduceResult> map_reduce_fan_out(const MapReduce& config, const std::string& task,
                                                       const std::vector<std::string>& items,
                                                       const std::shared_ptr<AgentRunner>& runner,
                                                       const SharedParts& parts) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::info)) span.emplace("multi.map_reduce");
  async::Semaphore slots(config.max_concurrent);
  std::vector<AgentSpec> mappers;
  // The vector is filled before any run starts and not touched while they run, because
  // run_map_item keeps a reference to its element.
  mappers.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    mappers.push_back(config.mapper);
    mappers.back().name = fmt::format(fmt::runtime(msg::kMapperName), config.mapper.name, i);
  }
  auto joined = co_await run_concurrently(items.size(), [&](size_t i) {
    return run_map_item(mappers[i], fmt::format(fmt::runtime(msg::kMapperInput), task, items[i]), parts, slots, runner);
  });
  std::vector<AgentOutput> outputs;
  outputs.reserve(joined.size());
  for (size_t i = 0; i < joined.size(); ++i) {
    // Index 1 holds the failure text of a run that ended abnormally, and its output gets the fixed
    // unknown-mapper name; an error the runner returned keeps the mapper's own name.
    if (auto* failure = std::get_if<1>(&joined[i])) {
      outputs.push_back(failed_output(msg::kUnknownMapper, std::move(*failure), 0.0));
    } else if (auto& result = std::get<0>(joined[i]); result) {
      outputs.push_back(std::move(*result));
    } else {
      outputs.push_back(failed_output(mappers[i].name, result.error().text(), 0.0));
    }
  }
  std::string input = fmt::format(fmt::runtime(msg::kReducerInput), task, outputs.size(),
                                  excerpt_lines(outputs, kResultLineLimit, true));
  auto reduced = co_await runner->run(config.reducer, std::move(input), parts.agent_runtime(), TaskContext::make());
  co_return records::MapReduceResult{task, std::move(outputs), reduced ? std::move(reduced->answer) : std::string()};
}

}  // namespace vek::multi
