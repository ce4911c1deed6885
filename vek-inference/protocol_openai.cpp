// The OpenAI chat-completions format (also for OpenAI Responses, Ollama and vLLM-MLX sources)
// and Azure OpenAI, which differs only in its address, key header and name, and in leaving the
// model out of a streamed body.
#include <cctype>

#include <fmt/format.h>

#include "records/json/read.hpp"
#include "records/json/write.hpp"
#include "vek-base/ascii.hpp"
#include "vek-base/error.hpp"
#include "vek-inference/detail/protocol_parts.hpp"
#include "vek-inference/detail/remote_helpers.hpp"
#include "vek-inference/protocol_openai.hpp"

namespace vek::inference {

namespace {

using json::Value;
using records::ContentBlock;
using records::Message;

// Builds chat-completions requests and reads whole answers, for OpenAI-style servers and for
// Azure. build_messages turns the history or the prompt into one list that includes the system
// text, build_body or stream_body sets limits and tools around it, and post_json joins the result
// with address and headers. The Azure class inherits this flow and replaces the address, the
// headers, the name and the streamed request, so a change to the shared steps reaches both.
// Neither class has fields, so const instances are shared. Images become image_url parts, while
// video or audio throws Panic.
Value content_part(const ContentBlock& block) {
  if (const auto* t = std::get_if<ContentBlock::Text>(&block.kind))
    return Value::object({{"type", "text"}, {"text", t->text}});
  if (const auto* b = std::get_if<ContentBlock::ImageBase64>(&block.kind))
    return Value::object({{"type", "image_url"},
                          {"image_url", Value::object({{"url", "data:" + b->media_type + ";base64," + b->data}})}});
  if (const auto* u = std::get_if<ContentBlock::ImageUrl>(&block.kind))
    return Value::object(
        {{"type", "image_url"}, {"image_url", Value::object({{"url", u->url}, {"detail", u->detail}})}});
  throw Panic(
      "internal error: entered unreachable code: video/audio ContentBlock reached OpenAI build_messages — should "
      "have been rejected by RemoteBackend::execute_request");
}

// The format wants the arguments as a string that contains JSON, not as a nested object, so they
// are written out to text first; parse_response does the reverse. A call without an id is named
// after its position `i`, such as call_0 for the first.
Value tool_call_object(const records::ToolCall& call, size_t i) {
  std::string args;
  json::Writer w(args, json::NumberStyle::model);
  w.value(Value(call.arguments));
  return Value::object({{"id", call.id ? *call.id : "call_" + std::to_string(i)},
                        {"type", "function"},
                        {"function", Value::object({{"name", call.name}, {"arguments", std::move(args)}})}});
}

// Compares only the start of the name, in lower case: O3-mini matches, gpt-4o does not. A name
// with something in front, such as openai/o3, does not match either.
bool uses_completion_tokens(std::string_view model) {
  const std::string lower = ascii::lower(model);
  for (std::string_view p : {"o1", "o3", "o4", "gpt-5", "gpt-4.1"})
    if (lower.starts_with(p)) return true;
  return false;
}

class OpenAiChatProtocol : public ProtocolHandler {
 public:
  std::string_view endpoint_path() const override { return "/v1/chat/completions"; }

  http::Headers headers(std::string_view api_key) const override {
    return {{"Authorization", "Bearer " + std::string(api_key)}, {"Content-Type", "application/json"}};
  }

  json::Value build_body(const RemoteBodyRequest& r) const override {
    Value body = Value::object({{"model", r.model}, {"messages", Value(json::Array(r.messages))}});
    // Exactly one of the two keys is sent, as OpenAI's o-series models refuse max_tokens while
    // other servers of this format may know only that one.
    body[uses_completion_tokens(r.model) ? "max_completion_tokens" : "max_tokens"] = Value(r.max_tokens);
    // A negative temperature means unset, and the member is left out.
    if (r.temperature >= 0) body["temperature"] = Value(r.temperature);
    if (r.tools) {
      body["tools"] = Value(json::Array(*r.tools));
      body["tool_choice"] = "auto";
    }
    if (r.stream) body["stream"] = true;
    return body;
  }

