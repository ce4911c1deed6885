// Stream chunk parsers and the accumulator. The OpenAI text path is the hot one (one call per
// streamed token), so it walks the chunk with the pull reader instead of building a value tree.
#include "vek-inference/stream.hpp"

#include <cstdint>
#include <cstring>

#include "records/json/read.hpp"
#include "records/json/string_bytes.hpp"

namespace vek::inference {

namespace {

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

// ---- the quick scan ----
//
// Every streamed token arrives as one chunk or event, so it is first read by a quick scan that
// accepts only a plain, unsurprising subset of JSON (no escaped keys, no exponents or long
// numbers, no surrogate escapes, nesting of at most 32) and gives up on anything else; the
// careful path (the JSON layer's parsed value) then decides those. Whatever the scan accepts,
// the parsed value reads the same way, so the outcome never depends on which one read it.
class QuickScan {
 public:
  // `utf8_checked`: the text is known to be well-formed UTF-8 (the stream reader decodes it
  // before), so string contents need no second check.
  QuickScan(std::string_view s, bool utf8_checked)
      : begin_(s.data()), p_(s.data()), end_(s.data() + s.size()), high_mask_(utf8_checked ? json::string_bytes::kAsciiOnly : json::string_bytes::kNonAscii) {}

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

  // An Anthropic content_block_delta event: its "index" and its delta's three strings.
  struct AnthropicDelta {
    uint64_t index = 0;
    bool has_delta = false;
    bool type_is_string = false, text_is_string = false, partial_is_string = false;
    std::string type, text, partial;
    size_t text_begin = 0, text_end = 0;  // the raw text between its quotes
  };
  bool anthropic_delta(AnthropicDelta& d) {
    ws();
    if (!object([&](std::string_view key) {
          ws();
          if (key == "index") return index(d.index);
          if (key == "delta") {
            d.has_delta = true;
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

 private:
  static constexpr int kMaxDepth = 32;

  // A string value decoded into `out`, or any other value skipped (`is_string` false).
  bool string_value(std::string& out, bool& is_string) {
    is_string = false;
    if (p_ >= end_ || *p_ != '"') return skip();
    std::string_view raw;
    bool escaped;
    if (!string(raw, escaped)) return false;
    is_string = true;
    if (!escaped) {
      out.assign(raw);
      return true;
    }
    // Escapes (a line feed, a quote) are rare enough to decode with the JSON layer.
    auto v = json::parse_text(std::string_view(raw.data() - 1, raw.size() + 2), nullptr);
    if (!v || !v->is_string()) return false;
    out = std::move(v->as_string());
    return true;
  }

  // As `string_value`, and for a string where its raw text stands between the quotes.
  bool located_string_value(std::string& out, bool& is_string, size_t& begin, size_t& end) {
    const char* at = p_;
    if (!string_value(out, is_string)) return false;
    if (is_string) {
      begin = static_cast<size_t>(at + 1 - begin_);
      end = static_cast<size_t>(p_ - 1 - begin_);
    }
    return true;
  }

  // A non-negative integer into `out`, anything else 0.
  bool index(uint64_t& out) {
    out = 0;
    if (p_ < end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) {
      const char* start = p_;
      if (!number()) return false;
      std::string_view t(start, static_cast<size_t>(p_ - start));
      if (t.front() == '-' || t.find('.') != std::string_view::npos) return true;
      uint64_t v = 0;
      for (char c : t) v = v * 10 + static_cast<uint64_t>(c - '0');
      out = v;
      return true;
    }
    return skip();
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool eat(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // At '"': the raw text between the quotes, checked; `escaped` when it holds a backslash.
  bool string(std::string_view& raw, bool& escaped) {
    const char* p = p_ + 1;  // a local cursor: the compiler keeps it in a register
    const char* const end = end_;
    const char* const start = p;
    bool esc = false;
    for (;;) {
      // Eight bytes at a time up to the first quote, backslash, control or non-ASCII byte (the
      // lowest flagged byte of a word is always a true one).
      while (end - p >= 8) {
        if (uint64_t hit = json::string_bytes::marks(json::string_bytes::load_word(p), high_mask_)) {
          p += json::string_bytes::first_marked(hit);
          break;
        }
        p += 8;
      }
      if (p >= end) return false;
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        raw = std::string_view(start, static_cast<size_t>(p - start));
        escaped = esc;
        p_ = p + 1;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        esc = true;
        if (end - p < 2) return false;
        char e = p[1];
        if (e == 'u') {
          if (end - p < 6) return false;
          uint32_t v = 0;
          for (int i = 2; i < 6; ++i) {
            int h = hex(p[i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          if (v >= 0xD800 && v <= 0xDFFF) return false;  // pairs are the careful reader's
          p += 6;
        } else if (e != '\0' && std::strchr("\"\\/bfnrt", e) != nullptr) {
          p += 2;
        } else {
          return false;
        }
        continue;
      }
      if (c >= 0x80) {
        if (high_mask_ == 0) {
          ++p;
          continue;
        }
        size_t n = utf8_sequence(p, end);
        if (n == 0) return false;
        p += n;
        continue;
      }
      ++p;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The length of the well-formed UTF-8 sequence at `p`, or 0.
  static size_t utf8_sequence(const char* p, const char* end) {
    unsigned char c = static_cast<unsigned char>(*p);
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || static_cast<size_t>(end - p) < len) return 0;
    uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) {
      unsigned char b = static_cast<unsigned char>(p[k]);
      if ((b & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return len;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)? with at most 18 digits.
  bool number() {
    if (*p_ == '-') ++p_;
    const char* digits = p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const char* frac = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == frac) return false;
    }
    if (p_ - digits > 19) return false;
    return p_ >= end_ || (*p_ != 'e' && *p_ != 'E' && !(*p_ >= '0' && *p_ <= '9'));
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Skips one value.
  bool skip() {
    ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view raw;
        bool escaped;
        return string(raw, escaped);
      }
      case '{': return object([&](std::string_view) { return skip(); });
      case '[': return array([&](size_t) { return skip(); });
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // At '{' (after white space): `member(key)` reads the value of each member.
  template <class F>
  bool object(F&& member) {
    if (p_ >= end_ || *p_ != '{' || ++depth_ > kMaxDepth) return false;
    ++p_;
    if (eat('}')) return --depth_, true;
    for (;;) {
      ws();
      if (p_ >= end_ || *p_ != '"') return false;
      std::string_view key;
      bool escaped;
      if (!string(key, escaped) || escaped || !eat(':')) return false;
      if (!member(key)) return false;
      if (eat(',')) continue;
      if (eat('}')) return --depth_, true;
      return false;
    }
  }

  template <class F>
  bool array(F&& element) {
    if (p_ >= end_ || *p_ != '[' || ++depth_ > kMaxDepth) return false;
    ++p_;
    if (eat(']')) return --depth_, true;
    for (size_t i = 0;; ++i) {
      if (!element(i)) return false;
      if (eat(',')) continue;
      if (eat(']')) return --depth_, true;
      return false;
    }
  }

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

  const char* begin_;
  const char* p_;
  const char* end_;
  uint64_t high_mask_;
  int depth_ = 0;
};
}  // namespace

void parse_openai_stream_chunk(std::string_view line, std::vector<StreamEvent>& out) {
  if (line.size() < 6 || !line.starts_with("data: ")) return;
  parse_openai_stream_payload(line.substr(6), out);
}

namespace {

// Text that may stand between the quotes of a JSON string as it is: no quote, backslash or
// control character (the reader's text is well-formed UTF-8 already).
bool plain_string_text(std::string_view t) {
  for (unsigned char c : t)
    if (c == '"' || c == '\\' || c < 0x20) return false;
  return true;
}

// A payload that differs from the last plain text one only inside its text string has the same
// tokens but that one string, so it reads the same way with the new text: that text.
std::optional<std::string_view> text_in_shape(const detail::TextShape* shape, std::string_view payload) {
  if (shape == nullptr || !shape->valid || payload.size() < shape->prefix.size() + shape->suffix.size() ||
      !payload.starts_with(shape->prefix) || !payload.ends_with(shape->suffix))
    return std::nullopt;
  std::string_view mid =
      payload.substr(shape->prefix.size(), payload.size() - shape->prefix.size() - shape->suffix.size());
  if (!plain_string_text(mid)) return std::nullopt;
  return mid;
}

// Remembers the payload's layout around its text string, which stood there unescaped.
void remember_shape(detail::TextShape& shape, std::string_view payload, size_t text_begin, size_t text_end) {
  shape.prefix.assign(payload.substr(0, text_begin));
  shape.suffix.assign(payload.substr(text_end));
  shape.valid = true;
}

}  // namespace

namespace detail {
void parse_openai_payload(std::string_view payload, TextShape* shape, std::vector<StreamEvent>& out) {
  if (payload == "[DONE]") return;
  if (auto text = text_in_shape(shape, payload)) {
    if (!text->empty()) out.emplace_back(TextDelta{std::string(*text)});
    return;
  }
  OpenAiDelta delta;
  bool have_choice = false;
  bool quick = QuickScan(payload, shape != nullptr).chunk(delta, have_choice);
  if (!quick) {
    delta = OpenAiDelta{};
    have_choice = false;
    if (!careful_openai(payload, delta, have_choice)) return;
  }
  if (shape != nullptr && quick && have_choice && delta.has_delta && delta.content_is_string && !delta.tool_calls &&
      delta.content.size() == delta.content_end - delta.content_begin)
    remember_shape(*shape, payload, delta.content_begin, delta.content_end);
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

void parse_anthropic_event(std::string_view event_type, std::string_view data, TextShape* shape,
                           std::vector<StreamEvent>& out) {
  if (event_type == "content_block_delta") {
    if (auto text = text_in_shape(shape, data)) {
      out.emplace_back(TextDelta{std::string(*text)});
      return;
    }
    QuickScan::AnthropicDelta d;
    const bool quick = QuickScan(data, shape != nullptr).anthropic_delta(d);
    if (!quick) {
      d = QuickScan::AnthropicDelta{};
      auto v = json::parse_text(data, nullptr);
      if (!v) return;
      d.index = index_of(*v);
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
      if (shape != nullptr && quick && d.text.size() == d.text_end - d.text_begin)
        remember_shape(*shape, data, d.text_begin, d.text_end);
      out.emplace_back(TextDelta{std::move(d.text)});
    } else if (d.type == "input_json_delta") {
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
    out.emplace_back(ToolCallStart{name->as_string(),
                                   id != nullptr && id->is_string() ? std::optional(id->as_string()) : std::nullopt,
                                   index_of(*v)});
  }
}
}  // namespace detail

void parse_openai_stream_payload(std::string_view payload, std::vector<StreamEvent>& out) {
  detail::parse_openai_payload(payload, nullptr, out);
}

std::vector<StreamEvent> parse_openai_stream_chunk(std::string_view line) {
  std::vector<StreamEvent> out;
  parse_openai_stream_chunk(line, out);
  return out;
}

void parse_anthropic_stream_event(std::string_view event_type, std::string_view data, std::vector<StreamEvent>& out) {
  detail::parse_anthropic_event(event_type, data, nullptr, out);
}

std::vector<StreamEvent> parse_anthropic_stream_event(std::string_view event_type, std::string_view data) {
  std::vector<StreamEvent> out;
  parse_anthropic_stream_event(event_type, data, out);
  return out;
}

namespace {
// An OpenAI-style payload that is an error report ({"error": ...}) rather than a chunk.
bool is_error_payload(std::string_view payload) {
  if (payload.find("\"error\"") == std::string_view::npos) return false;
  auto v = json::parse_text(payload, nullptr);
  return v && v->find("error") != nullptr && v->find("choices") == nullptr;
}


// Whether an Anthropic-style event type is one of the message's own (pings and errors are not).
bool anthropic_message_event(std::string_view type) {
  return type == "message_start" || type == "content_block_start" || type == "content_block_delta" ||
         type == "content_block_stop" || type == "message_delta" || type == "message_stop";
}

// Whether an OpenAI-style payload is a chunk: an object with "choices".
bool is_openai_chunk(std::string_view payload) {
  auto v = json::parse_text(payload, nullptr);
  return v && v->is_object() && v->find("choices") != nullptr;
}
}  // namespace

bool EventStreamParser::protocol_event(std::string_view type, std::string_view data, size_t events_before,
                                       size_t events_after) const {
  if (anthropic_) return anthropic_message_event(type);
  return data == "[DONE]" || events_after > events_before || is_openai_chunk(data);
}

std::optional<InferenceError> EventStreamParser::feed(std::string_view chunk, std::vector<StreamEvent>& out) {
  if (complete_) return std::nullopt;
  bytes_ += chunk.size();
  blocks_.append(decoder_, chunk);
  std::optional<std::string> failure;
  bool too_many = false;
  std::string_view block;
  while (!failure && !too_many && !complete_ && blocks_.next_block(block)) {
    for_each_sse_event(block, [&](std::string_view type, std::string_view data) {
      if (failure || too_many || complete_) return;
      if (++events_ > limits_.max_events) {
        too_many = true;
        return;
      }
      const size_t before = out.size();
      if (data == "[DONE]") {
        complete_ = !anthropic_;
      } else if (anthropic_) {
        if (type == "error")
          failure = std::string(data);
        else
          detail::parse_anthropic_event(type, data, &shape_, out);
        complete_ = type == "message_stop";
      } else {
        detail::parse_openai_payload(data, &shape_, out);
        if (out.size() == before && is_error_payload(data)) failure = std::string(data);
      }
      // Checked until the first one: a stream is of its protocol or it is not.
      if (!seen_ && !failure) seen_ = protocol_event(type, data, before, out.size());
    });
  }
  if (failure) return InferenceError::inference_failed(remote_errors::stream_error_event(*failure));
  if (too_many) return InferenceError::inference_failed(remote_errors::stream_too_many_events(limits_.max_events));
  if (complete_) return std::nullopt;
  if (bytes_ > limits_.max_bytes) return InferenceError::inference_failed(remote_errors::stream_too_long(limits_.max_bytes));
  if (blocks_.pending().size() > limits_.max_pending)
    return InferenceError::inference_failed(remote_errors::stream_too_large(limits_.max_pending));
  return std::nullopt;
}

std::optional<InferenceError> EventStreamParser::finish() const {
  if (seen_) return std::nullopt;
  return InferenceError::inference_failed(std::string(remote_errors::stream_without_events));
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
