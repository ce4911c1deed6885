// Grounded generation against a fake service: the request it sends, the lock left free while
// the model runs, shown facts only after success; and the poisoned engine lock.
#include "vek-memgine/grounded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "vek-base/async/runtime.hpp"

namespace vek::memgine {
namespace {

// The fixture runs each generation to its end with block_on against a fake that records the
// request, then tries the engine's lock from a second thread, then fails or answers. Fixture and
// fake refer to the same SharedMemgine, so the lock tried is the one the generation must have let
// go. The reply is the prompt behind a prefix for the method called, which lets a test tell plain
// from tracked by the reply. Requests pile up in call order over the runs of one test.
struct FakeService : InferenceService {
  explicit FakeService(SharedMemgine& memory) : memory(memory) {}

  // Both overrides hand this coroutine back without awaiting it, so it takes its parameters by
  // value: references to the override's own parameters would dangle by the time it runs.
  boost::asio::awaitable<std::expected<std::string, std::string>> answer(records::GenerateRequest r, std::string kind) {
    requests.push_back(std::move(r));
    // Another thread can use the engine while the model runs.
    auto other = std::async(std::launch::async, [&] { return memory.lock()->fact_count(); });
    lock_was_free = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (fail) co_return std::unexpected("inference failed: backend down");
    // `r` was moved into the list, so the prompt is read from the recorded request.
    co_return kind + ": " + requests.back().prompt;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> generate_text(records::GenerateRequest r) override {
    return answer(std::move(r), "text");
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> generate_tracked(records::GenerateRequest r) override {
    return answer(std::move(r), "tracked");
  }

  SharedMemgine& memory;
  std::vector<records::GenerateRequest> requests;
  bool fail = false;
  bool lock_was_free = false;
};

struct Grounded : ::testing::Test {
  std::expected<std::string, std::string> run(GroundedPrompt p, GroundedAnswer a = GroundedAnswer::text) {
    return async::block_on(generate_grounded(memory, service, std::move(p), a));
  }
  void fact(std::string key, std::string body) {
    FactInput f;
    f.fact_id = key;
    f.key = std::move(key);
    f.body = std::move(body);
    f.authority = "peer";
    memory.lock()->ingest_fact(std::move(f));
  }
  SharedMemgine memory;
  // Declared after `memory`, because the fake binds a reference to it when it is built.
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>(memory);
};

TEST_F(Grounded, AnEmptyMemorySendsNoContextAndTheDefaults) {
  EXPECT_EQ(run({"hello"}), "text: hello");
  ASSERT_EQ(service->requests.size(), 1u);
  const records::GenerateRequest& r = service->requests[0];
  // With only the prompt set, comparing whole records also fails if the request carries some other
  // value that differs from the record's defaults.
  records::GenerateRequest expected;
  expected.prompt = "hello";
  EXPECT_EQ(r, expected);  // no model, no context, temperature 0.7, top_p 0.9, 4096 tokens
  EXPECT_TRUE(service->lock_was_free);
}

TEST_F(Grounded, TheContextGoesWithTheRequestAndItsFactsAreNotRepeated) {
  fact("db", "postgres 16");
  EXPECT_EQ(run({"which db?", "m1", 64}, GroundedAnswer::tracked), "tracked: which db?");
  const records::GenerateRequest& r = service->requests[0];
  EXPECT_EQ(r.model, "m1");
  EXPECT_EQ(r.params.max_tokens, 64u);
  EXPECT_EQ(r.context, "## Current Facts\n- [db] [usr] db: postgres 16");
  EXPECT_TRUE(run({"which db?"}));
  EXPECT_FALSE(service->requests[1].context);
}

TEST_F(Grounded, AFailedGenerationShowsNothingAndLeavesTheEngineUsable) {
  fact("db", "postgres 16");
  service->fail = true;
  EXPECT_EQ(run({"which db?"}), std::unexpected(std::string("inference failed: backend down")));
  service->fail = false;
  EXPECT_TRUE(run({"which db?"}));
  // The failed request sits at index 0, since the fake records before it fails. The fact comes
  // again in full here, where a successful first run would have left the context out.
  EXPECT_EQ(service->requests[1].context, "## Current Facts\n- [db] [usr] db: postgres 16");
}

TEST(SharedMemgine, APanicWhileHeldPoisonsTheLock) {
  SharedMemgine memory;
  EXPECT_EQ(memory.lock()->fact_count(), 0u);
  try {
    // The guard is still alive when the panic unwinds this block, which is what makes the later
    // lock() throw.
    auto engine = memory.lock();
    panic("boom");
  } catch (const Panic&) {
  }
  try {
    memory.lock();
    FAIL() << "locked a poisoned engine";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "called `Result::unwrap()` on an `Err` value: PoisonError { .. }");
  }
}

}  // namespace
}  // namespace vek::memgine
