// Action dispatch: the cache key, cache and rate limit around tool calls, the routing order,
// the state actions and their texts.
#include <gtest/gtest.h>

#include "vek-engine/agent_basics.hpp"
#include "vek-engine/detail/dispatch.hpp"
#include "vek-engine/detail/executor_records.hpp"
#include "vek-engine/engines.hpp"
#include "vek-engine/registry.hpp"
#include "vek-engine/testing/executor.hpp"

namespace vek::engine {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::ScriptedCallback;

// Wraps one action's JSON in a proposal and takes it back out, so tests go through the proposal
// parser and may leave out fields such as "id".
ir::Action action(std::string_view json_text) {
  return testing::proposal_of(std::string(R"({"actions":[)") + std::string(json_text) + "]}").actions[0];
}
// Makes success and failure comparable as one string. A JSON string keeps its quotes, so a
// successful text can't be mistaken for an error.
std::string text_of(const ActionOutcome& o) { return o ? json::to_text(*o) : "error: " + o.error(); }

TEST(CacheKey, SipHashAndCanonicalText) {
  // Reference values: CPython's siphash13 with zero keys (PYTHONHASHSEED=0) over text + 0xFF.
  EXPECT_EQ(fmt::format("{:x}", siphash13(std::string("\xff", 1))), "30406ea523c53def");
  // Two bytes fit in the hash's final partial block; the nine bytes of the next case fill one
  // eight-byte block and leave one over, so both paths are covered.
  EXPECT_EQ(fmt::format("{:x}", siphash13("a\xff")), "719b50b9a4f0e9f3");
  EXPECT_EQ(fmt::format("{:x}", siphash13("abcdefgh\xff")), "5cd7657fa7f96c16");
  // The hashed text is {"a":2,"b":1} plus the byte 0xFF, although the input names "b" first.
  EXPECT_EQ(canonical_cache_key("t", *json::parse(R"({"b":1,"a":2})")), "t:4c4df42380b87945");
  EXPECT_EQ(canonical_cache_key("t", *json::parse(R"({"a":1})")), "t:ce95b977d32344d8");
  // 1 and 1.0 have different compact texts, so they get different keys and don't share a cache
  // entry.
  EXPECT_EQ(canonical_cache_key("t", *json::parse(R"({"a":1.0})")), "t:2137d2c86c8ccfd4");
  // Sorting reaches nested objects too: the inner order of "x" and "y" makes no difference.
  EXPECT_EQ(canonical_cache_key("t", *json::parse(R"({"a":{"y":1,"x":2}})")),
            canonical_cache_key("t", *json::parse(R"({"a":{"x":2,"y":1}})")));
}

TEST(DedupKey, TypeToolAndSortedParameters) {
  EXPECT_EQ(dedup_key(action(R"({"type":"tool_call","tool":"t","parameters":{"b":1,"a":2}})")),
            R"("tool_call":t:{"a":2,"b":1})");
  // An action without a tool leaves nothing between the two colons.
  EXPECT_EQ(dedup_key(action(R"({"type":"state_read","parameters":{"key":"k"}})")), R"("state_read"::{"key":"k"})");
}

// Each test gets a fresh runtime. The scripted callback exists but isn't attached; a test that
// wants it puts it into `rt.tool_callback` itself.
struct DispatchTest : ::testing::Test {
  Runtime rt;
  std::shared_ptr<ScriptedCallback> tool = std::make_shared<ScriptedCallback>();
  void SetUp() override {
    // The default reply is the tool's own name, so an answer shows both that the callback ran and
    // which name it was given.
    tool->reply = [](const std::string& name, const json::Value&) -> ActionOutcome { return json::Value(name); };
  }
  // The action is a named local because `dispatch_action` keeps a reference to it until `run` has
  // driven the coroutine to its end.
  std::string dispatch(std::string_view json_text) {
    auto a = action(json_text);
    return text_of(run(dispatch_action(rt, a)));
  }
};

TEST_F(DispatchTest, StateActionsAndTheirTexts) {
  EXPECT_EQ(dispatch(R"({"id":"w","type":"state_write","parameters":{"key":"k"}})"), R"("written: k")");
  // `get` returns an optional, so this proves the key exists and holds null; an absent key would
  // compare unequal.
  EXPECT_EQ(rt.state->get("k"), json::Value());
  EXPECT_EQ(rt.state->changes_since(0)[0].actor, "w");
  EXPECT_EQ(dispatch(R"({"type":"state_read","parameters":{"key":"absent"}})"), "null");
  // Absent state and a missing "expected" both become null, so the assertion holds.
  EXPECT_EQ(dispatch(R"({"type":"assertion","parameters":{"key":"absent"}})"), R"({"asserted":"absent","value":null})");
  rt.state->set("n", 1, "python");
  // The integer 1 and the float 1.0 are different values to an assertion, and the rendered text
  // shows the difference.
  EXPECT_EQ(dispatch(R"({"type":"assertion","parameters":{"key":"n","expected":1.0}})"),
            "error: assertion failed: state['n'] = Number(1), expected Number(1.0)");
  rt.state->set("s", "a\"b\n", "python");
  EXPECT_EQ(dispatch(R"({"type":"assertion","parameters":{"key":"s","expected":[true,{"x":null}]}})"),
            "error: assertion failed: state['s'] = String(\"a\\\"b\\n\"), expected Array [Bool(true), Object {\"x\": Null}]");
  // A key that isn't a string gives the same error as no key at all.
  EXPECT_EQ(dispatch(R"({"type":"state_read","parameters":{"key":5}})"), "error: state_read requires 'key' parameter");
  EXPECT_EQ(dispatch(R"({"type":"state_write","parameters":{}})"), "error: state_write requires 'key' parameter");
  EXPECT_EQ(dispatch(R"({"type":"assertion"})"), "error: assertion requires 'key' parameter");
  EXPECT_EQ(dispatch(R"({"type":"tool_call"})"), "error: tool_call has no tool");
}

TEST_F(DispatchTest, RoutingOrder) {
  // No engine, callback or built-in tool takes this name, so the call falls through every step.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"nothing"})"), "error: no handler for tool 'nothing'");
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"calculate","parameters":{"expression":"1+1"}})"), R"({"result":2.0})");
  rt.tool_callback.without_lock() = tool;
  // The callback answers every tool, the built-in ones too, unless it declines.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"calculate","parameters":{"expression":"1+1"}})"), R"("calculate")");
  // Both texts start with the decline prefix, with and without a tool name after it, so the
  // built-in calculator answers.
  for (const char* error : {"unknown tool", "unknown tool: calculate"}) {
    tool->reply = [error](const std::string&, const json::Value&) -> ActionOutcome { return std::unexpected(error); };
    EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"calculate","parameters":{"expression":"1+1"}})"), R"({"result":2.0})");
  }
  // One text differs in case and the other is a letter short of the prefix. Neither is a decline,
  // so the error is returned although a built-in tool of that name exists.
  for (const char* error : {"Unknown tool", "unknown too"}) {
    tool->reply = [error](const std::string&, const json::Value&) -> ActionOutcome { return std::unexpected(error); };
    EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"calculate"})"), std::string("error: ") + error);
  }
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"memory.consolidate"})"),
            "error: memory.consolidate requires memgine (attach with with_learning)");
  // One call with the echo reply, two declines and two final errors make five; the first two
  // dispatches ran before the callback was attached.
  EXPECT_EQ(tool->calls.size(), 5u);  // consolidation never asks the callback
}

