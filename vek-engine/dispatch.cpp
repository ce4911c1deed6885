// One attempt of an action: state operations, and tool calls through cache, rate limit,
// engines, callback and built-in tools.
#include "vek-engine/dispatch.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "records/json/json.hpp"
#include "vek-base/async/asio.hpp"
#include "vek-engine/engines.hpp"
#include "vek-engine/executor_messages.hpp"
#include "vek-engine/tools/builtin.hpp"
#include "vek-ir/precondition.hpp"

namespace vek::engine {

namespace {

using boost::asio::awaitable;

template <int C, int D>
uint64_t siphash(std::string_view data, uint64_t k0, uint64_t k1) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  auto le64 = [](const char* p, size_t n) {
    uint64_t m = 0;
    for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return m;
  };
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = le64(data.data() + i, 8);
    v3 ^= m;
    for (int r = 0; r < C; ++r) round();
    v0 ^= m;
  }
  uint64_t b = (static_cast<uint64_t>(n) << 56) | le64(data.data() + i, n - i);
  v3 ^= b;
  for (int r = 0; r < C; ++r) round();
  v0 ^= b;
  v2 ^= 0xff;
  for (int r = 0; r < D; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

const json::Value* param(const ir::Action& action, std::string_view key) {
  auto it = action.parameters.find(key);
  return it == action.parameters.end() ? nullptr : &it->second;
}

json::Value param_or_null(const ir::Action& action, std::string_view key) {
  const json::Value* v = param(action, key);
  return v ? *v : json::Value();
}

ActionOutcome fail(std::string_view text) { return std::unexpected(std::string(text)); }

ActionOutcome state_read(Runtime& rt, const ir::Action& action) {
  const std::string* key = action.key_param();
  if (!key) return fail(msg::kReadNeedsKey);
  auto v = rt.state->get(*key);
  return v ? std::move(*v) : json::Value();
}

ActionOutcome state_write(Runtime& rt, const ir::Action& action) {
  const std::string* key = action.key_param();
  if (!key) return fail(msg::kWriteNeedsKey);
  rt.state->set(*key, param_or_null(action, "value"), action.id);
  return json::Value(msg::written(*key));
}

ActionOutcome assertion(Runtime& rt, const ir::Action& action) {
  const std::string* key = action.key_param();
  if (!key) return fail(msg::kAssertNeedsKey);
  json::Value expected = param_or_null(action, "expected");
  json::Value actual = rt.state->get(*key).value_or(json::Value());
  if (!ir::equal_values(actual, expected))
    return fail(msg::assertion_failed(*key, ir::render_value(actual), ir::render_value(expected)));
  return json::Value::object({{"asserted", *key}, {"value", std::move(actual)}});
}

// The inference tool name a tool call is run under, or null when it is not one.
const char* inference_name(std::string_view tool) {
  if (tool == "infer" || tool == "infer.grounded") return "infer";
  for (const char* name : {"embed", "classify", "transcribe", "synthesize"})
    if (tool == name) return name;
  return nullptr;
}

bool declines(const std::string& error) { return error.starts_with(msg::kUnknownToolPrefix); }

awaitable<ActionOutcome> run_inference(Runtime& rt, const std::string& tool, const char* call_name,
                                       json::Value params) {
  if (call_name == std::string_view("infer") && rt.memory) {
    const json::Value* prompt = params.find("prompt");
    if (prompt && prompt->is_string()) {
      std::string context;
      {
        auto guard = co_await rt.memory->lock.lock();
        if (rt.memory->engine) context = rt.memory->engine->build_context(prompt->as_string());
      }
      if (!context.empty()) params.as_object().insert_or_assign("context", std::move(context));
    }
  }
  auto result = co_await rt.inference->run_tool(call_name, params);
  if (result) co_await cache_store(*rt.result_cache, tool, params, *result);
  co_return result;
}

awaitable<ActionOutcome> consolidate(Runtime& rt) {
  records::ConsolidationReport report;
  {
    auto guard = co_await rt.memory->lock.lock();
    if (rt.memory->engine) report = co_await rt.memory->engine->consolidate();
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
    auto guard = co_await rt.event_log->lock.lock();
    rt.event_log->value.append(eventlog::EventKind::consolidated, std::nullopt, std::nullopt, std::move(data));
  }
  co_return json::to_value(report);
}

awaitable<ActionOutcome> tool_call(Runtime& rt, const ir::Action& action) {
  if (!action.tool) co_return fail(msg::kNoTool);
  const std::string& name = *action.tool;
  json::Value params(action.parameters);

  if (auto hit = co_await cache_lookup(*rt.result_cache, name, params)) co_return std::move(*hit);
  co_await acquire_token(*rt.rate_limiter, name);

  if (const char* call_name = inference_name(name); call_name && rt.inference)
    co_return co_await run_inference(rt, name, call_name, std::move(params));

  if (name == "memory.consolidate") {
    if (!rt.memory) co_return fail(msg::kConsolidateNeedsMemory);
    co_return co_await consolidate(rt);
  }

  std::shared_ptr<ToolCallback> callback;
  {
    auto guard = co_await rt.tool_callback.lock.lock();
    callback = rt.tool_callback.value;
  }
  if (callback) {
    auto result = co_await callback->call(name, params);
    if (result) {
      co_await cache_store(*rt.result_cache, name, params, *result);
      co_return result;
    }
    if (!declines(result.error())) co_return result;
  }

  if (tools::BuiltinTool builtin = tools::find_builtin(name)) {
    auto result = builtin(params);
    if (result) co_await cache_store(*rt.result_cache, name, params, *result);
    co_return result;
  }
  co_return fail(msg::no_handler(name));
}

}  // namespace

uint64_t siphash13(std::string_view data) { return siphash<1, 3>(data, 0, 0); }

std::string canonical_cache_key(std::string_view tool, const json::Value& params) {
  std::string text = json::to_text(params);
  text.push_back(static_cast<char>(0xff));
  return fmt::format("{}:{:x}", tool, siphash13(text));
}

awaitable<std::optional<json::Value>> cache_lookup(ResultCache& cache, std::string_view tool,
                                                   const json::Value& params) {
  if (!co_await cache.ttl(tool)) co_return std::nullopt;
  std::string key = canonical_cache_key(tool, params);
  std::optional<json::Value> found;
  co_await cache.with_entries([&](auto& entries) {
    auto it = entries.find(key);
    if (it == entries.end()) return;
    if (it->second.is_expired()) {
      entries.erase(it);
      return;
    }
    found = it->second.value;
  });
  (found ? cache.hits : cache.misses).fetch_add(1, std::memory_order_relaxed);
  co_return found;
}

awaitable<void> cache_store(ResultCache& cache, std::string_view tool, const json::Value& params, json::Value value) {
  auto ttl = co_await cache.ttl(tool);
  if (!ttl) co_return;
  std::string key = canonical_cache_key(tool, params);
  CacheEntry entry{std::move(value), MonoClock::now(), *ttl};
  co_await cache.with_entries([&](auto& entries) { entries.insert_or_assign(std::move(key), std::move(entry)); });
}

awaitable<void> acquire_token(RateLimiter& limiter, std::string_view tool) {
  for (;;) {
    std::optional<double> wait;
    co_await limiter.with_bucket(tool, [&](TokenBucket* bucket) {
      if (bucket && !bucket->try_acquire()) wait = bucket->wait_time();
    });
    if (!wait) co_return;
    // Buckets are built only from limits with calls and a positive finite period, so the wait
    // is finite; a wait that is not a number cannot be slept and lets the call through.
    if (std::isnan(*wait)) co_return;
    auto d = std::chrono::duration<double>(std::max(*wait, 0.0));
    auto limit = std::chrono::duration<double>(async::Clock::duration::max());
    co_await async::sleep_for(d >= limit ? async::Clock::duration::max()
                                         : std::chrono::duration_cast<async::Clock::duration>(d));
  }
}

std::optional<ActionOutcome> dispatch_at_once(Runtime& rt, const ir::Action& action) {
  switch (action.type) {
    case ir::ActionType::state_read: return state_read(rt, action);
    case ir::ActionType::state_write: return state_write(rt, action);
    case ir::ActionType::assertion: return assertion(rt, action);
    case ir::ActionType::tool_call: return std::nullopt;
  }
  return fail(msg::kNoTool);
}

awaitable<ActionOutcome> dispatch_action(Runtime& rt, const ir::Action& action) {
  if (action.type == ir::ActionType::tool_call) co_return co_await tool_call(rt, action);
  co_return std::move(*dispatch_at_once(rt, action));
}

}  // namespace vek::engine
