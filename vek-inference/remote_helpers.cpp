// Endpoint joining, prompt fitting and token estimates.
#include "vek-inference/detail/remote_helpers.hpp"

#include <limits>

#include "records/json/write.hpp"
#include "vek-base/log.hpp"
#include "vek-base/text.hpp"

namespace vek::inference {

namespace {

// Clamps at the uint64_t maximum instead of wrapping. In the prompt budget a wrapped sum would
// look like a tiny reserve and let an oversized prompt through.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

std::string join_endpoint(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  // A path that is empty or only slashes leaves p empty, which matches every base, so the trimmed
  // base comes back alone.
  if (base.ends_with(p)) return std::string(base);
  std::string out(base);
  out += path;
  return out;
}

// Four bytes count as one token, rounded down, with a floor of 1 even for empty text.
uint64_t estimate_tokens(std::string_view text) { return text.size() < 8 ? 1 : text.size() / 4; }

std::string truncate_prompt_to_context(std::string_view prompt, const std::optional<std::string>& system,
                                       const std::optional<std::vector<json::Value>>& tools,
                                       uint64_t max_tokens, uint64_t context_window) {
  uint64_t tool_tokens = 0;
  // An engaged but empty list still costs one token for its text "[]"; only an absent list is
  // free.
  if (tools) tool_tokens = estimate_tokens(json::to_text(json::Value(json::Array(*tools)), json::NumberStyle::model));
  uint64_t reserved = sat_add(sat_add(max_tokens, tool_tokens), 100);
  if (system) reserved = sat_add(reserved, estimate_tokens(*system));
  uint64_t available = context_window > reserved ? context_window - reserved : 0;
  uint64_t prompt_tokens = estimate_tokens(prompt);
  if (available >= prompt_tokens) return std::string(prompt);

  log::write(log::Level::warn, "vek_inference::remote",
             {{"prompt_tokens", std::to_string(prompt_tokens)},
              {"available_tokens", std::to_string(available)},
              {"context_window", std::to_string(context_window)}},
             "truncating prompt to fit context window (prefer compaction via vek-memgine)");

  uint64_t keep = available > std::numeric_limits<uint64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max()
                                                                        : available * 4;
  // Only an empty prompt gets here with nothing to cut: it is estimated at one token, so with 0
  // available it misses the earlier return.
  if (keep >= prompt.size()) return std::string(prompt);
  size_t start = prompt.size() - static_cast<size_t>(keep);
  while (start < prompt.size() && (static_cast<unsigned char>(prompt[start]) & 0xC0) == 0x80) ++start;
  std::string_view tail = prompt.substr(start);
  size_t cut = tail.find('\n');
  if (cut == std::string_view::npos) cut = tail.find(' ');
  // The separator itself stays at the front of the tail and the trim below removes it. Without any
  // separator the whole tail is kept.
  if (cut != std::string_view::npos) tail.remove_prefix(cut);
  tail = trim_start_white_space(tail);
  std::string out = "[...truncated...]\n";
  out += tail;
  return out;
}

InferenceResult<RemoteEndpoint> remote_endpoint(const records::ModelSchema& schema) {
  using S = records::ModelSource;
  if (const auto* r = std::get_if<S::RemoteApi>(&schema.source.kind)) return RemoteEndpoint{r->endpoint, r->protocol};
  if (const auto* o = std::get_if<S::Ollama>(&schema.source.kind))
    return RemoteEndpoint{o->host, records::ApiProtocol::open_ai_compat};
  if (const auto* v = std::get_if<S::VllmMlx>(&schema.source.kind))
    return RemoteEndpoint{v->endpoint, records::ApiProtocol::open_ai_compat};
  return inference_failed("{}", remote_errors::not_remote(schema.id));
}

std::string api_model_name(const records::ModelSchema& schema) {
  if (const auto* v = std::get_if<records::ModelSource::VllmMlx>(&schema.source.kind)) return v->model_name;
  return schema.name;
}

// Puts the full text into a "done" call whose result is missing, not a string, or shorter than
// both 50 bytes and the text.
void apply_done_rule(const std::string& text, std::vector<records::ToolCall>& calls) {
  if (text.empty()) return;
  for (auto& call : calls) {
    if (call.name != "done") continue;
    auto it = call.arguments.find("result");
    if (it != call.arguments.end() && it->second.is_string()) {
      size_t n = it->second.as_string().size();
      if (n >= 50 || n >= text.size()) continue;
    }
    call.arguments["result"] = text;
  }
}

// Unlike estimate_tokens there is no floor: a content under 4 bytes adds 0, and content that is
// not a string is skipped.
uint64_t estimate_message_tokens(const std::vector<json::Value>& messages) {
  uint64_t total = 0;
  for (const auto& m : messages) {
    const json::Value* c = m.find("content");
    if (c != nullptr && c->is_string()) total = sat_add(total, c->as_string().size() / 4);
  }
  return total;
}

}  // namespace vek::inference
