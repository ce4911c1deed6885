// The Python tool and agent callbacks, and the process-wide agent runner slot.
#include "vek-python/tool_callback.hpp"

#include <cxxabi.h>

#include <atomic>

#include <boost/system/system_error.hpp>

#include "records/json/json.hpp"
#include "vek-base/async/runtime.hpp"
#include "vek-base/mutex.hpp"
#include "vek-python/call_queue.hpp"
#include "vek-python/entry.hpp"

namespace vek::py {

namespace {

// The failure of a callback that can no longer be called.
std::unexpected<std::string> shutting_down() { return std::unexpected(std::string("the Python interpreter is finalizing")); }

// Calls fn(a, b) with two str arguments; the str answer, or the "TypeName: text" of the failure.
std::expected<std::string, std::string> call_with_two_strings(PyObject* fn, const std::string& a, const std::string& b) {
  Ref pa = Ref::steal(from_str(a));
  Ref pb = Ref::steal(from_str(b));
  if (!pa || !pb) return std::unexpected(take_exception_text());
  Ref args = Ref::steal(PyTuple_Pack(2, pa.get(), pb.get()));
  if (!args) return std::unexpected(take_exception_text());
  Ref result = Ref::steal(call(fn, args.get()));
  if (!result) {
    rethrow_fatal_python_exception();
    return std::unexpected(take_exception_text());
  }
  if (!PyUnicode_Check(result.get())) {
    raise_type(fmt::format("'{}' object cannot be converted to 'PyString'", type_name(result.get())));
    return std::unexpected(take_exception_text());
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(result.get(), &n);
  if (!s) return std::unexpected(take_exception_text());
  return std::string(s, static_cast<size_t>(n));
}

}  // namespace

namespace {

std::expected<json::Value, std::string> tool_answer(std::expected<std::string, std::string> answer) {
  if (!answer) return std::unexpected(fmt::format("Python tool error: {}", answer.error()));
  auto value = json::parse(*answer);
  if (!value) return std::unexpected(fmt::format("invalid tool result JSON: {}", value.error().message));
  return std::move(*value);
}

}  // namespace

std::expected<json::Value, std::string> PyToolCallback::call_now(const std::string& tool, const json::Value& parameters) {
  std::string params_json = json::to_text(parameters);
  std::expected<std::string, std::string> answer;
  {
    Gil gil;
    answer = gil.held() ? call_with_two_strings(fn_.get(), tool, params_json) : shutting_down();
  }
  return tool_answer(std::move(answer));
}

boost::asio::awaitable<std::expected<json::Value, std::string>> PyToolCallback::call(std::string tool,
                                                                                     json::Value parameters) {
  async::Handoff<std::expected<std::string, std::string>> answer;
  // The call may hold the last reference (its proposal already gave the callback up); it is
  // destroyed with the interpreter lock held.
  queue_python_call([self = shared_from_this(), tool = std::move(tool), params = json::to_text(parameters),
                     answer](bool alive) mutable {
    try {
      answer.set_value(alive ? call_with_two_strings(self->fn_.get(), tool, params) : shutting_down());
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      answer.set_exception(std::current_exception());  // what the callable raised that ends the call
    }
  });
  co_return tool_answer(co_await answer.wait());
}

boost::asio::awaitable<multi::AgentResult> PyAgentRunner::run(const records::AgentSpec& spec, std::string input,
                                                              std::shared_ptr<engine::Runtime>,
                                                              std::shared_ptr<multi::TaskContext>) {
  async::Handoff<std::expected<std::string, std::string>> answer;
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  queue_python_call([self = shared_from_this(), spec_json = json::to_text(spec), input = std::move(input), answer,
                     abandoned](bool alive) mutable {
    if (abandoned->load(std::memory_order_acquire)) return;
    try {
      answer.set_value(alive ? call_with_two_strings(self->fn_.get(), spec_json, input) : shutting_down());
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      answer.set_exception(std::current_exception());  // what the callable raised that ends the call
    }
  });
  std::expected<std::string, std::string> text;
  try {
    text = co_await answer.wait();
  } catch (const boost::system::system_error&) {
    abandoned->store(true, std::memory_order_release);  // the caller gave up (an interrupt)
    throw;
  }
  if (!text) co_return std::unexpected(multi::AgentFailed{spec.name, fmt::format("Python agent error: {}", text.error())});
  auto output = records::read_agent_output(*text);
  if (!output) co_return std::unexpected(multi::AgentFailed{spec.name, output.error().message});
  co_return std::move(*output);
}

namespace {

Mutex g_runner_mutex;
Ref g_runner GUARDED_BY(g_runner_mutex);

}  // namespace

std::shared_ptr<PyAgentRunner> agent_runner(PyObject* agent_fn) {
  if (agent_fn) return std::make_shared<PyAgentRunner>(Ref::borrow(agent_fn));
  Ref copy;
  {
    MutexLock lock(g_runner_mutex);
    copy = g_runner.clone();
  }
  if (!copy) {
    raise_runtime("no agent runner: pass agent_fn or call register_agent_runner() first");
    return nullptr;
  }
  return std::make_shared<PyAgentRunner>(std::move(copy));
}

}  // namespace vek::py

namespace vek::py {

VEK_ENTRY(register_agent_runner) {
  Ref old;
  {
    MutexLock lock(g_runner_mutex);
    old = std::exchange(g_runner, Ref::borrow(args[0] ? args[0] : Py_None));
  }
  // The previous runner goes after the slot is unlocked: its finaliser may reach the slot.
  old.reset();
  return none();
}

}  // namespace vek::py
