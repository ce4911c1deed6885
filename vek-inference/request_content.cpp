// Content tests and the context-fit estimate of generation requests.
#include "vek-inference/request_content.hpp"

#include "records/json/write.hpp"
#include "vek-inference/protocol.hpp"
#include "vek-inference/registry.hpp"
#include "vek-inference/remote_helpers.hpp"

namespace vek::inference {

namespace {

template <class Test>
bool any_block(const records::GenerateRequest& r, Test test) {
  if (r.images) {
    for (const auto& b : *r.images) {
      if (test(b)) return true;
    }
  }
  if (r.messages) {
    for (const auto& m : *r.messages) {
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

bool has_audio_content(const records::GenerateRequest& request) { return any_block(request, protocol_detail::is_audio); }

bool has_video_content(const records::GenerateRequest& request) { return any_block(request, protocol_detail::is_video); }

bool has_multimodal_input(const records::GenerateRequest& request) {
  if (request.images && !request.images->empty()) return true;
  if (!request.messages) return false;
  for (const auto& m : *request.messages) {
    if (std::holds_alternative<records::Message::UserMultimodal>(m.kind)) return true;
  }
  return false;
}

RequestFit estimate_request_fit(const ModelRegistry& registry, const records::GenerateRequest& request,
                                const std::optional<std::string_view>& model) {
  RequestFit fit;
  fit.estimated_tokens = estimate_tokens(request.prompt);
  if (request.context) fit.estimated_tokens += estimate_tokens(*request.context);
  if (request.tools) {
    std::string text;
    json::Writer w(text, json::NumberStyle::model);
    w.begin_array();
    for (const auto& t : *request.tools) w.value(t);
    w.end_array();
    fit.estimated_tokens += estimate_tokens(text);
  }
  if (!model) return fit;
  const records::ModelSchema* s = registry.get(*model);
  if (s == nullptr) s = registry.find_by_name(*model);
  if (s == nullptr || s->context_length == 0) return fit;
  fit.context_length = s->context_length;
  // Saturating: an outside max_tokens near the u64 limit must not wrap into a fit.
  const uint64_t need = request.params.max_tokens > UINT64_MAX - fit.estimated_tokens
                            ? UINT64_MAX
                            : fit.estimated_tokens + request.params.max_tokens;
  fit.fits = need <= s->context_length;
  return fit;
}

}  // namespace vek::inference
