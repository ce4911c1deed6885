// Content tests and the context-fit estimate of generation requests.
#include "vek-inference/detail/request_content.hpp"

#include "vek-inference/detail/generation.hpp"
#include "vek-inference/registry.hpp"

namespace vek::inference {

namespace {

// Walks the content blocks of a generation request, both its image list and its multimodal user
// messages, and stops at the first block that passes a test; the audio and video checks are this
// walk with different predicates. Separately, the fit estimate adds the requested output to the
// estimated tokens and compares the sum with the context length of a model found in the registry.
// Neither the request nor the registry is changed.
template <class Test>
bool any_block(const records::GenerateRequest& r, Test test) {
  if (r.images) {
    for (const auto& b : *r.images) {
      if (test(b)) return true;
    }
  }
  if (r.messages) {
    for (const auto& m : *r.messages) {
      // Other message kinds give null here and are skipped, so blocks are looked for in multimodal
      // user messages only.
      const auto* mm = std::get_if<records::Message::UserMultimodal>(&m.kind);
      if (mm == nullptr) continue;
      for (const auto& b : mm->content) {
        if (test(b)) return true;
      }
    }
  }
  return false;
}

}  // namespace

// A video counts in each of its three forms: path, URL or base64. A form left out here would also
// be missed by has_video_content.
bool is_video_block(const records::ContentBlock& block) {
  return std::holds_alternative<records::ContentBlock::VideoPath>(block.kind) ||
         std::holds_alternative<records::ContentBlock::VideoUrl>(block.kind) ||
         std::holds_alternative<records::ContentBlock::VideoBase64>(block.kind);
}

bool is_audio_block(const records::ContentBlock& block) {
  return std::holds_alternative<records::ContentBlock::AudioPath>(block.kind) ||
         std::holds_alternative<records::ContentBlock::AudioUrl>(block.kind) ||
         std::holds_alternative<records::ContentBlock::AudioBase64>(block.kind);
}

bool has_audio_content(const records::GenerateRequest& request) { return any_block(request, is_audio_block); }

bool has_video_content(const records::GenerateRequest& request) { return any_block(request, is_video_block); }

RequestFit estimate_request_fit(const ModelRegistry& registry, const records::GenerateRequest& request,
                                const std::optional<std::string_view>& model) {
  RequestFit fit;
  fit.estimated_tokens = estimate_request_tokens(request);
  // The early returns still carry the token estimate; the other fields keep the defaults of
  // RequestFit when the model is absent, unknown or has a context length of 0.
  if (!model) return fit;
  const records::ModelSchema* s = registry.get(*model);
  // An id match wins; the name is tried only when no id matches.
  if (s == nullptr) s = registry.find_by_name(*model);
  if (s == nullptr || s->context_length == 0) return fit;
  fit.context_length = s->context_length;
  // Saturating: an outside max_tokens near the u64 limit must not wrap into a fit.
  const uint64_t need = request.params.max_tokens > UINT64_MAX - fit.estimated_tokens
                            ? UINT64_MAX
                            : fit.estimated_tokens + request.params.max_tokens;
  // A request that fills the context exactly still fits: 1000 estimated plus 3096 requested passes
  // for 4096.
  fit.fits = need <= s->context_length;
  return fit;
}

}  // namespace vek::inference
