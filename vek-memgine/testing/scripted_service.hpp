// A scripted inference service for the memory engine's tests: replies given in turn (text or
// error), embeddings from a function of the text, and every request kept.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "vek-memgine/inference_service.hpp"

namespace vek::memgine::testing {

class ScriptedService : public InferenceService {
 public:
  using Reply = std::expected<std::string, std::string>;

  boost::asio::awaitable<Reply> generate_text(records::GenerateRequest r) override {
    requests.push_back(std::move(r));
    if (replies.empty()) co_return std::unexpected(std::string("inference failed: no reply scripted"));
    Reply reply = std::move(replies.front());
    replies.pop_front();
    co_return reply;
  }
  boost::asio::awaitable<Reply> generate_tracked(records::GenerateRequest r) override { return generate_text(std::move(r)); }
  boost::asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed(
      std::vector<std::string> texts) override {
    batches.push_back(texts);
    if (!embedding) co_return std::unexpected(std::string("model not found: Qwen3-Embedding-0.6B"));
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(embedding(t));
    co_return out;
  }

  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.prompt);
    return out;
  }

  std::deque<Reply> replies;
  std::vector<records::GenerateRequest> requests;
  // Absent: every embedding batch fails.
  std::function<std::vector<float>(const std::string&)> embedding;
  std::vector<std::vector<std::string>> batches;
};

}  // namespace vek::memgine::testing
