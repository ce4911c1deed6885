// The swarm run: its three modes and the synthesis of its outputs.
#include "vek-multi/patterns/detail/swarm.hpp"

#include <fmt/format.h>

#include "vek-base/log.hpp"
#include "vek-multi/detail/agent_tasks.hpp"
#include "vek-multi/detail/messages.hpp"
#include "vek-multi/task_context.hpp"

namespace vek::multi {

using boost::asio::awaitable;
using records::AgentOutput;
using records::AgentSpec;
using records::SwarmMode;
using records::SwarmResult;

namespace {

// Runs a group of agents in one of three modes and condenses their outputs into one summary.
// swarm_future picks the mode, collects the outputs, then hands them to synthesize_outputs. Debate
// mode calls swarm_future again for its two rounds, both parallel, so the recursion is one level
// deep. Errors returned by the runner become outputs in place, which keeps outputs in agent order,
// and successful answers are also recorded in the shared state for later readers.
constexpr size_t kFindingLimit = 300;
constexpr size_t kSynthesisLimit = 500;

// One agent's run with its own runtime, the tools registered first.
awaitable<AgentResult> run_agent(const AgentSpec& spec, const std::string& input, const std::shared_ptr<AgentRunner>& runner,
                                 const SharedParts& parts, std::shared_ptr<TaskContext> context) {
  auto runtime = parts.agent_runtime();
  co_await register_agent_tools(*runtime, spec);
  co_return co_await runner->run(spec, input, std::move(runtime), std::move(context));
}

// All agents at once on the task; answers recorded in list order once every run has ended.
awaitable<std::vector<AgentOutput>> run_parallel(const Swarm& swarm, const std::string& task,
                                                 const std::shared_ptr<AgentRunner>& runner, const SharedParts& parts) {
  // One context is shared by the whole group, while each agent gets a runtime of its own.
  auto context = TaskContext::make();
  // run_agent takes the spec, task, runner and parts by reference. That holds because this
  // coroutine stays suspended, with its caller's objects alive, until every run has been joined.
  auto joined = co_await run_concurrently(swarm.agents.size(), [&](size_t i) {
    return run_agent(swarm.agents[i], task, runner, parts, context);
  });
  std::vector<AgentOutput> outputs;
  outputs.reserve(joined.size());
  for (size_t i = 0; i < joined.size(); ++i) {
    const std::string& name = swarm.agents[i].name;
    // The result list has one entry per agent, so the index recovers the name even when the run
    // ended abnormally and left no output to read it from.
    if (auto* failure = std::get_if<1>(&joined[i])) {
      outputs.push_back(failed_output(name, std::move(*failure), 0.0));
    } else if (auto& result = std::get<0>(joined[i]); result) {
      // Must come before the move on the next line, which empties the result.
      record_answer(*parts.state, *result);
      outputs.push_back(std::move(*result));
    } else {
      outputs.push_back(failed_output(name, result.error().text(), 0.0));
    }
  }
  co_return outputs;
}

// One agent after another, each given the task and the findings of those before it.
awaitable<std::vector<AgentOutput>> run_sequential(const Swarm& swarm, const std::string& task,
                                                   const std::shared_ptr<AgentRunner>& runner, const SharedParts& parts) {
  auto context = TaskContext::make();
  std::vector<AgentOutput> outputs;
  outputs.reserve(swarm.agents.size());
  for (const auto& spec : swarm.agents) {
    // The test is on recorded outputs, failed ones included: the first agent gets the bare task,
    // and the second gets the findings form even if the first one failed.
    std::string input =
        outputs.empty() ? task : fmt::format(fmt::runtime(msg::kPriorFindings), task, excerpt_lines(outputs, kFindingLimit));
    auto runtime = parts.agent_runtime();
    co_await register_agent_tools(*runtime, spec);
    // Taken after tool registration, so a failed output's time covers the run alone. Parallel
    // failures carry 0.0 instead.
    auto start = std::chrono::steady_clock::now();
    auto result = co_await runner->run(spec, std::move(input), std::move(runtime), context);
    if (result) {
      // Recorded before the next agent starts, so its run can already find this answer in the
      // shared state.
      record_answer(*parts.state, *result);
      outputs.push_back(std::move(*result));
    } else {
      outputs.push_back(failed_output(spec.name, result.error().text(), elapsed_ms(start)));
    }
  }
  co_return outputs;
}

// A copy of `agent` that critiques the other agents' usable first-round answers; `lines` holds
// each usable first-round output's name and excerpt line, in output order.
AgentSpec critic_of(const AgentSpec& agent, const std::string& task,
                    const std::vector<std::pair<std::string_view, std::string>>& lines) {
  std::string others;
  for (const auto& [name, line] : lines) {
    // An agent's own answer is recognised by name only, so agents that share a name are not shown
    // each other's answers.
    if (name == agent.name) continue;
    if (!others.empty()) others.push_back('\n');
    others += line;
  }
  AgentSpec critic = agent;
  critic.name = fmt::format(fmt::runtime(msg::kCriticName), agent.name);
  critic.system_prompt = fmt::format(fmt::runtime(msg::kCriticPrompt), agent.system_prompt, task, others);
  return critic;
}

// A parallel round, then a parallel round of critics; both rounds' outputs in that order.
awaitable<std::expected<std::vector<AgentOutput>, AgentFailed>> run_debate(const Swarm& swarm, const std::string& task,
                                                                           const std::shared_ptr<AgentRunner>& runner,
                                                                           const SharedParts& parts) {
  // The synthesizer is left out of both inner rounds, so it runs at most once, over the combined
  // outputs, when the outer swarm_future summarises.
  Swarm first{swarm.agents, std::nullopt, SwarmMode::parallel};
  auto first_result = co_await swarm_future(first, task, runner, parts);
  if (!first_result) co_return std::unexpected(std::move(first_result.error()));
  std::vector<std::pair<std::string_view, std::string>> lines;
  // The name is kept as a view into first_result's outputs, so those must stay in place until the
  // critics are built.
  for (const auto& o : first_result->outputs)
    if (is_usable(o)) lines.emplace_back(o.name, excerpt_line(o, kFindingLimit));
  Swarm critics{{}, std::nullopt, SwarmMode::parallel};
  critics.agents.reserve(swarm.agents.size());
  // Each critic is built from the complete first round, so an agent early in the list sees the
  // answers of later ones too. Having no usable answers from others leaves that part of the prompt
  // empty, and the critic still runs.
  for (const auto& agent : swarm.agents) critics.agents.push_back(critic_of(agent, task, lines));
  auto second_result = co_await swarm_future(critics, task, runner, parts);
  if (!second_result) co_return std::unexpected(std::move(second_result.error()));
  // Moved only now that the views in lines are no longer read. Two agents give four outputs: both
  // first answers, then both critiques.
  std::vector<AgentOutput> outputs = std::move(first_result->outputs);
  for (auto& o : second_result->outputs) outputs.push_back(std::move(o));
  co_return outputs;
}

// The summary used without a synthesizer's answer: full answers under their agents' names, with a
// blank line between blocks and none at the end.
std::string sections(const std::vector<const AgentOutput*>& usable) {
  std::string out;
  for (const auto* o : usable) {
    if (!out.empty()) out += "\n\n";
    out += fmt::format(fmt::runtime(msg::kSection), o->name, o->answer);
  }
  return out;
}

}  // namespace

// Callable on an rvalue only: it consumes the swarm and returns it by move, so a named swarm has
// to be passed through std::move and not used afterwards.
Swarm Swarm::with_synthesizer(AgentSpec spec) && {
  synthesizer = std::move(spec);
  return std::move(*this);
}

awaitable<std::string> synthesize_outputs(const Swarm& swarm, const std::string& task,
                                          const std::vector<AgentOutput>& outputs,
                                          const std::shared_ptr<AgentRunner>& runner, const SharedParts& parts) {
  // Pointers into the caller's outputs, which must not be moved or resized until this coroutine
  // ends.
  std::vector<const AgentOutput*> usable;
  for (const auto& o : outputs)
    if (is_usable(o)) usable.push_back(&o);
  if (usable.empty()) co_return std::string(msg::kNoAnswer);
  // A lone usable answer is returned word for word, without running the synthesizer: with three
  // outputs of which two failed, the third is the summary.
  if (usable.size() == 1) co_return usable.front()->answer;
  if (swarm.synthesizer) {
    std::string prompt = fmt::format(fmt::runtime(msg::kSynthesisPrompt), task, excerpt_lines(outputs, kSynthesisLimit));
    // The synthesizer sees shortened lines, whereas the fallback below quotes answers in full. If
    // its run returns an error, control drops to that fallback.
    auto result = co_await runner->run(*swarm.synthesizer, std::move(prompt), parts.agent_runtime(), TaskContext::make());
    if (result) co_return std::move(result->answer);
  }
  co_return sections(usable);
}

awaitable<std::expected<SwarmResult, AgentFailed>> swarm_future(const Swarm& swarm, const std::string& task,
                                                                const std::shared_ptr<AgentRunner>& runner,
                                                                const SharedParts& parts) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::info)) span.emplace("multi.swarm");
  std::vector<AgentOutput> outputs;
  switch (swarm.mode) {
    case SwarmMode::parallel:
      outputs = co_await run_parallel(swarm, task, runner, parts);
      break;
    case SwarmMode::sequential:
      outputs = co_await run_sequential(swarm, task, runner, parts);
      break;
    case SwarmMode::debate: {
      auto debated = co_await run_debate(swarm, task, runner, parts);
      // Only debate mode has an error to pass on, and only one that came from its inner
      // swarm_future calls.
      if (!debated) co_return std::unexpected(std::move(debated.error()));
      outputs = std::move(*debated);
      break;
    }
  }
  // The summary has to be finished before outputs is moved into the result. In debate mode it
  // covers both rounds, so critiques count as answers here.
  std::string summary = co_await synthesize_outputs(swarm, task, outputs, runner, parts);
  co_return SwarmResult{task, std::move(outputs), std::move(summary)};
}

}  // namespace vek::multi