TEST_F(DispatchTest, CachedResultsBeforeTheRateLimitAndOnlyWithALifetime) {
  rt.tool_callback.without_lock() = tool;
  // Each real run returns the next number, so a repeated number proves a cached answer and a new
  // one proves the tool ran.
  int n = 0;
  tool->reply = [&](const std::string&, const json::Value&) -> ActionOutcome { return json::Value(++n); };
  ir::ToolEntry entry = ir::bare_tool_entry("slow");
  entry.cache_ttl_secs = 10;
  // One token, refilled at 1 / 0.2 = 5 per second, so the bucket is empty after one call and full
  // again 200 ms later.
  entry.rate_limit = ir::RateLimit{1, 0.2};
  ASSERT_TRUE(run(insert_tool(rt, entry)));
  // Fills the cache and takes the bucket's single token; the timings below depend on both.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"slow","parameters":{"b":1,"a":2}})"), "1");
  // Same parameters in another order: served from the cache, with no token needed.
  auto start = async::Clock::now();
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"slow","parameters":{"a":2,"b":1}})"), "1");
  EXPECT_LT(async::Clock::now() - start, 150ms);
  EXPECT_EQ(rt.result_cache->hits.load(), 1u);
  // A miss waits for the bucket to refill (one call per 0.2 s).
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"slow","parameters":{"a":3}})"), "2");
  // The bound is below the 200 ms refill because `start` was read a little after the token was
  // taken.
  EXPECT_GE(async::Clock::now() - start, 150ms);
  // A failure is never cached; a tool without a lifetime never is.
  tool->reply = [&](const std::string&, const json::Value&) -> ActionOutcome { return std::unexpected("x"); };
  // Fails under parameters not used before, so the next call with the same ones shows whether the
  // failure was kept.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"slow","parameters":{"a":4}})"), "error: x");
  tool->reply = [&](const std::string&, const json::Value&) -> ActionOutcome { return json::Value(++n); };
  // The failing reply didn't advance the counter, so 3 means the tool really ran again.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"slow","parameters":{"a":4}})"), "3");
  // Two identical calls give 4 and then 5: without a lifetime nothing was stored in between.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"plain"})"), "4");
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"plain"})"), "5");
}

