// The Anthropic-style stream: typed events, of which a content block's start and its deltas
// carry the answer; "message_stop" ends it and an "error" event is the provider's error report.
// Text deltas are read with the quick scan, as they come one per streamed token.
#include <optional>

#include "records/json/read.hpp"
#include "vek-inference/detail/framed_stream.hpp"
#include "vek-inference/detail/json_quick_scan.hpp"
#include "vek-inference/detail/protocol_parts.hpp"
#include "vek-inference/detail/stream_text_shape.hpp"
#include "vek-inference/protocol_anthropic.hpp"

namespace vek::inference {

namespace {

// A content_block_delta event: its "index" and its delta's three strings.
struct AnthropicDelta {
  // The content block this delta belongs to; it stays 0 if the event names none.
  uint64_t index = 0;
  bool has_delta = false;
  // These tell a missing or non-string member from an empty string: an empty text still gives an
  // event, a missing one does not.
  bool type_is_string = false, text_is_string = false, partial_is_string = false;
  std::string type, text, partial;
  size_t text_begin = 0, text_end = 0;  // the raw text between its quotes
};

// The quick path of a content_block_delta event.
class DeltaScan : public detail::QuickScan {
 public:
  using QuickScan::QuickScan;

  // Succeeds only if all of `data` is one object that the scanner can read. After a failure the
  // fields may be half filled, so the caller has to discard them and use the full parser.
  bool delta_event(AnthropicDelta& d) {
    ws();
    if (!object([&](std::string_view key) {
          ws();
          if (key == "index") return index(d.index);
          if (key == "delta") {
            d.has_delta = true;
            // If the key "delta" is repeated, the flags start over, so strings found only in the
            // earlier object no longer count.
            d.type_is_string = d.text_is_string = d.partial_is_string = false;
            if (p_ >= end_ || *p_ != '{') return skip();
            return object([&](std::string_view k) {
              ws();
              if (k == "type") return string_value(d.type, d.type_is_string);
              if (k == "text") return located_string_value(d.text, d.text_is_string, d.text_begin, d.text_end);
              if (k == "partial_json") return string_value(d.partial, d.partial_is_string);
              return skip();
            });
          }
          return skip();
        }))
      return false;
    ws();
    return p_ == end_;
  }
};

// Adds at most one event to `out`. A text delta is tried in three ways, quickest first: cut out by
// the remembered shape, read by DeltaScan, then parsed in full. `shape` is null for an event read
// outside a stream, and nothing is remembered then. Broken JSON and other event types add nothing
// and report no error.
void parse_event(std::string_view event_type, std::string_view data, detail::TextShape* shape,
                 std::vector<StreamEvent>& out) {
  if (event_type == "content_block_delta") {
    if (auto text = detail::text_in_shape(shape, data)) {
      out.emplace_back(TextDelta{std::string(*text)});
      return;
    }
    AnthropicDelta d;
    const bool quick = DeltaScan(data, shape != nullptr).delta_event(d);
    if (!quick) {
      d = AnthropicDelta{};
      auto v = json::parse_text(data, nullptr);
      if (!v) return;
      d.index = detail::count_of(*v, "index");
      const json::Value* delta = v->find("delta");
      if (delta == nullptr) return;
      d.has_delta = true;
      auto take = [&](std::string_view key, std::string& out, bool& is_string) {
        if (const json::Value* m = delta->find(key); m != nullptr && m->is_string()) {
          out = m->as_string();
          is_string = true;
        }
      };
      take("type", d.type, d.type_is_string);
      take("text", d.text, d.text_is_string);
      take("partial_json", d.partial, d.partial_is_string);
    }
    if (!d.has_delta || !d.type_is_string) return;
    if (d.type == "text_delta") {
      if (!d.text_is_string) return;
      // Offsets exist only after the quick scan, and a shape is learned only from text without
      // escapes. Each JSON escape is longer raw than decoded, so equal lengths prove there was
      // none: a\nb is 4 characters raw but 3 decoded and is not remembered. This has to happen
      // before the text is moved out.
      if (shape != nullptr && quick && d.text.size() == d.text_end - d.text_begin)
        detail::remember_shape(*shape, data, d.text_begin, d.text_end);
      out.emplace_back(TextDelta{std::move(d.text)});
    } else if (d.type == "input_json_delta") {
      // A fragment need not be valid JSON by itself; the pieces with the same index have to be
      // joined before they are parsed.
      if (d.partial_is_string) out.emplace_back(ToolCallDelta{std::move(d.partial), d.index});
    }
    return;
  }
  if (event_type == "content_block_start") {
    auto v = json::parse_text(data, nullptr);
    if (!v) return;
    const json::Value* block = v->find("content_block");
    if (block == nullptr) return;
    const json::Value* type = block->find("type");
    const json::Value* name = block->find("name");
    if (type == nullptr || !type->is_string() || type->as_string() != "tool_use") return;
    if (name == nullptr || !name->is_string()) return;
    const json::Value* id = block->find("id");
    // The index links this start to the ToolCallDelta events of the same block, which carry the
    // arguments.
    out.emplace_back(ToolCallStart{name->as_string(),
                                   id != nullptr && id->is_string() ? std::optional(id->as_string()) : std::nullopt,
                                   detail::count_of(*v, "index")});
  }
}

struct AnthropicStreamEvents {
  // Learned from one text delta and tried on the next ones, so it must belong to a single stream.
  detail::TextShape shape;

  detail::EventStep read(std::string_view type, std::string_view data, std::vector<StreamEvent>& out) {
    // This OpenAI-style end mark does not finish the stream here; only message_stop does.
    if (data == "[DONE]") return detail::EventStep::more;
    // Checked before parse_event, so a provider error adds nothing to `out`.
    if (type == "error") return detail::EventStep::failed;
    parse_event(type, data, &shape, out);
    return type == "message_stop" ? detail::EventStep::complete : detail::EventStep::more;
  }

  // One of the message's own events (pings and errors are not).
  static bool of_protocol(std::string_view type, std::string_view, bool) {
    return type == "message_start" || type == "content_block_start" || type == "content_block_delta" ||
           type == "content_block_stop" || type == "message_delta" || type == "message_stop";
  }
};

}  // namespace

void parse_anthropic_stream_event(std::string_view event_type, std::string_view data, std::vector<StreamEvent>& out) {
  parse_event(event_type, data, nullptr, out);
}

std::vector<StreamEvent> parse_anthropic_stream_event(std::string_view event_type, std::string_view data) {
  std::vector<StreamEvent> out;
  parse_anthropic_stream_event(event_type, data, out);
  return out;
}

EventStreamParser anthropic_stream_parser(StreamLimits limits) {
  return detail::framed_stream_parser<AnthropicStreamEvents>(limits);
}

}  // namespace vek::inference
