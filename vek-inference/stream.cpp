// Stream chunk parsers and the accumulator. The OpenAI text path is the hot one (one call per
// streamed token), so it walks the chunk with the pull reader instead of building a value tree.
#include "vek-inference/stream.hpp"

#include "records/json/read.hpp"

namespace vek::inference {

namespace {

using json::TextReader;

// Visits the members of the object at the cursor; `member(key)` must read or skip the value.
// False when the text is not well-formed JSON there. A non-object is skipped, with `*is_object`
// false.
template <class F>
bool visit_object(TextReader& r, bool* is_object, F&& member) {
  if (r.peek_ws() != '{') {
    if (is_object != nullptr) *is_object = false;
    return r.skip_value();
  }
  if (is_object != nullptr) *is_object = true;
  if (!r.enter()) return false;
  r.eat();
  bool first = true, more = false;
  std::string scratch;
  for (;;) {
    if (!r.has_next_key(first, more)) return false;
    if (!more) break;
    r.eat();
    std::string_view key;
    if (!r.parse_string_view(key, scratch) || !r.parse_colon()) return false;
    // `key` may point into `scratch`, which `member` leaves alone.
    if (!member(key)) return false;
  }
  r.leave();
  return r.end_map();
}

// A string value at the cursor into `out` (true), or the value skipped (false in `*is_string`).
bool read_string_or_skip(TextReader& r, std::string& out, bool& is_string) {
  if (r.peek_ws() == '"') {
    r.eat();
    is_string = true;
    std::string scratch;
    std::string_view v;
    if (!r.parse_string_view(v, scratch)) return false;
    out.assign(v);
    return true;
  }
  is_string = false;
  return r.skip_value();
}

// A non-negative integer value, else 0 (the value is consumed either way).
bool read_index_or_skip(TextReader& r, uint64_t& out) {
  out = 0;
  int c = r.peek_ws();
  if (c == '-' || (c >= '0' && c <= '9')) {
    json::Number n;
    if (!r.parse_number(n)) return false;
    if (n.kind == json::Number::Kind::unsigned_int) out = n.u;
    return true;
  }
  return r.skip_value();
}

uint64_t index_of(const json::Value& v) {
  const json::Value* i = v.find("index");
  return i != nullptr && i->is_u64() ? i->as_u64() : 0;
}

// What one OpenAI chunk says; a repeated key keeps its last value, as in a parsed value.
struct OpenAiDelta {
  bool has_delta = false;
  bool content_is_string = false;
  std::string content;
  std::optional<json::Value> tool_calls;
};

bool read_delta(TextReader& r, OpenAiDelta& d) {
  d = OpenAiDelta{};
  d.has_delta = true;
  return visit_object(r, nullptr, [&](std::string_view key) {
    if (key == "content") return read_string_or_skip(r, d.content, d.content_is_string);
    if (key == "tool_calls") {
      json::Value v;
      if (!r.parse_value(v)) return false;
      d.tool_calls = std::move(v);
      return true;
    }
    return r.skip_value();
  });
}

bool read_first_choice(TextReader& r, OpenAiDelta& d, bool& have_choice) {
  d = OpenAiDelta{};
  have_choice = false;
  if (r.peek_ws() != '[') return r.skip_value();
  if (!r.enter()) return false;
  r.eat();
  bool first = true, more = false;
  bool at_first = true;
  for (;;) {
    if (!r.has_next_element(first, more)) return false;
    if (!more) break;
    if (at_first) {
      at_first = false;
      have_choice = true;
      bool ok = visit_object(r, nullptr, [&](std::string_view key) {
        if (key == "delta") return read_delta(r, d);
        return r.skip_value();
      });
      if (!ok) return false;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  r.leave();
  return r.end_seq();
}

}  // namespace

void parse_openai_stream_chunk(std::string_view line, std::vector<StreamEvent>& out) {
  if (line.size() < 6 || !line.starts_with("data: ")) return;
  parse_openai_stream_payload(line.substr(6), out);
}

void parse_openai_stream_payload(std::string_view payload, std::vector<StreamEvent>& out) {
  if (payload == "[DONE]") return;
  TextReader r(payload);
  OpenAiDelta delta;
  bool have_choice = false;
  bool ok = visit_object(r, nullptr, [&](std::string_view key) {
    if (key == "choices") return read_first_choice(r, delta, have_choice);
    return r.skip_value();
  });
  if (!ok || !r.end_document()) return;
  if (!have_choice || !delta.has_delta) return;
  if (delta.content_is_string && !delta.content.empty()) out.emplace_back(TextDelta{std::move(delta.content)});
  if (delta.tool_calls && delta.tool_calls->is_array()) {
    for (const json::Value& el : delta.tool_calls->as_array()) {
      uint64_t index = index_of(el);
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

std::vector<StreamEvent> parse_openai_stream_chunk(std::string_view line) {
  std::vector<StreamEvent> out;
  parse_openai_stream_chunk(line, out);
  return out;
}

void parse_anthropic_stream_event(std::string_view event_type, std::string_view data, std::vector<StreamEvent>& out) {
  if (event_type == "content_block_delta") {
    TextReader r(data);
    uint64_t index = 0;
    bool has_delta = false;
    bool type_is_string = false, text_is_string = false, partial_is_string = false;
    std::string type, text, partial;
    bool ok = visit_object(r, nullptr, [&](std::string_view key) {
      if (key == "index") return read_index_or_skip(r, index);
      if (key == "delta") {
        has_delta = true;
        type_is_string = text_is_string = partial_is_string = false;
        return visit_object(r, nullptr, [&](std::string_view k) {
          if (k == "type") return read_string_or_skip(r, type, type_is_string);
          if (k == "text") return read_string_or_skip(r, text, text_is_string);
          if (k == "partial_json") return read_string_or_skip(r, partial, partial_is_string);
          return r.skip_value();
        });
      }
      return r.skip_value();
    });
    if (!ok || !r.end_document() || !has_delta || !type_is_string) return;
    if (type == "text_delta") {
      if (text_is_string) out.emplace_back(TextDelta{std::move(text)});
    } else if (type == "input_json_delta") {
      if (partial_is_string) out.emplace_back(ToolCallDelta{std::move(partial), index});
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
    out.emplace_back(ToolCallStart{name->as_string(),
                                   id != nullptr && id->is_string() ? std::optional(id->as_string()) : std::nullopt,
                                   index_of(*v)});
  }
}

std::vector<StreamEvent> parse_anthropic_stream_event(std::string_view event_type, std::string_view data) {
  std::vector<StreamEvent> out;
  parse_anthropic_stream_event(event_type, data, out);
  return out;
}

void ToolCallAccumulator::push_delta(const StreamEvent& event) {
  if (const auto* t = std::get_if<TextDelta>(&event)) {
    text_ += t->text;
  } else if (const auto* s = std::get_if<ToolCallStart>(&event)) {
    names_[s->index] = s->name;
    arguments_.try_emplace(s->index);
    if (s->id) ids_[s->index] = *s->id;
  } else if (const auto* d = std::get_if<ToolCallDelta>(&event)) {
    arguments_[d->index] += d->arguments;
  }
}

std::pair<std::string, std::vector<records::ToolCall>> ToolCallAccumulator::finish() && {
  std::vector<records::ToolCall> calls;
  for (auto& [index, name] : names_) {
    records::ToolCall call;
    if (auto it = ids_.find(index); it != ids_.end()) call.id = it->second;
    call.name = name;
    if (auto it = arguments_.find(index); it != arguments_.end()) {
      auto parsed = json::parse_text(it->second, nullptr);
      if (parsed && parsed->is_object()) call.arguments = std::move(parsed->as_object());
    }
    calls.push_back(std::move(call));
  }
  return {std::move(text_), std::move(calls)};
}

}  // namespace vek::inference