TEST_F(DispatchTest, ExpiredEntriesAreRemovedAndRunAgain) {
  // Zero is a real lifetime, unlike none: the entry below is stored and then expires.
  run(rt.result_cache->set_ttl("t", 0ns));
  auto params = *json::parse(R"({"a":1})");
  run(cache_store(*rt.result_cache, "t", params, json::Value(1)));
  // A lifetime of zero: live only while no time at all has passed.
  std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(run(cache_lookup(*rt.result_cache, "t", params)));
  // Starts at 1 so the check fails if the function passed to `with_entries` doesn't run.
  size_t left = 1;
  run(rt.result_cache->with_entries([&](auto& entries) { left = entries.size(); }));
  // The failed lookup itself removed the entry; no separate cleanup was called.
  EXPECT_EQ(left, 0u);
  // This tool was given no lifetime, so the store call leaves the cache empty.
  run(cache_store(*rt.result_cache, "untimed", params, json::Value(1)));
  run(rt.result_cache->with_entries([&](auto& entries) { left = entries.size(); }));
  EXPECT_EQ(left, 0u);
}

TEST_F(DispatchTest, BucketWaitsWithoutHoldingTheLock) {
  // Two tokens are there at once and refill at five per second, so two calls pass and the third
  // has to wait about 200 ms.
  run(rt.rate_limiter->set_limit("t", TokenBucket(2, 5)));
  auto start = async::Clock::now();
  for (int i = 0; i < 3; ++i) run(acquire_token(*rt.rate_limiter, "t"));
  EXPECT_GE(async::Clock::now() - start, 150ms);  // the third waited for 1/5 s
  // A tool without a bucket returns instead of waiting for one to appear.
  run(acquire_token(*rt.rate_limiter, "unlimited"));
}

// Records the name and parameters as the engine receives them, after any renaming and added
// context. "embed" fails so a test can see what becomes of an engine's error.
struct FakeInference : InferenceTools {
  std::vector<std::pair<std::string, std::string>> calls;
  boost::asio::awaitable<std::expected<json::Value, std::string>> run_tool(std::string name, json::Value params) override {
    calls.emplace_back(name, json::to_text(params));
    if (name == "embed") co_return std::unexpected("inference failed: no model");
    co_return json::Value("generated");
  }
};

// The context is set by the test and returned whatever the query. Consolidation fills in two
// fields to look for later; the skill methods do nothing useful because dispatch doesn't call
// them.
struct FakeMemory : MemoryEngine {
  std::string context;
  std::string build_context(const std::string& query) override { return context; }
  boost::asio::awaitable<records::ConsolidationReport> consolidate() override {
    records::ConsolidationReport r;
    r.expired_pruned = 2;
    r.domains_evolved = {"web"};
    co_return r;
  }
  boost::asio::awaitable<std::vector<records::DistilledSkill>> distill_skills(std::vector<records::TraceEvent>) override {
    co_return std::vector<records::DistilledSkill>{};
  }
  void ingest_distilled_skills(const std::vector<records::DistilledSkill>&) override {}
  double evolution_threshold() const override { return 0.6; }
  std::vector<std::string> domains_needing_evolution(double) override { return {}; }
  boost::asio::awaitable<std::vector<records::DistilledSkill>> evolve_skills(std::vector<records::TraceEvent>,
                                                                             std::string) override {
    co_return std::vector<records::DistilledSkill>{};
  }
};

