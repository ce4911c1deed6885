// The Google Gemini generateContent format: model and key in the address, contents made of
// typed parts; the only protocol that takes video and audio. It has no streaming form.
#include "records/json/read.hpp"
#include "vek-base/ascii.hpp"
#include "vek-inference/detail/framed_stream.hpp"
#include "vek-inference/detail/protocol_gemini.hpp"
#include "vek-inference/detail/protocol_parts.hpp"

namespace vek::inference {

namespace {

using json::Value;
using records::ContentBlock;
using records::Message;

// Turns conversations and tool definitions into Gemini generateContent requests and reads the
// answers. The small part builders feed gemini_part and gemini_content, from which build_messages
// makes the contents; build_body adds system text, limits and tools, and request sets model and
// key into the address. Streaming is refused: stream_request returns an error, and stream_parser
// works with a reader that finds no events. The handler has no fields, so one const instance is
// shared.
Value text_part(std::string text) { return Value::object({{"text", std::move(text)}}); }
// `data` is placed in the JSON as it stands, so it must already be base64 text.
Value inline_part(const std::string& mime, const std::string& data) {
  return Value::object({{"inlineData", Value::object({{"mimeType", mime}, {"data", data}})}});
}
Value file_part(std::string mime, std::string uri) {
  return Value::object({{"fileData", Value::object({{"mimeType", std::move(mime)}, {"fileUri", std::move(uri)}})}});
}

// Judges by the end of the address without regard to case, so photo.PNG gives image/png. An
// address with none of the four endings counts as JPEG.
std::string image_mime(std::string_view url) {
  const std::string lower = ascii::lower(url);
  if (lower.ends_with(".png")) return "image/png";
  if (lower.ends_with(".webp")) return "image/webp";
  if (lower.ends_with(".heic")) return "image/heic";
  if (lower.ends_with(".heif")) return "image/heif";
  return "image/jpeg";
}

Value gemini_part(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> Value {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, ContentBlock::Text>) {
          return text_part(b.text);
        } else if constexpr (std::is_same_v<B, ContentBlock::ImageBase64> ||
                             std::is_same_v<B, ContentBlock::VideoBase64> ||
                             std::is_same_v<B, ContentBlock::AudioBase64>) {
          // One branch serves all three kinds because each has the same two members, media_type
          // and data.
          return inline_part(b.media_type, b.data);
        } else if constexpr (std::is_same_v<B, ContentBlock::ImageUrl>) {
          return file_part(image_mime(b.url), b.url);
        } else if constexpr (std::is_same_v<B, ContentBlock::VideoPath>) {
          return file_part("video/mp4", "file://" + b.path);
        } else if constexpr (std::is_same_v<B, ContentBlock::VideoUrl>) {
          // The type is fixed instead of read from the address: video counts as mp4 here, and
          // audio below as wav.
          return file_part("video/mp4", b.url);
        } else if constexpr (std::is_same_v<B, ContentBlock::AudioPath>) {
          return file_part("audio/wav", "file://" + b.path);
        } else {
          // A block kind added later would land in this branch and stop the build, so it cannot be
          // sent as audio by mistake.
          static_assert(std::is_same_v<B, ContentBlock::AudioUrl>);
          return file_part("audio/wav", b.url);
        }
      },
      block.kind);
}

// Gives nullopt for a system message, because build_messages has already joined its text into the
// system instruction.
std::optional<Value> gemini_content(const Message& m) {
  if (std::holds_alternative<Message::System>(m.kind)) return std::nullopt;
  if (const auto* u = std::get_if<Message::User>(&m.kind))
    return Value::object({{"role", "user"}, {"parts", Value::array({text_part(u->content)})}});
  if (const auto* mm = std::get_if<Message::UserMultimodal>(&m.kind)) {
    json::Array parts;
    for (const auto& b : mm->content) parts.push_back(gemini_part(b));
    return Value::object({{"role", "user"}, {"parts", Value(std::move(parts))}});
  }
  if (const auto* a = std::get_if<Message::Assistant>(&m.kind)) {
    json::Array parts;
    // Empty text gets no part, so a turn that only calls tools holds just functionCall parts.
    // Gemini's name for the assistant role is "model".
    if (!a->content.empty()) parts.push_back(text_part(a->content));
    for (const auto& c : a->tool_calls)
      parts.push_back(Value::object(
          {{"functionCall",
            Value::object({{"name", c.name}, {"args", Value(json::Object(c.arguments.begin(), c.arguments.end()))}})}}));
    return Value::object({{"role", "model"}, {"parts", Value(std::move(parts))}});
  }
  const auto& t = std::get<Message::ToolResult>(m.kind);
  return Value::object(
      {{"role", "tool"},
       {"parts", Value::array({Value::object(
                     {{"functionResponse",
                       Value::object({{"name", t.tool_use_id},
                                      {"response", Value::object({{"content", t.content}})}})}})})}});
}

