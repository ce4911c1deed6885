// What a generation request carries beyond its text, and whether it fits a model's context:
// the content tests that decide which backend can take a request, and the token estimate of
// its prompt, context and tools. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "records/generate.hpp"

namespace vek::inference {

class ModelRegistry;

// A video (audio) block: one given by path, URL or base64 data.
bool is_video_block(const records::ContentBlock& block);
bool is_audio_block(const records::ContentBlock& block);

// An audio (video) block in `images` or in the content of a `user_multimodal` message.
bool has_audio_content(const records::GenerateRequest& request);
bool has_video_content(const records::GenerateRequest& request);
// (Whether a request is multimodal at all: `is_multimodal`, generation.hpp.)

struct RequestFit {
  uint64_t estimated_tokens = 0;
  uint64_t context_length = 0;  // 0: unknown
  bool fits = true;
  bool operator==(const RequestFit&) const = default;
};

// The request's token estimate (`estimate_request_tokens`) and, for a model found by id or
// name with a known window, whether it and `max_tokens` fit it.
RequestFit estimate_request_fit(const ModelRegistry& registry, const records::GenerateRequest& request,
                                const std::optional<std::string_view>& model);

}  // namespace vek::inference
