// The OpenAI-style stream (OpenAI-compatible, OpenAI Responses and Azure OpenAI): each event's
// data is one chat-completion chunk, "[DONE]" ends the answer and a payload with "error" but no
// "choices" is the provider's error report. The text path is the hot one (one call per streamed
// token), so it walks the chunk with the quick scan instead of building a value tree.
#include <optional>

#include "records/json/read.hpp"
#include "vek-inference/detail/framed_stream.hpp"
#include "vek-inference/detail/json_quick_scan.hpp"
#include "vek-inference/detail/protocol_parts.hpp"
#include "vek-inference/detail/stream_text_shape.hpp"
#include "vek-inference/protocol_openai.hpp"

namespace vek::inference {

namespace {

// What one OpenAI chunk says; a repeated key keeps its last value, as in a parsed value.
struct OpenAiDelta {
  bool has_delta = false;
  bool content_is_string = false;
  std::string content;
  std::optional<json::Value> tool_calls;
  size_t content_begin = 0, content_end = 0;  // the raw content between its quotes
};

// The careful path: the chunk parsed as a value.
bool careful_openai(std::string_view payload, OpenAiDelta& d, bool& have_choice) {
  auto v = json::parse_text(payload, nullptr);
  if (!v) return false;
  const json::Value* choices = v->find("choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) return true;
  have_choice = true;
  const json::Value* delta = choices->as_array()[0].find("delta");
  if (delta == nullptr) return true;
  d.has_delta = true;
  if (const json::Value* c = delta->find("content"); c != nullptr && c->is_string()) {
    d.content_is_string = true;
    d.content = c->as_string();
  }
  if (const json::Value* t = delta->find("tool_calls")) d.tool_calls = *t;
  return true;
}

// The quick path: the first choice's delta, its content located in the chunk.
class ChunkScan : public detail::QuickScan {
 public:
  using QuickScan::QuickScan;

  bool chunk(OpenAiDelta& d, bool& have_choice) {
    ws();
    if (!object([&](std::string_view key) {
          if (key == "choices") return choices(d, have_choice);
          return skip();
        }))
      return false;
    ws();
    return p_ == end_;
  }

 private:
  bool choices(OpenAiDelta& d, bool& have_choice) {
    d = OpenAiDelta{};
    have_choice = false;
    ws();
    if (p_ >= end_ || *p_ != '[') return skip();
    return array([&](size_t i) {
      if (i > 0) return skip();
      have_choice = true;
      ws();
      if (p_ >= end_ || *p_ != '{') return skip();
      return object([&](std::string_view key) {
        if (key == "delta") return delta(d);
        return skip();
      });
    });
  }

  bool delta(OpenAiDelta& d) {
    d = OpenAiDelta{};
    d.has_delta = true;
    ws();
    if (p_ >= end_ || *p_ != '{') return skip();
    return object([&](std::string_view key) {
      ws();
      if (key == "content")
        return located_string_value(d.content, d.content_is_string, d.content_begin, d.content_end);
      if (key == "tool_calls") {
        const char* start = p_;
        if (!skip()) return false;
        auto v = json::parse_text(std::string_view(start, static_cast<size_t>(p_ - start)), nullptr);
        if (!v) return false;
        d.tool_calls = std::move(*v);
        return true;
      }
      return skip();
    });
  }

};

void parse_payload(std::string_view payload, detail::TextShape* shape, std::vector<StreamEvent>& out) {
  if (payload == "[DONE]") return;
  if (auto text = detail::text_in_shape(shape, payload)) {
    if (!text->empty()) out.emplace_back(TextDelta{std::string(*text)});
    return;
  }
  OpenAiDelta delta;
  bool have_choice = false;
  bool quick = ChunkScan(payload, shape != nullptr).chunk(delta, have_choice);
  if (!quick) {
    delta = OpenAiDelta{};
    have_choice = false;
    if (!careful_openai(payload, delta, have_choice)) return;
  }
  if (shape != nullptr && quick && have_choice && delta.has_delta && delta.content_is_string && !delta.tool_calls &&
      delta.content.size() == delta.content_end - delta.content_begin)
    detail::remember_shape(*shape, payload, delta.content_begin, delta.content_end);
  if (!have_choice || !delta.has_delta) return;
  if (delta.content_is_string && !delta.content.empty()) out.emplace_back(TextDelta{std::move(delta.content)});
  if (delta.tool_calls && delta.tool_calls->is_array()) {
    for (const json::Value& el : delta.tool_calls->as_array()) {
      uint64_t index = detail::count_of(el, "index");
      const json::Value* fn = el.find("function");
      if (fn == nullptr) continue;
      const json::Value* name = fn->find("name");
      if (name != nullptr && name->is_string()) {
        const json::Value* id = el.find("id");
        out.emplace_back(ToolCallStart{name->as_string(),
                                       id != nullptr && id->is_string() ? std::optional(id->as_string()) : std::nullopt,
                                       index});
      }
      const json::Value* args = fn->find("arguments");
      if (args != nullptr && args->is_string() && !args->as_string().empty())
        out.emplace_back(ToolCallDelta{args->as_string(), index});
    }
  }
}

// A payload that is an error report ({"error": ...}) rather than a chunk.
bool is_error_payload(std::string_view payload) {
  if (payload.find("\"error\"") == std::string_view::npos) return false;
  auto v = json::parse_text(payload, nullptr);
  return v && v->find("error") != nullptr && v->find("choices") == nullptr;
}

// Whether a payload is a chunk: an object with "choices".
bool is_chunk(std::string_view payload) {
  auto v = json::parse_text(payload, nullptr);
  return v && v->is_object() && v->find("choices") != nullptr;
}

struct OpenAiStreamEvents {
  detail::TextShape shape;

  detail::EventStep read(std::string_view, std::string_view data, std::vector<StreamEvent>& out) {
    if (data == "[DONE]") return detail::EventStep::complete;
    const size_t before = out.size();
    parse_payload(data, &shape, out);
    if (out.size() == before && is_error_payload(data)) return detail::EventStep::failed;
    return detail::EventStep::more;
  }

  static bool of_protocol(std::string_view, std::string_view data, bool gave_pieces) {
    return data == "[DONE]" || gave_pieces || is_chunk(data);
  }
};

}  // namespace

void parse_openai_stream_chunk(std::string_view line, std::vector<StreamEvent>& out) {
  if (line.size() < 6 || !line.starts_with("data: ")) return;
  parse_openai_stream_payload(line.substr(6), out);
}

std::vector<StreamEvent> parse_openai_stream_chunk(std::string_view line) {
  std::vector<StreamEvent> out;
  parse_openai_stream_chunk(line, out);
  return out;
}

void parse_openai_stream_payload(std::string_view payload, std::vector<StreamEvent>& out) {
  parse_payload(payload, nullptr, out);
}

EventStreamParser openai_stream_parser(StreamLimits limits) {
  return detail::framed_stream_parser<OpenAiStreamEvents>(limits);
}

}  // namespace vek::inference