// Reads a definition wrapped in "function" as well as a bare one. A nameless definition gives
// nullopt and is left out by build_tools. The schema is passed on unchanged, and a function
// without one gets a plain object schema.
std::optional<Value> gemini_function_declaration(const Value& definition) {
  const Value* fn = definition.find("function");
  const Value& source = fn != nullptr ? *fn : definition;
  const Value* name = source.find("name");
  if (name == nullptr) return std::nullopt;
  const Value* desc = source.find("description");
  const Value* params = source.find("parameters");
  return Value::object({{"name", *name},
                        {"description", desc != nullptr && desc->is_string() ? *desc : Value("")},
                        {"parameters", params != nullptr ? *params : Value::object({{"type", "object"}})}});
}

// Gemini has no streamed form: nothing in a body is an event of it.
struct NoStreamEvents {
  detail::EventStep read(std::string_view, std::string_view, std::vector<StreamEvent>&) {
    // Neither complete nor failed is ever returned, so no event can end a body read this way.
    return detail::EventStep::more;
  }
  static bool of_protocol(std::string_view, std::string_view, bool) { return false; }
};

class GeminiProtocol : public ProtocolHandler {
 public:
  // Left empty because the path contains the model; request calls gemini_generate_url instead of
  // joining an endpoint and a fixed path.
  std::string_view endpoint_path() const override { return ""; }
  http::Headers headers(std::string_view) const override { return {{"Content-Type", "application/json"}}; }

  json::Value build_body(const RemoteBodyRequest& r) const override {
    // The model is not in the body because the address names it. The stream flag is not read
    // either: generateContent in the address is the method that answers in one piece.
    Value body = Value::object({{"contents", Value(json::Array(r.messages))}});
    // The instruction is a content object with parts, like a message, and not a plain string.
    if (r.system) body["systemInstruction"] = Value::object({{"parts", Value::array({text_part(*r.system)})}});
    Value config = Value::object({{"maxOutputTokens", Value(r.max_tokens)}});
    // A negative temperature means unset; leaving the member out lets the provider's default
    // apply.
    if (r.temperature >= 0) config["temperature"] = Value(r.temperature);
    body["generationConfig"] = std::move(config);
    if (r.tools) {
      // All functions share a single entry of "tools", as one list of declarations, instead of
      // having an entry each.
      body["tools"] = Value::array({Value::object({{"functionDeclarations", Value(json::Array(*r.tools))}})});
      body["toolConfig"] = Value::object({{"functionCallingConfig", Value::object({{"mode", "AUTO"}})}});
    }
    return body;
  }