TEST_F(DispatchTest, EnginesTakeTheirToolsBeforeTheCallback) {
  rt.tool_callback.without_lock() = tool;
  // No engine is attached yet, so the callback answers, and under the full name "infer.grounded".
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"infer.grounded","parameters":{"prompt":"hi"}})"), R"("infer.grounded")");
  auto inference = std::make_shared<FakeInference>();
  auto memory = std::make_shared<FakeMemory>();
  rt.inference = inference;
  // The same call now goes to the engine, which sees it as "infer". Memory is attached after this,
  // so its recorded parameters have no context.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"infer.grounded","parameters":{"prompt":"hi"}})"), R"("generated")");
  rt.memory = std::make_shared<MemorySlot>(memory);
  memory->context = "known facts";
  // The built context replaces the caller's "old"; in the next call the empty one leaves "old" in
  // place.
  dispatch(R"({"type":"tool_call","tool":"infer","parameters":{"prompt":"hi","context":"old"}})");
  memory->context = "";
  dispatch(R"({"type":"tool_call","tool":"infer","parameters":{"prompt":"hi","context":"old"}})");
  // An engine's error is final: the callback is attached and would have answered, but isn't asked.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"embed","parameters":{"prompt":"hi"}})"), "error: inference failed: no model");
  // This name isn't one of the inference tools, so it goes past the attached engine to the
  // callback.
  EXPECT_EQ(dispatch(R"({"type":"tool_call","tool":"generate_image"})"), R"("generate_image")");
  EXPECT_EQ(inference->calls, (std::vector<std::pair<std::string, std::string>>{
                                  {"infer", R"({"prompt":"hi"})"},
                                  {"infer", R"({"context":"known facts","prompt":"hi"})"},
                                  {"infer", R"({"context":"old","prompt":"hi"})"},
                                  {"embed", R"({"prompt":"hi"})"}}));
  // Compares just the start of the report, which also has fields the logged event below leaves
  // out.
  EXPECT_TRUE(dispatch(R"({"type":"tool_call","tool":"memory.consolidate"})")
                  .starts_with(R"({"conv_facts_extracted":0,"domains_evolved":["web"],"embedding_coverage":0.0,)"));
  // Reading without the lock works here because `run` has returned and nothing else uses the log;
  // the reference is into the log's own storage.
  const auto& e = rt.event_log->without_lock().events().back();
  EXPECT_EQ(eventlog::kind_name(e.kind), "consolidated");
  EXPECT_EQ(json::to_text(json::Value(e.data)),
            R"({"domains_evolved":["web"],"expired_pruned":2,"nodes_embedded":0,"stale_embeddings_removed":0,)"
            R"("superseded_gc":0,"total_edges":0,"total_nodes":0})");
}

TEST(AgentBasics, SchemasAndRegistration) {
  auto schemas = builtin_tool_schemas();
  std::vector<std::string> names;
  // Packs name, category and lifetime in seconds into one string, with "-" for a tool that has no
  // lifetime and so isn't cached.
  for (const auto& s : schemas) names.push_back(s.entry.name + "/" + s.category.value_or("") + "/" +
                                                (s.entry.cache_ttl_secs ? std::to_string(*s.entry.cache_ttl_secs) : "-"));
  EXPECT_EQ(names, (std::vector<std::string>{"read_file/filesystem/10", "list_dir/filesystem/5", "find_files/filesystem/5",
                                             "grep_files/filesystem/5", "calculate/utility/3600", "write_file/filesystem/-",
                                             "edit_file/filesystem/-"}));
  // Schemas are picked by position in the list checked above: 6 is edit_file, 1 is list_dir, 0 is
  // read_file and 5 is write_file. A change of order breaks the checks below too.
  EXPECT_EQ(json::to_text(schemas[6].entry.parameters),
            R"({"properties":{"new_text":{"description":"Replacement text","type":"string"},)"
            R"("old_text":{"description":"Existing text to replace. Must match uniquely.","type":"string"},)"
            R"("path":{"description":"Absolute or relative file path","type":"string"}},)"
            R"("required":["path","old_text","new_text"],"type":"object"})");
  EXPECT_EQ(json::to_text(*schemas[1].entry.result_schema),
            R"({"properties":{"entries":{"items":{"properties":{"is_dir":{"type":"boolean"},"name":{"type":"string"},)"
            R"("path":{"type":"string"},"size_bytes":{"type":"integer"}},"type":"object"},"type":"array"}},"type":"object"})");
  EXPECT_TRUE(schemas[0].entry.read_only);
  EXPECT_FALSE(schemas[5].entry.read_only);
  Runtime rt;
  // Registering twice must leave seven tools in both tables, so a repeated registration adds no
  // duplicates.
  run(register_agent_basics(rt));
  run(register_agent_basics(rt));
  EXPECT_EQ(rt.tools->without_lock().size(), 7u);
  EXPECT_EQ(rt.tool_catalog->without_lock().size(), 7u);
  // Registration also passes the lifetimes on to the result cache: an hour for calculate, and none
  // for write_file, whose calls must run each time.
  EXPECT_EQ(run(rt.result_cache->ttl("calculate")), std::chrono::nanoseconds(3600s));
  EXPECT_FALSE(run(rt.result_cache->ttl("write_file")));
}

}  // namespace
}  // namespace vek::engine
