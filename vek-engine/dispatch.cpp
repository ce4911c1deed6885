// One attempt of an action: state operations, and tool calls through cache, rate limit,
// engines, callback and built-in tools.
#include "vek-engine/detail/dispatch.hpp"

#include "records/json/json.hpp"
#include "vek-base/async/asio.hpp"
#include "vek-engine/engines.hpp"
#include "vek-engine/executor_messages.hpp"
#include "vek-engine/tools/detail/builtin.hpp"
#include "vek-ir/precondition.hpp"

namespace vek::engine {

namespace {

using boost::asio::awaitable;

// A missing parameter turns into JSON null here instead of an error, so a state write without
// "value" stores null and an assertion without "expected" expects null.
json::Value param_or_null(const ir::Action& action, std::string_view key) {
  const json::Value* v = action.param(key);
  return v ? *v : json::Value();
}

ActionOutcome fail(std::string_view text) { return std::unexpected(std::string(text)); }

// An absent key is a success with null, so the caller can't tell it from a key that holds null.
// The error is for a "key" parameter that is missing or not a string.
ActionOutcome state_read(Runtime& rt, const ir::Action& action) {
  const std::string* key = action.key_param();
  if (!key) return fail(msg::kReadNeedsKey);
  auto v = rt.state->get(*key);
  return v ? std::move(*v) : json::Value();
}

// With a write log the write goes through `set_logged` and carries a time: a default-constructed
// `at` counts as not given and is replaced by the current time. Without a log `at` is ignored. In
// both cases the action's id is recorded as the writer.
ActionOutcome state_write(Runtime& rt, const ir::Action& action, ir::WriteLog* writes, Timestamp at) {
  const std::string* key = action.key_param();
  if (!key) return fail(msg::kWriteNeedsKey);
  if (writes) {
    rt.state->set_logged(*key, param_or_null(action, "value"), action.id, at == Timestamp{} ? vek::now() : at,
                         *writes);
  } else {
    rt.state->set(*key, param_or_null(action, "value"), action.id);
  }
  return json::Value(msg::written(*key));
}

ActionOutcome assertion(Runtime& rt, const ir::Action& action) {
  const std::string* key = action.key_param();
  if (!key) return fail(msg::kAssertNeedsKey);
  json::Value expected = param_or_null(action, "expected");
  // An absent key is compared as null, so asserting null on it succeeds.
  json::Value actual = rt.state->get(*key).value_or(json::Value());
  if (!ir::equal_values(actual, expected))
    return fail(msg::assertion_failed(*key, ir::render_value(actual), ir::render_value(expected)));
  return json::Value::object({{"asserted", *key}, {"value", std::move(actual)}});
}

// The inference tool name a tool call is run under, or null when it is not one.
const char* inference_name(std::string_view tool) {
  // Both names reach the engine as "infer". The caller keeps the original name for the cache, so
  // the two have separate lifetimes and entries.
  if (tool == "infer" || tool == "infer.grounded") return "infer";
  for (const char* name : {"embed", "classify", "transcribe", "synthesize"})
    if (tool == name) return name;
  return nullptr;
}

// The test is a case-sensitive prefix match on the error text: "unknown tool: x" passes the call
// on to the built-in tools, while "Unknown tool" is a final error.
bool declines(const std::string& error) { return error.starts_with(msg::kUnknownToolPrefix); }

awaitable<ActionOutcome> run_inference(Runtime& rt, const std::string& tool, const char* call_name,
                                       json::Value params) {
  // Memory context is added for "infer" calls with a string prompt; the other inference tools get
  // their parameters unchanged.
  if (call_name == std::string_view("infer") && rt.memory) {
    const json::Value* prompt = params.find("prompt");
    if (prompt && prompt->is_string()) {
      std::string context;
      {
        // The inner scope gives the memory lock back before the engine runs, so a slow generation
        // doesn't block other users of the memory.
        auto memory = co_await rt.memory->lock();
        if (*memory) context = (*memory)->build_context(prompt->as_string());
      }
      // A built context replaces a "context" the caller passed; an empty one leaves the caller's
      // in place.
      if (!context.empty()) params.as_object().insert_or_assign("context", std::move(context));
    }
  }
  auto result = co_await rt.inference->run_tool(call_name, params);
  if (result && may_cache(*rt.result_cache, tool)) co_await cache_store(*rt.result_cache, tool, params, *result);
  co_return result;
}

awaitable<ActionOutcome> consolidate(Runtime& rt) {
  records::ConsolidationReport report;
  {
    // This lock stays held across the awaited consolidation and is released before the event log's
    // lock is taken, so the two are not held together. An empty slot leaves the report at its
    // defaults, and the event is still logged.
    auto memory = co_await rt.memory->lock();
    if (*memory) report = co_await (*memory)->consolidate();
  }
  json::Array domains;
  for (const auto& d : report.domains_evolved) domains.emplace_back(d);
  json::Object data{{"expired_pruned", report.expired_pruned},
                    {"superseded_gc", report.superseded_gc},
                    {"stale_embeddings_removed", report.stale_embeddings_removed},
                    {"nodes_embedded", report.nodes_embedded},
                    {"total_nodes", report.total_nodes},
                    {"total_edges", report.total_edges},
                    {"domains_evolved", json::Value(std::move(domains))}};
  {
    auto log = co_await rt.event_log->lock();
    log->append(eventlog::EventKind::consolidated, std::nullopt, std::nullopt, std::move(data));
  }
  co_return json::to_value(report);
}

// The coroutine keeps references to `rt` and `action`, and `name` points into the action, so both
// must outlive every suspension. Each step either returns or falls through to the next.
awaitable<ActionOutcome> tool_call(Runtime& rt, const ir::Action& action) {
  if (!action.tool) co_return fail(msg::kNoTool);
  const std::string& name = *action.tool;
  json::Value params(action.parameters);

  // Most tools have neither a lifetime nor a rate limit: both are known without suspending.
  if (may_cache(*rt.result_cache, name))
    if (auto hit = co_await cache_lookup(*rt.result_cache, name, params)) co_return std::move(*hit);
  // The token is taken after the cache lookup, so a hit costs none. A call that later fails or
  // finds no handler has still spent its token.
  if (may_limit(*rt.rate_limiter, name)) co_await acquire_token(*rt.rate_limiter, name);

  // Without an attached engine an inference tool is handled like any other name and may be
  // answered by the callback.
  if (const char* call_name = inference_name(name); call_name && rt.inference)
    co_return co_await run_inference(rt, name, call_name, std::move(params));

  if (name == "memory.consolidate") {
    if (!rt.memory) co_return fail(msg::kConsolidateNeedsMemory);
    co_return co_await consolidate(rt);
  }

  // The slot is read without suspending while its lock is free.
  std::shared_ptr<ToolCallback> callback;
  // The shared pointer is copied out and the lock released before the call, so the callback stays
  // alive even if the slot is replaced while it runs.
  if (auto slot = rt.tool_callback.try_lock()) {
    callback = **slot;
  } else {
    auto held = co_await rt.tool_callback.lock();
    callback = *held;
  }
  if (callback) {
    auto result = co_await callback->call(name, params);
    if (result) {
      if (may_cache(*rt.result_cache, name)) co_await cache_store(*rt.result_cache, name, params, *result);
      co_return result;
    }
    // An error other than a decline ends the call here. After a decline with no built-in tool of
    // that name, the caller sees the "no handler" text instead of the callback's.
    if (!declines(result.error())) co_return result;
  }

  if (tools::BuiltinTool builtin = tools::find_builtin(name)) {
    // The file tools walk trees and read and write files: off the driving thread.
    tools::ToolResult result;
    if (tools::touches_files(name)) {
      // The lambda owns copies because the worker may still be running after this coroutine was
      // dropped by a timeout; `params` is also needed below for the cache key.
      result = co_await async::spawn_blocking([builtin, params] { return builtin(params); });
    } else {
      result = builtin(params);
    }
    if (result && may_cache(*rt.result_cache, name)) co_await cache_store(*rt.result_cache, name, params, *result);
    co_return result;
  }
  co_return fail(msg::no_handler(name));
}

}  // namespace

// An empty optional means "not answered here", which differs from an answered action whose outcome
// is an error. The line after the switch is reached just for a value outside the four types.
std::optional<ActionOutcome> dispatch_at_once(Runtime& rt, const ir::Action& action, ir::WriteLog* writes,
                                              Timestamp at) {
  switch (action.type) {
    case ir::ActionType::state_read: return state_read(rt, action);
    case ir::ActionType::state_write: return state_write(rt, action, writes, at);
    case ir::ActionType::assertion: return assertion(rt, action);
    case ir::ActionType::tool_call: return std::nullopt;
  }
  return fail(msg::kNoTool);
}

namespace {

// The result is dereferenced unchecked, so a tool call must not come here; `dispatch_action`
// routes those away first.
awaitable<ActionOutcome> state_operation(Runtime& rt, const ir::Action& action, ir::WriteLog* writes, Timestamp at) {
  co_return std::move(*dispatch_at_once(rt, action, writes, at));
}

}  // namespace

// This is a plain function returning one of two coroutines, so the action, and the write log if
// given, must stay alive until the returned awaitable has finished.
awaitable<ActionOutcome> dispatch_action(Runtime& rt, const ir::Action& action, ir::WriteLog* writes, Timestamp at) {
  // A tool call's own coroutine is handed out as it is, a frame fewer per call; both start
  // only when awaited.
  if (action.type == ir::ActionType::tool_call) return tool_call(rt, action);
  return state_operation(rt, action, writes, at);
}

}  // namespace vek::engine
