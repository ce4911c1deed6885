// The Anthropic Messages format, with prompt caching and extended thinking.
#include "records/json/read.hpp"
#include "vek-base/error.hpp"
#include "vek-base/log.hpp"
#include "vek-inference/detail/protocol_parts.hpp"
#include "vek-inference/detail/remote_helpers.hpp"
#include "vek-inference/protocol_anthropic.hpp"

namespace vek::inference {

namespace {

using json::Value;
using records::ContentBlock;
using records::Message;

// Turns conversations, tools and settings into Anthropic Messages requests and reads whole answers
// back. build_messages and build_tools shape the content, build_body or stream_request sets it
// into a JSON body, and post_json joins that with address and headers. System text travels apart
// from the messages, in the system field of BuiltMessages, because the format takes it as a
// top-level member. The handler has no fields, so one const instance serves all callers; streamed
// bodies are read by the parser from anthropic_stream_parser.
constexpr std::string_view kTarget = "vek_inference::protocol";

Value content_block(const ContentBlock& block) {
  if (const auto* t = std::get_if<ContentBlock::Text>(&block.kind))
    return Value::object({{"type", "text"}, {"text", t->text}});
  if (const auto* b = std::get_if<ContentBlock::ImageBase64>(&block.kind))
    return Value::object(
        {{"type", "image"},
         {"source", Value::object({{"type", "base64"}, {"media_type", b->media_type}, {"data", b->data}})}});
  if (const auto* u = std::get_if<ContentBlock::ImageUrl>(&block.kind))
    return Value::object({{"type", "image"}, {"source", Value::object({{"type", "url"}, {"url", u->url}})}});
  // This format has no block for video or audio. supports_video and supports_audio answer false,
  // so a caller is expected to turn such content away before it gets here.
  throw Panic(
      "internal error: entered unreachable code: video/audio ContentBlock reached Anthropic build_messages — "
      "should have been rejected by RemoteBackend::execute_request");
}

Value ephemeral() { return Value::object({{"type", "ephemeral"}}); }

// Takes both the wrapped form, with the details under "function", and a bare function object. The
// schema moves from "parameters" to "input_schema", and a function without one gets a plain object
// schema, as the API requires the member. Without a name the result is nullopt, and build_tools
// leaves the tool out.
std::optional<Value> anthropic_tool_definition(const Value& definition) {
  const Value* fn = definition.find("function");
  const Value& source = fn != nullptr ? *fn : definition;
  const Value* name = source.find("name");
  if (name == nullptr) return std::nullopt;
  const Value* desc = source.find("description");
  const Value* params = source.find("parameters");
  return Value::object({{"name", *name},
                        {"description", desc != nullptr && desc->is_string() ? *desc : Value("")},
                        {"input_schema", params != nullptr ? *params : Value::object({{"type", "object"}})}});
}

class AnthropicProtocol : public ProtocolHandler {
 public:
  std::string_view endpoint_path() const override { return "/v1/messages"; }

  // The key goes into its own header, not into a bearer token. The caching beta is named on each
  // request, including those whose body has no cache_control mark.
  http::Headers headers(std::string_view api_key) const override {
    return {{"x-api-key", std::string(api_key)},
            {"anthropic-version", "2023-06-01"},
            {"anthropic-beta", "prompt-caching-2024-07-31"},
            {"Content-Type", "application/json"}};
  }

  json::Value build_body(const RemoteBodyRequest& r) const override {
    Value body = Value::object(
        {{"model", r.model}, {"max_tokens", Value(r.max_tokens)}, {"messages", Value(json::Array(r.messages))}});
    // Thinking takes precedence over temperature: with a budget above 0 the temperature is
    // dropped, because the API does not accept a changed temperature together with extended
    // thinking. A negative temperature means unset, so the member is left out and the provider's
    // default applies.
    if (r.thinking_budget > 0) {
      body["thinking"] = Value::object({{"type", "enabled"}, {"budget_tokens", Value(r.thinking_budget)}});
    } else if (r.temperature >= 0) {
      body["temperature"] = Value(r.temperature);
    }
    if (r.system) {
      // A cache mark can only sit on a content block, so a cached system prompt is sent as an
      // array of one text block instead of a plain string.
      if (r.cache_control)
        body["system"] = Value::array(
            {Value::object({{"type", "text"}, {"text", *r.system}, {"cache_control", ephemeral()}})});
      else
        body["system"] = *r.system;
    }
    if (r.tools) {
      json::Array tools(*r.tools);
      // The provider caches the prefix up to a mark, so one mark on the last tool covers the whole
      // list. The mark goes on the local copy and leaves the request's own definitions unchanged.
      // The empty test has to come before back().
      if (r.cache_control && !tools.empty() && tools.back().is_object()) tools.back()["cache_control"] = ephemeral();
      body["tools"] = Value(std::move(tools));
      body["tool_choice"] = Value::object({{"type", "auto"}});
    }
    if (r.stream) body["stream"] = true;
    return body;
  }

