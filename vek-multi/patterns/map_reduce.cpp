// Map-reduce: one task per item behind a semaphore of permits, results in item order, a reducer.
#include "vek-multi/patterns/map_reduce.hpp"

#include <fmt/format.h>

#include "vek-base/async/sync.hpp"
#include "vek-base/log.hpp"
#include "vek-multi/agent_tasks.hpp"
#include "vek-multi/messages.hpp"
#include "vek-multi/task_context.hpp"

namespace vek::multi {

using boost::asio::awaitable;
using records::AgentOutput;
using records::AgentSpec;

namespace {

constexpr size_t kResultLineLimit = 300;

// One mapper: waits for a permit, runs, gives the permit back; owns its copies.
awaitable<AgentResult> run_map_item(AgentSpec spec, std::string input, std::shared_ptr<engine::Runtime> runtime,
                                    std::shared_ptr<TaskContext> context, std::shared_ptr<async::Semaphore> slots,
                                    std::shared_ptr<AgentRunner> runner) {
  auto permit = co_await slots->acquire();
  co_return co_await runner->run(spec, std::move(input), std::move(runtime), std::move(context));
}

}  // namespace

awaitable<records::MapReduceResult> map_reduce_fan_out(const MapReduce& config, const std::string& task,
                                                       const std::vector<std::string>& items,
                                                       const std::shared_ptr<AgentRunner>& runner,
                                                       const SharedParts& parts) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::info)) span.emplace("multi.map_reduce");
  auto slots = std::make_shared<async::Semaphore>(config.max_concurrent);
  std::vector<AgentTask<AgentResult>> tasks;
  std::vector<std::string> names;
  tasks.reserve(items.size());
  names.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto runtime = parts.agent_runtime();
    AgentSpec spec = config.mapper;
    spec.name = fmt::format(fmt::runtime(msg::kMapperName), config.mapper.name, i);
    co_await register_agent_tools(*runtime, spec);
    names.push_back(spec.name);
    std::string input = fmt::format(fmt::runtime(msg::kMapperInput), task, items[i]);
    tasks.push_back(async::spawn(
        run_map_item(std::move(spec), std::move(input), std::move(runtime), TaskContext::make(), slots, runner)));
  }
  auto joined = co_await join_agent_tasks(std::move(tasks));
  std::vector<AgentOutput> outputs;
  outputs.reserve(joined.size());
  for (size_t i = 0; i < joined.size(); ++i) {
    if (auto* failure = std::get_if<1>(&joined[i])) {
      outputs.push_back(failed_output(msg::kUnknownMapper, std::move(*failure), 0.0));
    } else if (auto& result = std::get<0>(joined[i]); result) {
      outputs.push_back(std::move(*result));
    } else {
      outputs.push_back(failed_output(names[i], result.error().text(), 0.0));
    }
  }
  std::string input = fmt::format(fmt::runtime(msg::kReducerInput), task, outputs.size(),
                                  excerpt_lines(outputs, kResultLineLimit, true));
  auto reduced = co_await runner->run(config.reducer, std::move(input), parts.agent_runtime(), TaskContext::make());
  co_return records::MapReduceResult{task, std::move(outputs), reduced ? std::move(reduced->answer) : std::string()};
}

}  // namespace vek::multi