  InferenceResult<ParsedResponse> parse_response(std::string_view text) const override {
    json::ReadError err;
    auto v = json::parse_text(text, &err);
    if (!v) return inference_failed("{}", remote_errors::parse_response(err.text()));
    ParsedResponse out;
    // Points into `v` and stays null if the candidates, the content or the parts are missing. The
    // answer is then empty but not an error; only the first candidate is looked at.
    const Value* parts = nullptr;
    if (const Value* c = v->find("candidates"); c != nullptr && c->is_array() && !c->as_array().empty())
      if (const Value* content = c->as_array()[0].find("content"))
        if (const Value* p = content->find("parts"); p != nullptr && p->is_array()) parts = p;
    std::vector<std::string> texts;
    if (parts != nullptr) {
      for (const Value& part : parts->as_array()) {
        // A part is checked for text and then for a call, so one that has both gives both.
        if (const Value* t = part.find("text"); t != nullptr && t->is_string()) texts.push_back(t->as_string());
        const Value* call = part.find("functionCall");
        // Both spellings of the key are accepted, and in the same way "args" or "arguments" below.
        if (call == nullptr) call = part.find("function_call");
        if (call == nullptr) continue;
        const Value* name = call->find("name");
        // A call must have a non-empty name to be kept. No id is read from the answer, so the id
        // of the call stays unset.
        if (name == nullptr || !name->is_string() || name->as_string().empty()) continue;
        records::ToolCall tc;
        tc.name = name->as_string();
        const Value* args = call->find("args");
        if (args == nullptr) args = call->find("arguments");
        if (args != nullptr && args->is_object()) tc.arguments = {args->as_object().begin(), args->as_object().end()};
        out.tool_calls.push_back(std::move(tc));
      }
    }
    // Texts are joined with a line break, unlike the Anthropic handler, which joins them directly:
    // "a" and "b" give "a\nb". The position decides on the break, not whether there is output so
    // far, so an empty first text still leaves one.
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out.text += '\n';
      out.text += texts[i];
    }
    if (const Value* u = v->find("usageMetadata"); u != nullptr) {
      records::InferenceUsage usage{};
      usage.prompt_tokens = detail::count_of(*u, "promptTokenCount");
      usage.completion_tokens = detail::count_of(*u, "candidatesTokenCount");
      // The provider's own figure and not a sum, so it reads 0 if missing even when the other two
      // are set.
      usage.total_tokens = detail::count_of(*u, "totalTokenCount");
      out.usage = usage;
    }
    return out;
  }

  std::vector<StreamEvent> parse_stream_event(std::string_view, std::string_view) const override { return {}; }
  EventStreamParser stream_parser(StreamLimits limits) const override {
    return detail::framed_stream_parser<NoStreamEvents>(limits);
  }

  BuiltMessages build_messages(const std::vector<Message>& messages, std::string_view prompt,
                               const std::optional<std::string>& system,
                               const std::optional<std::vector<ContentBlock>>& images) const override {
    BuiltMessages out;
    out.system = system;
    // A first pass gathers system text from anywhere in the history, with a blank line between the
    // pieces. The second pass below turns the other messages into contents.
    for (const Message& m : messages) {
      if (const auto* s = std::get_if<Message::System>(&m.kind)) {
        if (out.system && !out.system->empty())
          out.system = *out.system + "\n\n" + s->content;
        else
          out.system = s->content;
      }
    }
    // A history that is not empty replaces the prompt and images entirely, even if it holds
    // nothing but system messages.
    if (!messages.empty()) {
      for (const Message& m : messages)
        if (auto c = gemini_content(m)) out.messages.push_back(std::move(*c));
      return out;
    }
    json::Array parts{text_part(std::string(prompt))};
    if (images)
      for (const auto& b : *images) parts.push_back(gemini_part(b));
    out.messages.push_back(Value::object({{"role", "user"}, {"parts", Value(std::move(parts))}}));
    return out;
  }

  std::vector<json::Value> build_tools(const std::vector<json::Value>& definitions) const override {
    std::vector<Value> out;
    for (const Value& d : definitions)
      if (auto t = gemini_function_declaration(d)) out.push_back(std::move(*t));
    return out;
  }

  bool supports_streaming() const override { return false; }
  bool supports_extended_options() const override { return false; }
  bool supports_video() const override { return true; }
  bool supports_audio() const override { return true; }
  std::string_view name() const override { return "google-gemini"; }

  // The model and the key travel in the address.
  ProviderRequest request(const RequestTarget& target, const RemoteBodyRequest& body) const override {
    ProviderRequest out = detail::post_json(gemini_generate_url(target.endpoint, body.model, target.api_key),
                                                     headers(target.api_key), build_body(body));
    // post_json has copied the full address, key included, into shown_url, so the copy is masked
    // before the request is handed out. The address in `http` keeps the real key, which the
    // provider needs, and key_in_url tells the caller so.
    out.shown_url = http::mask_query_param(out.http.url, "key");
    out.key_in_url = true;
    return out;
  }

  InferenceResult<ProviderRequest> stream_request(const RequestTarget&, StreamBodyRequest) const override {
    return inference_failed(
        "{}", remote_errors::streaming_not_supported(records::display_name(records::ApiProtocol::google)));
  }
};

}  // namespace

const ProtocolHandler& gemini_protocol() {
  static const GeminiProtocol instance;
  return instance;
}

// Slashes at the end of the endpoint are dropped so that the path starts with exactly one. Model
// m1 and key K give the path /v1beta/models/m1:generateContent?key=K. Both are inserted as they
// stand, so they must already be fit for an address.
std::string gemini_generate_url(std::string_view endpoint, std::string_view model, std::string_view key) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string out(endpoint);
  out += "/v1beta/models/";
  out += model;
  out += ":generateContent?key=";
  out += key;
  return out;
}

}  // namespace vek::inference
