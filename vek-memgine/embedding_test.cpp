// The embedding queue: what is queued, one batch per drain, what is skipped, a failed batch put
// back, and the blocking flush of the full context build.
#include <gtest/gtest.h>

#include "vek-base/async/runtime.hpp"
#include "vek-base/log.hpp"
#include "vek-memgine/engine.hpp"
#include "vek-memgine/testing/scripted_service.hpp"

namespace vek::memgine {
namespace {

// Checks the embedding queue end to end against a scripted inference service. Ingestion puts node
// indices on the queue, a drain turns them into at most one request, and the service records the
// batches it is sent. The tests compare those texts with the stored vectors and with what is left
// on the queue. Some overwrite the queue by hand to reach states that ingestion alone does not
// produce.
uint32_t fact(Memgine& m, std::string key, std::string body) {
  FactInput f;
  f.fact_id = key;
  f.key = std::move(key);
  f.body = std::move(body);
  f.authority = "peer";
  return m.ingest_fact(std::move(f));
}

struct Embedding : ::testing::Test {
  Embedding() {
    // A vector holds its text's byte length, so a stored value shows which text was embedded.
    service->embedding = [](const std::string& text) { return std::vector<float>{static_cast<float>(text.size())}; };
  }
  uint64_t drain() { return async::block_on(m.embed_pending()); }

  std::shared_ptr<testing::ScriptedService> service = std::make_shared<testing::ScriptedService>();
  Memgine m = Memgine().with_inference(service);
};

TEST(EmbeddingWithoutService, NothingIsQueuedOrSent) {
  Memgine m;
  fact(m, "k", "v");
  m.ingest_skill(SkillInput{.name = "s"});
  EXPECT_TRUE(m.embedding_queue.empty());
  // Pushed by hand, since queueing does nothing without a service. The drain takes the queue
  // before it checks for a service, so the index is dropped.
  m.embedding_queue.push_back(0);
  EXPECT_EQ(async::block_on(m.embed_pending()), 0u);
  EXPECT_TRUE(m.embedding_queue.empty());
}

TEST_F(Embedding, OneBatchOfKeyAndBody) {
  uint32_t a = fact(m, "db", "postgres");
  uint32_t s = m.ingest_skill(SkillInput{.name = "login"});  // the trigger node is not queued
  EXPECT_EQ(m.embedding_queue, (std::vector<uint32_t>{a, s}));
  EXPECT_EQ(drain(), 0u + 2);
  ASSERT_EQ(service->batches.size(), 1u);
  EXPECT_EQ(service->batches[0][0], "db: postgres");
  EXPECT_TRUE(service->batches[0][1].starts_with("login: {\"name\":\"login\""));
  EXPECT_EQ(m.embeddings.at(a), std::vector<float>{12.0f});
  EXPECT_TRUE(m.embedding_queue.empty());
  // An empty queue sends nothing.
  EXPECT_EQ(drain(), 0u);
  EXPECT_EQ(service->batches.size(), 1u);
}

TEST_F(Embedding, SkipsWhatHasAVectorOrNoNodeAndCountsRepeats) {
  uint32_t a = fact(m, "a", "1");
  drain();
  m.graph.set_body(a, "changed");  // not embedded again while it has a vector
  uint32_t b = fact(m, "b", "2");
  // The index a is skipped for its vector and 999 for having no node; b passes twice because
  // vectors are stored only after the request.
  m.embedding_queue = {a, 999, b, b};
  EXPECT_EQ(drain(), 2u);
  EXPECT_EQ(service->batches.back(), (std::vector<std::string>{"b: 2", "b: 2"}));
  // "a: 1" is 4 bytes; the changed body would have given 10.
  EXPECT_EQ(m.embeddings.at(a), std::vector<float>{4.0f});
  m.embedding_queue = {a};
  EXPECT_EQ(drain(), 0u);
  EXPECT_EQ(service->batches.size(), 2u);
}

TEST_F(Embedding, AFailedBatchGoesBackOnTheQueue) {
  log::CaptureSink sink;
  service->embedding = nullptr;
  uint32_t a = fact(m, "a", "1"), b = fact(m, "b", "2");
  EXPECT_EQ(drain(), 0u);
  EXPECT_EQ(m.embedding_queue, (std::vector<uint32_t>{a, b}));
  EXPECT_TRUE(m.embeddings.empty());
  auto records = sink.records();
  ASSERT_EQ(records.size(), 3u);  // two ingestions, then the warning
  EXPECT_EQ(records[2].level, log::Level::warn);
  EXPECT_EQ(records[2].message, "embed_pending failed, nodes re-queued");
  EXPECT_EQ(records[2].fields[0].value, "model not found: Qwen3-Embedding-0.6B");
  EXPECT_EQ(records[2].fields[1].key, "nodes_requeued");
  EXPECT_EQ(records[2].fields[1].value, "2");
  service->embedding = [](const std::string&) { return std::vector<float>{1.0f}; };
  EXPECT_EQ(drain(), 2u);
  // The failed request is recorded too, so this shows the retry sending the same texts in order.
  EXPECT_EQ(service->batches[0], service->batches[1]);
}

TEST_F(Embedding, OnlyAFullBuildOnARuntimeThreadFlushes) {
  fact(m, "a", "1");
  m.build_context("a");  // a plain thread has no runtime to drive the request
  EXPECT_TRUE(service->batches.empty());
  async::block_on([&]() -> boost::asio::awaitable<void> {
    m.build_layered_context("a", std::nullopt, ContextMode::fast);
    EXPECT_TRUE(service->batches.empty());
    // The fact is still queued: the plain-thread build returned before taking the queue, and fast
    // mode did not flush.
    m.build_context("a");
    co_return;
  }());
  EXPECT_EQ(service->batches.size(), 1u);
  EXPECT_EQ(m.embeddings.size(), 1u);
}

}  // namespace
}  // namespace vek::memgine
