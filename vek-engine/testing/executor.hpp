// Small fakes for the executor's tests: a scripted tool callback, proposal builders and event
// readers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "records/json/json.hpp"
#include "vek-base/async/asio.hpp"
#include "vek-engine/detail/dispatch.hpp"
#include "vek-engine/runtime.hpp"
#include "vek-ir/action.hpp"

namespace vek::engine::testing {

// Answers with `reply`, after `delay` when it is set; records each call.
struct ScriptedCallback : ToolCallback {
  std::function<ActionOutcome(const std::string&, const json::Value&)> reply;
  async::Clock::duration delay{};
  std::vector<std::string> calls;

  boost::asio::awaitable<ActionOutcome> call(std::string tool, json::Value params) override {
    calls.push_back(tool);
    if (delay.count() > 0) co_await async::sleep_for(delay);
    co_return reply(tool, params);
  }
};

inline ir::ActionProposal proposal_of(std::string_view json_text) {
  auto p = ir::read_proposal(json_text);
  if (!p) throw std::runtime_error(p.error().text());
  return std::move(*p);
}

// "kind" or "kind@action" for every event of the log, in order.
inline std::vector<std::string> event_kinds(Runtime& rt, bool with_action = false) {
  std::vector<std::string> out;
  for (const auto& e : rt.event_log->without_lock().events()) {
    std::string k(eventlog::kind_name(e.kind));
    if (with_action && e.action_id) k += "@" + *e.action_id;
    out.push_back(std::move(k));
  }
  return out;
}

template <class T>
T run(boost::asio::awaitable<T> work) {
  return async::block_on(std::move(work));
}

}  // namespace vek::engine::testing