  InferenceResult<ParsedResponse> parse_response(std::string_view text) const override {
    json::ReadError err;
    auto v = json::parse_text(text, &err);
    if (!v) return inference_failed("{}", remote_errors::parse_response(err.text()));
    const Value* choices = v->find("choices");
    // Stricter than the other two formats: an answer without choices, or whose first choice has no
    // message, is an error and not an empty result.
    if (choices == nullptr || !choices->is_array() || choices->as_array().empty())
      return inference_failed("{}", remote_errors::empty_response);
    const Value* message = choices->as_array()[0].find("message");
    if (message == nullptr) return inference_failed("{}", remote_errors::no_message_in_choice);
    ParsedResponse out;
    // The content is null when the model only calls tools; the text then stays empty.
    if (const Value* c = message->find("content"); c != nullptr && c->is_string()) out.text = c->as_string();
    if (const Value* calls = message->find("tool_calls"); calls != nullptr && calls->is_array()) {
      for (const Value& el : calls->as_array()) {
        const Value* fn = el.find("function");
        if (fn == nullptr) continue;
        records::ToolCall call;
        if (const Value* id = el.find("id"); id != nullptr && id->is_string()) call.id = id->as_string();
        if (const Value* n = fn->find("name"); n != nullptr && n->is_string()) call.name = n->as_string();
        // Missing arguments count as an empty object. Text that does not parse, or is not an
        // object, also leaves the arguments empty, but the call itself is kept and still reaches
        // the caller.
        std::string args = "{}";
        if (const Value* a = fn->find("arguments"); a != nullptr && a->is_string()) args = a->as_string();
        auto parsed = json::parse_text(args, nullptr);
        if (parsed && parsed->is_object()) call.arguments = std::move(parsed->as_object());
        out.tool_calls.push_back(std::move(call));
      }
    }
    if (const Value* u = v->find("usage"); u != nullptr) {
      records::InferenceUsage usage{};
      usage.prompt_tokens = detail::count_of(*u, "prompt_tokens");
      usage.completion_tokens = detail::count_of(*u, "completion_tokens");
      usage.total_tokens = detail::count_of(*u, "total_tokens");
      out.usage = usage;
    }
    return out;
  }

  // The chunk reader expects a whole line of the event stream, so the "data: " prefix is put back
  // first. The event type is ignored.
  std::vector<StreamEvent> parse_stream_event(std::string_view, std::string_view data) const override {
    std::string line = "data: ";
    line += data;
    return parse_openai_stream_chunk(line);
  }

  EventStreamParser stream_parser(StreamLimits limits) const override { return openai_stream_parser(limits); }

  BuiltMessages build_messages(const std::vector<Message>& messages, std::string_view prompt,
                               const std::optional<std::string>& system,
                               const std::optional<std::vector<ContentBlock>>& images) const override {
    BuiltMessages out;
    // System text becomes the first message and out.system stays unset. Neither build_body nor
    // stream_body reads a system field in this format, so system text not passed in here would not
    // be sent.
    if (system) out.messages.push_back(Value::object({{"role", "system"}, {"content", *system}}));
    // A history replaces the prompt and images entirely. Its own system messages keep their places
    // in the list.
    if (!messages.empty()) {
      for (const Message& m : messages) out.messages.push_back(message_object(m));
      return out;
    }
    if (images && !images->empty()) {
      json::Array parts{Value::object({{"type", "text"}, {"text", std::string(prompt)}})};
      for (const auto& b : *images) parts.push_back(content_part(b));
      out.messages.push_back(Value::object({{"role", "user"}, {"content", Value(std::move(parts))}}));
    } else {
      out.messages.push_back(Value::object({{"role", "user"}, {"content", std::string(prompt)}}));
    }
    return out;
  }

  std::vector<json::Value> build_tools(const std::vector<json::Value>& definitions) const override {
    std::vector<Value> out;
    out.reserve(definitions.size());
    for (const Value& d : definitions) {
      // A definition with a "type" member is taken as already wrapped and copied as it is; other
      // ones are wrapped as a function. A bare function must therefore not have a "type" at its
      // top level. Nothing is dropped here, not even a definition without a name.
      if (d.is_object() && d.find("type") != nullptr)
        out.push_back(d);
      else
        out.push_back(Value::object({{"type", "function"}, {"function", d}}));
    }
    return out;
  }

  bool supports_streaming() const override { return true; }
  bool supports_extended_options() const override { return false; }
  bool supports_video() const override { return false; }
  bool supports_audio() const override { return false; }
  std::string_view name() const override { return "openai"; }

  ProviderRequest request(const RequestTarget& target, const RemoteBodyRequest& body) const override {
    return detail::post_json(address(target, body.model), headers(target.api_key), build_body(body));
  }

  InferenceResult<ProviderRequest> stream_request(const RequestTarget& target, StreamBodyRequest r) const override {
    // stream_body takes `r` by reference and moves its messages and tools out, but leaves the
    // model alone, which is why r.model can still be read below.
    Value body = stream_body(r);
    body["model"] = r.model;
    return detail::post_json(address(target, r.model), headers(target.api_key), body);
  }

