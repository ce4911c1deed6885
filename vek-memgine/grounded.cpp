// Grounded generation: build the context, generate, then count the context's facts as shown.
#include "vek-memgine/grounded.hpp"

namespace vek::memgine {

// Answers a prompt with context drafted from the memory, then marks the draft as shown once the
// model has replied. An empty context leaves the request's context unset.
records::GenerateRequest grounded_request(const GroundedPrompt& prompt, std::string context) {
  records::GenerateRequest r;
  r.prompt = prompt.prompt;
  r.model = prompt.model;
  r.params.temperature = 0.7;
  r.params.top_p = 0.9;
  r.params.max_tokens = prompt.max_tokens.value_or(4096);
  if (!context.empty()) r.context = std::move(context);
  return r;
}

boost::asio::awaitable<std::expected<std::string, std::string>> generate_grounded(
    SharedMemgine& memory, std::shared_ptr<InferenceService> service, GroundedPrompt prompt, GroundedAnswer answer) {
  ContextDraft draft;
  {
    // The lock covers only the drafting and is released before the co_await, so a slow model does
    // not block other users of the memory.
    auto engine = memory.lock();
    draft = engine->draft_layered_context(prompt.prompt, std::nullopt, ContextMode::full);
  }
  records::GenerateRequest request = grounded_request(prompt, draft.text);
  std::expected<std::string, std::string> reply;
  if (answer == GroundedAnswer::text) {
    reply = co_await service->generate_text(std::move(request));
  } else {
    reply = co_await service->generate_tracked(std::move(request));
  }
  // A failed generation leaves the facts uncounted.
  if (reply) memory.lock()->mark_shown(draft);
  co_return reply;
}

}  // namespace vek::memgine
