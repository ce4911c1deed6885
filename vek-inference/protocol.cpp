// The selection table of the protocol handlers and the helpers they share.
#include "vek-inference/detail/protocol.hpp"

#include <array>

#include "records/json/write.hpp"
#include "vek-inference/detail/protocol_gemini.hpp"
#include "vek-inference/detail/protocol_parts.hpp"
#include "vek-inference/protocol_anthropic.hpp"
#include "vek-inference/protocol_openai.hpp"

namespace vek::inference {

// Picks a protocol's handler by using the enum value as an index into a fixed table, so the
// entries must stay in the order of the enumerators. The remainder keeps the index inside the
// table: a value of 5 gives 5 % 5 = 0, the OpenAI handler. The handlers build their requests and
// read token counts through the two helpers below.
const ProtocolHandler& protocol_handler(records::ApiProtocol protocol) {
  static const std::array<const ProtocolHandler*, 5> table{
      &openai_chat_protocol(),   // open_ai_compat
      &openai_chat_protocol(),   // open_ai_responses: the same chat-completions format
      &anthropic_protocol(),     // anthropic
      &gemini_protocol(),        // google
      &azure_openai_protocol(),  // azure_open_ai
  };
  return *table[static_cast<size_t>(protocol) % table.size()];
}

namespace detail {

ProviderRequest post_json(std::string url, http::Headers headers, const json::Value& body) {
  ProviderRequest out;
  out.http.method = "POST";
  out.http.url = std::move(url);
  out.http.headers = std::move(headers);
  out.http.body = json::to_text(body, json::NumberStyle::model);
  // Starts out equal to the address that is sent, so a handler that puts a key in the address has
  // to mask this copy afterwards.
  out.shown_url = out.http.url;
  return out;
}

// A member that is absent or not an unsigned integer reads as 0, so callers cannot tell a missing
// count from a real zero.
uint64_t count_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_u64() ? v->as_u64() : 0;
}

}  // namespace detail
}  // namespace vek::inference
