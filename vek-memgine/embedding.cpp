// The embedding queue: nodes wait for one batched request to the inference service, and their
// vectors are kept by node index.
#include <fmt/format.h>

#include "vek-base/async/block_in_place.hpp"
#include "vek-base/async/thread_role.hpp"
#include "vek-base/log.hpp"
#include "vek-memgine/engine.hpp"
#include "vek-memgine/inference_service.hpp"

namespace vek::memgine {

boost::asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> InferenceService::embed(
    std::vector<std::string> texts) {
  co_return std::unexpected(std::string("inference failed: this inference service does not embed text"));
}

void Memgine::queue_for_embedding(uint32_t index) {
  if (inference_) embedding_queue.push_back(index);
}

boost::asio::awaitable<uint64_t> Memgine::embed_pending() {
  std::vector<uint32_t> taken = std::move(embedding_queue);
  embedding_queue.clear();
  if (taken.empty() || !inference_) co_return 0;

  // Skipped against the vectors as they stood before this run, so an index queued twice is
  // embedded twice.
  std::vector<uint32_t> batch;
  std::vector<std::string> texts;
  for (uint32_t index : taken) {
    if (embeddings.contains(index)) continue;
    const MemoryNode* node = graph.node(index);
    if (!node) continue;
    batch.push_back(index);
    texts.push_back(fmt::format("{}: {}", node->key, node->body));
  }
  if (batch.empty()) co_return 0;

  auto vectors = co_await inference_->embed(std::move(texts));
  if (!vectors) {
    embedding_queue.insert(embedding_queue.end(), batch.begin(), batch.end());
    log::write(log::Level::warn, kEngineLogTarget,
               {{"error", vectors.error()}, {"nodes_requeued", std::to_string(batch.size())}},
               "embed_pending failed, nodes re-queued");
    co_return 0;
  }
  uint64_t stored = 0;
  for (size_t i = 0; i < batch.size() && i < vectors->size(); ++i, ++stored)
    embeddings.insert_or_assign(batch[i], std::move((*vectors)[i]));
  co_return stored;
}

void Memgine::flush_embeddings_blocking() {
  if (embedding_queue.empty() || !inference_) return;
  // Only a thread of the asynchronous runtime has a runtime to drive the request with.
  if (async::current_thread_role() == async::ThreadRole::none) return;
  async::block_in_place(embed_pending());
}

}  // namespace vek::memgine