  // Walks the content blocks in order: text is joined without a separator, tool_use blocks become
  // calls, thinking is gathered apart, and other types are passed over. Only text that does not
  // parse as JSON is an error; a document without a content array gives an empty answer.
  InferenceResult<ParsedResponse> parse_response(std::string_view text) const override {
    json::ReadError err;
    auto v = json::parse_text(text, &err);
    if (!v) return inference_failed("{}", remote_errors::parse_response(err.text()));
    ParsedResponse out;
    std::string thinking;
    if (const Value* content = v->find("content"); content != nullptr && content->is_array()) {
      for (const Value& block : content->as_array()) {
        const Value* type = block.find("type");
        if (type == nullptr || !type->is_string()) continue;
        const std::string& t = type->as_string();
        if (t == "text") {
          if (const Value* s = block.find("text"); s != nullptr && s->is_string()) out.text += s->as_string();
        } else if (t == "thinking") {
          if (const Value* s = block.find("thinking"); s != nullptr && s->is_string()) {
            thinking += s->as_string();
            log::write(log::Level::debug, kTarget, {{"thinking_len", std::to_string(s->as_string().size())}},
                       "extended thinking block");
          }
        } else if (t == "tool_use") {
          const Value* name = block.find("name");
          const Value* input = block.find("input");
          // A call without a name or input is dropped, but one without an id is kept with its id
          // unset. build_messages makes up an id if such a call is later sent back.
          if (name == nullptr || !name->is_string() || input == nullptr) continue;
          records::ToolCall call;
          if (const Value* id = block.find("id"); id != nullptr && id->is_string()) call.id = id->as_string();
          call.name = name->as_string();
          // Input that is not an object leaves the arguments empty and still keeps the call.
          if (input->is_object()) call.arguments = input->as_object();
          out.tool_calls.push_back(std::move(call));
        }
      }
    }
    // Thinking stands in for the answer only if there is neither text nor a tool call, so the
    // caller does not get an empty result. With a tool call, missing text is normal and thinking
    // stays out of it.
    if (out.text.empty() && !thinking.empty() && out.tool_calls.empty()) {
      log::write(log::Level::warn, kTarget, {{"thinking_len", std::to_string(thinking.size())}},
                 "response had only thinking blocks, using thinking content as text fallback");
      out.text = std::move(thinking);
    }
    if (const Value* u = v->find("usage"); u != nullptr) {
      records::InferenceUsage usage{};
      usage.prompt_tokens = detail::count_of(*u, "input_tokens");
      usage.completion_tokens = detail::count_of(*u, "output_tokens");
      // The format reports no total, so it is added up here: 120 input and 30 output tokens give
      // 150.
      usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
      out.usage = usage;
    }
    return out;
  }

  std::vector<StreamEvent> parse_stream_event(std::string_view event_type, std::string_view data) const override {
    return parse_anthropic_stream_event(event_type, data);
  }

  EventStreamParser stream_parser(StreamLimits limits) const override { return anthropic_stream_parser(limits); }