 protected:
  // Where a request for `model` goes.
  virtual std::string address(const RequestTarget& target, std::string_view) const {
    return join_endpoint(target.endpoint, endpoint_path());
  }

  // A streamed body but its "model", taking the messages and tools of `r`: always "max_tokens",
  // whatever the model.
  static Value stream_body(StreamBodyRequest& r) {
    Value body = Value::object({{"messages", Value(json::Array(std::move(r.messages)))},
                                {"max_tokens", Value(r.max_tokens)},
                                {"stream", true}});
    if (r.temperature >= 0) body["temperature"] = Value(r.temperature);
    if (r.tools) {
      body["tools"] = Value(json::Array(std::move(*r.tools)));
      // Streamed requests follow the caller's tool choice and fall back to "auto"; build_body uses
      // "auto" throughout.
      body["tool_choice"] = r.tool_choice.value_or("auto");
    }
    return body;
  }

 private:
  static Value message_object(const Message& m) {
    if (const auto* s = std::get_if<Message::System>(&m.kind))
      return Value::object({{"role", "system"}, {"content", s->content}});
    if (const auto* u = std::get_if<Message::User>(&m.kind))
      return Value::object({{"role", "user"}, {"content", u->content}});
    if (const auto* mm = std::get_if<Message::UserMultimodal>(&m.kind)) {
      json::Array parts;
      for (const auto& b : mm->content) parts.push_back(content_part(b));
      return Value::object({{"role", "user"}, {"content", Value(std::move(parts))}});
    }
    if (const auto* a = std::get_if<Message::Assistant>(&m.kind)) {
      // Without tool calls the content is sent even when empty, so the message has a body. With
      // calls, empty content is left out below, since the calls are enough.
      if (a->tool_calls.empty()) return Value::object({{"role", "assistant"}, {"content", a->content}});
      json::Array calls;
      for (size_t i = 0; i < a->tool_calls.size(); ++i) calls.push_back(tool_call_object(a->tool_calls[i], i));
      Value obj = Value::object({{"role", "assistant"}, {"tool_calls", Value(std::move(calls))}});
      if (!a->content.empty()) obj["content"] = a->content;
      return obj;
    }
    // The last kind left; std::get throws if a new one is added without a branch above.
    // tool_call_id has to name a call of an earlier assistant message, or the server refuses the
    // list.
    const auto& t = std::get<Message::ToolResult>(m.kind);
    return Value::object({{"role", "tool"}, {"tool_call_id", t.tool_use_id}, {"content", t.content}});
  }
};

// Used when the target sets no API version of its own.
constexpr std::string_view kAzureVersion = "2024-10-21";

class AzureOpenAiProtocol : public OpenAiChatProtocol {
 public:
  // Only the head of the address, which names the deployment.
  std::string_view endpoint_path() const override { return "/openai/deployments"; }
  // Azure takes the key in an api-key header, not as a bearer token.
  http::Headers headers(std::string_view api_key) const override {
    return {{"api-key", std::string(api_key)}, {"Content-Type", "application/json"}};
  }
  std::string_view name() const override { return "azure-openai"; }

  // The deployment in the address names the model.
  InferenceResult<ProviderRequest> stream_request(const RequestTarget& target, StreamBodyRequest r) const override {
    // The arguments may be evaluated in any order. That does no harm, because stream_body moves
    // out only the messages and tools, while address reads only the model.
    return detail::post_json(address(target, r.model), headers(target.api_key), stream_body(r));
  }

 protected:
  // `model` must be the name of the deployment, as it becomes part of the path: gpt-4o gives
  // /openai/deployments/gpt-4o/chat/completions, followed by the API version as a query. Slashes
  // at the end of the endpoint are removed first so that none is doubled.
  std::string address(const RequestTarget& target, std::string_view model) const override {
    std::string_view endpoint = target.endpoint;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    return fmt::format("{}{}/{}/chat/completions?api-version={}", endpoint, endpoint_path(), model,
                       target.api_version.value_or(kAzureVersion));
  }
};

}  // namespace

// OpenAI-compatible and Responses sources share this one object, so it must stay free of state
// that belongs to one source.
const ProtocolHandler& openai_chat_protocol() {
  static const OpenAiChatProtocol instance;
  return instance;
}
const ProtocolHandler& azure_openai_protocol() {
  static const AzureOpenAiProtocol instance;
  return instance;
}

}  // namespace vek::inference
