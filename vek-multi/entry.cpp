// Reading the pattern arguments, running the pattern, writing its result.
#include "vek-multi/entry.hpp"

#include <fmt/format.h>

#include "records/json/json.hpp"
#include "records/read_context.hpp"
#include "vek-multi/detail/messages.hpp"
#include "vek-multi/patterns/detail/map_reduce.hpp"
#include "vek-multi/patterns/detail/pipeline.hpp"
#include "vek-multi/patterns/detail/supervisor.hpp"
#include "vek-multi/patterns/detail/swarm.hpp"
#include "vek-multi/patterns/detail/vote.hpp"

namespace vek::multi {

using boost::asio::awaitable;

namespace {

// Turns JSON text into typed records, runs one pattern over them and turns the outcome back into
// text. Control leaves at the first argument that cannot be read, with the reader's message
// unchanged and before any shared parts are made. After that the call works over fresh
// SharedParts, while the runner comes from the caller. An agent failure gets the prefix of its
// pattern, except in map-reduce, which has no failure branch and writes its result directly.
std::unexpected<std::string> failure(const Error& e) { return std::unexpected(e.message); }
std::unexpected<std::string> failure(const char* text, const AgentFailed& e) {
  // The template arrives as a pointer at run time, so fmt::runtime is needed to skip the
  // compile-time format check. A template that asks for more than this one argument would throw
  // fmt::format_error.
  return std::unexpected(fmt::format(fmt::runtime(text), e.text()));
}

// The optional synthesizer argument: none, one spec, or the error.
Result<std::optional<records::AgentSpec>> read_synthesizer(const std::optional<std::string>& text) {
  // An absent argument is a success that holds an empty optional, so callers must test twice:
  // first for an error, then for a value.
  if (!text) return std::nullopt;
  auto spec = records::read_agent_spec("synthesizer", *text);
  if (!spec) return std::unexpected(std::move(spec.error()));
  return std::optional(std::move(*spec));
}

}  // namespace

// The parameters are taken by value so that the coroutine frame owns them. The pattern gets them
// while this coroutine is suspended on it, so they stay alive until it ends.
awaitable<EntryResult> run_swarm_entry(std::string mode_text, std::string agents_json, std::string task,
                                       std::optional<std::string> synthesizer_json,
                                       std::shared_ptr<AgentRunner> runner) {
  auto agents = records::read_agent_specs("agents", agents_json);
  if (!agents) co_return failure(agents.error());
  // The mode is read after the agents although it comes first in the parameters. If both are bad,
  // the error about the agents is the one returned.
  auto mode = records::read_swarm_mode(mode_text);
  if (!mode) co_return failure(mode.error());
  auto synthesizer = read_synthesizer(synthesizer_json);
  if (!synthesizer) co_return failure(synthesizer.error());
  SharedParts parts = SharedParts::make();
  Swarm swarm{std::move(*agents), std::nullopt, *mode};
  // The single dereference tests the optional inside the expected, and the double one reaches the
  // spec itself. Without a synthesizer the swarm keeps the nullopt it was built with.
  if (*synthesizer) swarm = std::move(swarm).with_synthesizer(std::move(**synthesizer));
  auto result = co_await swarm_future(swarm, task, runner, parts);
  if (!result) co_return failure(msg::kSwarmError, result.error());
  co_return json::to_text(*result);
}

awaitable<EntryResult> run_pipeline_entry(std::string stages_json, std::string task, std::shared_ptr<AgentRunner> runner) {
  auto stages = records::read_agent_specs("stages", stages_json);
  if (!stages) co_return failure(stages.error());
  SharedParts parts = SharedParts::make();
  // The stages are passed in the order the JSON lists them.
  auto result = co_await run_pipeline(*stages, task, runner, parts);
  if (!result) co_return failure(msg::kPipelineError, result.error());
  co_return json::to_text(*result);
}

// max_rounds is handed on as given, with no range check here, so zero also reaches run_supervisor.
awaitable<EntryResult> run_supervisor_entry(std::string workers_json, std::string supervisor_json, std::string task,
                                            uint32_t max_rounds, std::shared_ptr<AgentRunner> runner) {
  auto workers = records::read_agent_specs("workers", workers_json);
  if (!workers) co_return failure(workers.error());
  // Workers are read before the supervisor, which decides the error returned when both are bad.
  auto supervisor = records::read_agent_spec("supervisor", supervisor_json);
  if (!supervisor) co_return failure(supervisor.error());
  SharedParts parts = SharedParts::make();
  auto result = co_await run_supervisor(*workers, *supervisor, task, max_rounds, runner, parts);
  if (!result) co_return failure(msg::kSupervisorError, result.error());
  co_return json::to_text(*result);
}

awaitable<EntryResult> run_map_reduce_entry(std::string mapper_json, std::string reducer_json, std::string task,
                                            std::string items_json, std::shared_ptr<AgentRunner> runner) {
  auto mapper = records::read_agent_spec("mapper", mapper_json);
  if (!mapper) co_return failure(mapper.error());
  auto reducer = records::read_agent_spec("reducer", reducer_json);
  if (!reducer) co_return failure(reducer.error());
  // The items must be a JSON list of strings, such as ["a","b"]. They are read last, so an error
  // in either spec is reported first.
  auto items = records::read_argument<std::vector<std::string>>("items", items_json);
  if (!items) co_return failure(items.error());
  SharedParts parts = SharedParts::make();
  MapReduce config{std::move(*mapper), std::move(*reducer)};
  auto result = co_await map_reduce_fan_out(config, task, *items, runner, parts);
  // The result is written without a dereference or an error test, because map_reduce_fan_out
  // yields a plain value and not an expected.
  co_return json::to_text(result);
}

awaitable<EntryResult> run_vote_entry(std::string agents_json, std::string task,
                                      std::optional<std::string> synthesizer_json, std::shared_ptr<AgentRunner> runner) {
  auto agents = records::read_agent_specs("agents", agents_json);
  if (!agents) co_return failure(agents.error());
  auto synthesizer = read_synthesizer(synthesizer_json);
  if (!synthesizer) co_return failure(synthesizer.error());
  SharedParts parts = SharedParts::make();
  // The optional is moved in whole, so a missing synthesizer stays empty and needs no branch of
  // its own, unlike in the swarm entry.
  Vote vote{std::move(*agents), std::move(*synthesizer)};
  auto result = co_await vote_round(vote, task, runner, parts);
  if (!result) co_return failure(msg::kVoteError, result.error());
  co_return json::to_text(*result);
}

}  // namespace vek::multi
