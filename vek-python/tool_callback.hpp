// The Python callables the native code calls back: the tool function of execute_proposal and
// execute, and the agent function of the multi-agent calls with the process-wide runner slot.
#pragma once

#include <memory>
#include <string>

#include "vek-engine/runtime.hpp"
#include "vek-multi/agent_runner.hpp"
#include "vek-python/py.hpp"

namespace vek::py {

// Calls `tool_fn(name, params_json)` with two str arguments and reads its str answer as any JSON
// value. Failures are the texts "Python tool error: {}" and "invalid tool result JSON: {}". What
// the callable raises that is not an Exception ends the call (rethrow_fatal_python_exception).
// `call` runs on the blocking pool, so the calls of one level overlap whenever the callable lets
// go of the interpreter lock, and a caller's time limit can leave a slow call behind (its answer
// is dropped). Holds one strong reference; may be released on any thread. Made by
// std::make_shared. The runtime should not keep it after the proposal that used it (a callable
// that refers back to its runtime would otherwise keep both alive).
class PyToolCallback final : public engine::ToolCallback, public std::enable_shared_from_this<PyToolCallback> {
 public:
  explicit PyToolCallback(Ref fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<std::expected<json::Value, std::string>> call(std::string tool,
                                                                       json::Value parameters) override;
  // The same work without a coroutine, for tests and synchronous callers.
  std::expected<json::Value, std::string> call_now(const std::string& tool, const json::Value& parameters);

 private:
  Ref fn_;
};

// Calls `agent_fn(spec_json, input)` and reads its answer as an AgentOutput. Like the tool
// callback, each call runs on the blocking pool (see call_queue.hpp), so agents that run in
// parallel overlap whenever their callables let go of the interpreter lock. A run whose waiter
// was cancelled before its call started never calls Python. Made by std::make_shared; one
// runner serves every agent of one call, from any threads.
class PyAgentRunner final : public multi::AgentRunner, public std::enable_shared_from_this<PyAgentRunner> {
 public:
  explicit PyAgentRunner(Ref fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<multi::AgentResult> run(const records::AgentSpec& spec, std::string input,
                                                 std::shared_ptr<engine::Runtime> runtime,
                                                 std::shared_ptr<multi::TaskContext> context) override;

 private:
  Ref fn_;
};

// The runner for a multi-agent call: `agent_fn` when given (not None), else the registered one;
// nullptr with RuntimeError "no agent runner: pass agent_fn or call register_agent_runner() first"
// set when there is neither. Needs the interpreter lock.
std::shared_ptr<PyAgentRunner> agent_runner(PyObject* agent_fn);

}  // namespace vek::py
