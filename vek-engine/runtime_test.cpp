// Runtimes: what a new one holds, shared parts, the callback slot, registration.
#include <gtest/gtest.h>

#include "vek-base/async/runtime.hpp"
#include "vek-engine/registry.hpp"
#include "vek-engine/runtime.hpp"

namespace vek::engine {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Checks how runtimes are built, shared, given callbacks and filled with tools. Each test runs its
// coroutines to the end with block_on and only then looks at members through without_lock, when no
// task can hold a lock. The callback type here counts its live instances through a pointer to a
// test's own integer, so a replaced callback that is still held somewhere shows up as a count
// above one.
struct CountingCallback : ToolCallback {
  explicit CountingCallback(int* alive) : alive(alive) { ++*alive; }
  ~CountingCallback() override { --*alive; }
  awaitable<std::expected<json::Value, std::string>> call(std::string, json::Value p) override { co_return p; }
  int* alive;
};

TEST(Runtime, NewRuntimeIsEmpty) {
  Runtime rt;
  // The lambda is kept in a named variable because a coroutine lambda's captures live in the
  // closure object, which must outlast the run.
  auto check = [&]() -> awaitable<void> {
    EXPECT_TRUE((co_await registered_tool_names(rt)).empty());
    EXPECT_EQ(co_await event_count(rt), 0u);
    auto g = co_await rt.replan_config.read();
    EXPECT_EQ(*g, (ReplanConfig{0, 0, true}));
  };
  async::block_on(check());
  EXPECT_EQ(rt.policies->without_lock().size(), 0u);
  EXPECT_FALSE(rt.tool_callback.without_lock());
  EXPECT_TRUE(rt.idempotent_results.without_lock().empty());
  EXPECT_FALSE(rt.cost_budget.without_lock() || rt.capabilities.without_lock());
  EXPECT_FALSE(rt.inference || rt.memory || rt.trajectory_store || rt.replanner.without_lock());
  EXPECT_TRUE(rt.tool_catalog->without_lock().empty());
  EXPECT_FALSE(rt.learning_enabled);
  EXPECT_FALSE(rt.event_log->without_lock().path());
  EXPECT_TRUE(rt.state->keys().empty());
}

TEST(Runtime, SharedPartsAndPrivateRest) {
  Runtime first;
  Runtime second = Runtime::with_shared_parts(first.state, first.event_log, first.policies);
  auto run = [&]() -> awaitable<void> {
    {
      // This scope gives the lock back before event_count takes the same lock through the second
      // runtime. Without it the coroutine would wait for a lock it holds itself.
      auto g = co_await first.event_log->lock();
      g->append(eventlog::EventKind::proposal_received, std::nullopt, "p", {});
    }
    EXPECT_EQ(co_await event_count(second), 1u);
    co_await register_tool(first, "only_here");
    EXPECT_EQ((co_await registered_tool_names(first)).size(), 1u);
    // The tool registry is not among the shared parts, so a tool registered in the first runtime
    // stays unknown to the second.
    EXPECT_TRUE((co_await registered_tool_names(second)).empty());
    co_await add_policy(second, "p", [](const ir::Action&, const ir::StateStore&) -> std::optional<std::string> {
      return "no";
    });
  };
  async::block_on(run());
  first.state->set("k", 1, "python");
  EXPECT_TRUE(second.state->exists("k"));
  // The policy was added through the second runtime and is seen through the first, so sharing
  // works in both directions.
  EXPECT_EQ(first.policies->without_lock().size(), 1u);
  EXPECT_NE(first.rate_limiter, second.rate_limiter);
  EXPECT_NE(first.result_cache, second.result_cache);
  EXPECT_NE(first.tool_catalog, second.tool_catalog);
}

TEST(Runtime, CallbackSlotReleasesTheOldOne) {
  // Declared before the runtime so that it still exists when the runtime's destruction releases
  // the last callback, which writes to it.
  int alive = 0;
  Runtime rt = Runtime::with_tool_callback(Runtime(), std::make_shared<CountingCallback>(&alive));
  EXPECT_EQ(alive, 1);
  // The new callback is built before the old one is released, so the count passes through 2 and
  // must be back at 1 afterwards.
  rt = Runtime::with_tool_callback(std::move(rt), std::make_shared<CountingCallback>(&alive));
  EXPECT_EQ(alive, 1);
  async::block_on(set_tool_callback(rt, std::make_shared<CountingCallback>(&alive)));
  EXPECT_EQ(alive, 1);
  auto call = [&]() -> awaitable<std::expected<json::Value, std::string>> {
    co_return co_await rt.tool_callback.without_lock()->call("t", json::Value(7));
  };
  EXPECT_EQ(async::block_on(call()), json::Value(7));
  async::block_on(set_replan_config(rt, {2, 50, false}));
  EXPECT_EQ(rt.replan_config.without_lock(), (ReplanConfig{2, 50, false}));
}

TEST(Registry, InsertAndRegister) {
  Runtime rt;
  auto run = [&]() -> awaitable<void> {
    co_await register_tool(rt, "t");
    co_await register_tool(rt, "t");
    {
      auto g = co_await rt.tools->read();
      EXPECT_EQ(g->size(), 1u);
      EXPECT_EQ(g->at("t"), ir::bare_tool_entry("t"));
      EXPECT_EQ(json::to_text(g->at("t").parameters), "{}");
    }
    ir::ToolEntry cached = ir::bare_tool_entry("c");
    cached.cache_ttl_secs = 10;
    // Five calls per one second: the bucket below must hold 5 and refill at 5 / 1 = 5 per second.
    cached.rate_limit = ir::RateLimit{5, 1};
    cached.description = "d";
    EXPECT_TRUE(co_await insert_tool(rt, cached));
    co_await register_tool(rt, "c");  // keeps the lifetime and the bucket
    EXPECT_EQ(co_await rt.result_cache->ttl("c"), std::chrono::nanoseconds(10s));
    auto bucket = co_await rt.rate_limiter->bucket("c");
    // A fatal gtest assertion uses a plain return, which a coroutine does not allow, so the
    // failure is added by hand and the coroutine left with co_return.
    if (!bucket) {
      ADD_FAILURE() << "no bucket";
      co_return;
    }
    EXPECT_EQ(bucket->capacity(), 5.0);
    EXPECT_EQ(bucket->refill_per_second(), 5.0);
    {
      auto g = co_await rt.tools->read();
      // The second registration replaced the entry with a bare one, so the description "d" is gone
      // although the lifetime and bucket stayed.
      EXPECT_EQ(g->at("c").description, "");
    }

    ir::ToolEntry bad = ir::bare_tool_entry("bad");
    bad.rate_limit = ir::RateLimit{0, 1};
    bad.cache_ttl_secs = 3;
    // The entry also carries a lifetime of 3 seconds, so the checks after this one show that a
    // refused limit leaves neither a lifetime nor a name behind.
    auto refused = co_await insert_tool(rt, bad);
    EXPECT_FALSE(refused);
    if (!refused) EXPECT_EQ(refused.error().message, "invalid rate limit for tool 'bad': 0 calls per 1 seconds");
    EXPECT_FALSE(co_await rt.result_cache->ttl("bad"));  // nothing changed
    EXPECT_FALSE((co_await registered_tool_names(rt)).contains("bad"));
    // A period of zero seconds is refused just as zero calls are.
    bad.rate_limit = ir::RateLimit{3, 0};
    EXPECT_FALSE(co_await insert_tool(rt, bad));

    ToolSchema schema{ir::bare_tool_entry("read_file"), "filesystem"};
    schema.entry.read_only = true;
    // One call must reach both the tool registry and the catalog, and the catalog keeps the whole
    // schema, category included.
    EXPECT_TRUE(co_await register_schema(rt, schema));
    EXPECT_TRUE((co_await registered_tool_names(rt)).contains("read_file"));
    EXPECT_EQ(rt.tool_catalog->without_lock().at("read_file"), schema);
  };
  async::block_on(run());
}

}  // namespace
}  // namespace vek::engine