  BuiltMessages build_messages(const std::vector<Message>& messages, std::string_view prompt,
                               const std::optional<std::string>& system,
                               const std::optional<std::vector<ContentBlock>>& images) const override {
    BuiltMessages out;
    out.system = system;
    // The prompt and images count only when there is no history. Once `messages` has an entry both
    // are ignored, so the caller must already have put the newest question into it.
    if (messages.empty()) {
      if (images && !images->empty()) {
        json::Array blocks{Value::object({{"type", "text"}, {"text", std::string(prompt)}})};
        for (const auto& b : *images) blocks.push_back(content_block(b));
        out.messages.push_back(Value::object({{"role", "user"}, {"content", Value(std::move(blocks))}}));
      } else {
        out.messages.push_back(Value::object({{"role", "user"}, {"content", std::string(prompt)}}));
      }
      return out;
    }
    for (const Message& m : messages) {
      if (const auto* s = std::get_if<Message::System>(&m.kind)) {
        // System messages leave the list and are added to the system text after a blank line: "A"
        // followed by a message "B" gives "A\n\nB". Empty text is replaced instead, which avoids a
        // leading blank line.
        if (out.system && !out.system->empty())
          out.system = *out.system + "\n\n" + s->content;
        else
          out.system = s->content;
      } else if (const auto* u = std::get_if<Message::User>(&m.kind)) {
        out.messages.push_back(Value::object({{"role", "user"}, {"content", u->content}}));
      } else if (const auto* mm = std::get_if<Message::UserMultimodal>(&m.kind)) {
        json::Array blocks;
        for (const auto& b : mm->content) blocks.push_back(content_block(b));
        out.messages.push_back(Value::object({{"role", "user"}, {"content", Value(std::move(blocks))}}));
      } else if (const auto* a = std::get_if<Message::Assistant>(&m.kind)) {
        json::Array blocks;
        if (!a->content.empty()) blocks.push_back(Value::object({{"type", "text"}, {"text", a->content}}));
        for (size_t i = 0; i < a->tool_calls.size(); ++i) {
          const auto& c = a->tool_calls[i];
          // A call without an id gets one from its place in this message: the first becomes
          // toolu_0, the second toolu_1.
          blocks.push_back(Value::object({{"type", "tool_use"},
                                          {"id", c.id ? *c.id : "toolu_" + std::to_string(i)},
                                          {"name", c.name},
                                          {"input", Value(json::Object(c.arguments.begin(), c.arguments.end()))}}));
        }
        if (blocks.empty()) blocks.push_back(Value::object({{"type", "text"}, {"text", ""}}));
        out.messages.push_back(Value::object({{"role", "assistant"}, {"content", Value(std::move(blocks))}}));
      } else {
        // The last kind left; std::get throws if a new message kind is added without a branch
        // above. The format has no tool role, so a result goes back as a user message, and its
        // tool_use_id must match the id of the tool_use block it answers.
        const auto& t = std::get<Message::ToolResult>(m.kind);
        out.messages.push_back(Value::object(
            {{"role", "user"},
             {"content", Value::array({Value::object(
                             {{"type", "tool_result"}, {"tool_use_id", t.tool_use_id}, {"content", t.content}})})}}));
      }
    }
    return out;
  }

  std::vector<json::Value> build_tools(const std::vector<json::Value>& definitions) const override {
    std::vector<Value> out;
    for (const Value& d : definitions)
      if (auto t = anthropic_tool_definition(d)) out.push_back(std::move(*t));
    return out;
  }

  bool supports_streaming() const override { return true; }
  // Of the handlers here, only this one reads thinking_budget and cache_control, both in
  // build_body.
  bool supports_extended_options() const override { return true; }
  bool supports_video() const override { return false; }
  bool supports_audio() const override { return false; }
  std::string_view name() const override { return "anthropic"; }

  ProviderRequest request(const RequestTarget& target, const RemoteBodyRequest& body) const override {
    return detail::post_json(join_endpoint(target.endpoint, endpoint_path()), headers(target.api_key),
                                      build_body(body));
  }

  // Without thinking, caching marks or a tool choice.
  InferenceResult<ProviderRequest> stream_request(const RequestTarget& target, StreamBodyRequest r) const override {
    // `r` was passed by value, so its messages, model, system text and tools can be moved into the
    // body. Nothing may read those fields afterwards.
    Value body = Value::object({{"messages", Value(json::Array(std::move(r.messages)))},
                                {"max_tokens", Value(r.max_tokens)},
                                {"stream", true},
                                {"model", std::move(r.model)}});
    if (r.temperature >= 0) body["temperature"] = Value(r.temperature);
    if (r.system) body["system"] = std::move(*r.system);
    if (r.tools) body["tools"] = Value(json::Array(std::move(*r.tools)));
    return detail::post_json(join_endpoint(target.endpoint, endpoint_path()), headers(target.api_key), body);
  }
};

}  // namespace

// Built on first use, once even if several threads arrive together, and kept until the program
// exits, so callers may hold on to the reference.
const ProtocolHandler& anthropic_protocol() {
  static const AnthropicProtocol instance;
  return instance;
}

}  // namespace vek::inference
