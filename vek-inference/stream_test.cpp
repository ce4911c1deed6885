// Stream chunk parsers and the accumulator.
#include "vek-inference/stream.hpp"

#include <gtest/gtest.h>

#include "records/json/read.hpp"
#include "vek-inference/protocol_anthropic.hpp"
#include "vek-inference/protocol_openai.hpp"

namespace vek::inference {
namespace {

using Events = std::vector<StreamEvent>;

// A reader of the Anthropic-style or the OpenAI-style stream.
EventStreamParser stream_parser(bool anthropic, StreamLimits limits = {}) {
  // Without limits of its own, a test runs under the `StreamLimits` defaults.
  return anthropic ? anthropic_stream_parser(limits) : openai_stream_parser(limits);
}

// `Done` has no equality operator, so events cannot be compared as variants; the tests compare
// this text instead. Neighbouring text events stay apart, so "text(a)text(b)" also shows how the
// stream was divided. A missing id prints as "-".
std::string describe(const Events& events) {
  std::string out;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<TextDelta>(&e)) out += "text(" + t->text + ")";
    if (const auto* s = std::get_if<ToolCallStart>(&e))
      out += "start(" + s->name + "," + s->id.value_or("-") + "," + std::to_string(s->index) + ")";
    if (const auto* d = std::get_if<ToolCallDelta>(&e)) out += "delta(" + d->arguments + "," + std::to_string(d->index) + ")";
    if (std::holds_alternative<Done>(e)) out += "done";
  }
  return out;
}

// Only the first choice counts, and of a repeated key the last value wins. Null or empty content
// gives no event, nor does a call without a "function" object. A missing or negative index falls
// back to 0. The blank after "data:" is required, and anything but white space after the JSON
// voids the whole chunk.
TEST(OpenAiStreamChunk, Cases) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"(data: {"choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})", "text(Hel)"},
      {R"(data: {"choices":[{"delta":{"content":"a\"b\u00e9"}}]})", "text(a\"b\xC3\xA9)"},
      {"data: [DONE]", ""},
      {"data:", ""},
      {R"(data:{"choices":[{"delta":{"content":"x"}}]})", ""},
      {R"(data: {"choices":[{"delta":{"content":null}}]})", ""},
      {R"(data: {"choices":[{"delta":{"content":""}}]})", ""},
      {R"(data: {"choices":[]})", ""},
      {R"(data: {"choices":[{"finish_reason":"stop"}]})", ""},
      {R"(data: {"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})", "text(first)"},
      {R"(data: {"choices":[{"delta":{"content":"x"}}]} trailing)", ""},
      {R"(data: {"choices":[{"delta":{"content":"x"}}])", ""},
      {R"(data:   {"choices":[{"delta":{"content":"ws"}}]}  )", "text(ws)"},
      {R"(data: {"choices":[{"delta":{"content":"old"}}],"choices":[{"delta":{"content":"new"}}]})", "text(new)"},
      {R"(data: {"choices":[{"delta":{"content":"t","tool_calls":[{"index":1,"id":"call_9","function":{"name":"grep","arguments":"{\"q\""}}]}}]})",
       "text(t)start(grep,call_9,1)delta({\"q\",1)"},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":":1}"}}]}}]})", "delta(:1},0)"},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"lost","index":2}]}}]})", ""},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"name":"n","arguments":""}}]}}]})", "start(n,-,0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_openai_stream_chunk(c.line)), c.want) << c.line;
}

// The rules of an OpenAI chunk read straight off a parsed value: what the quick scan and the
// careful reader must both give.
std::string reference_openai(std::string_view payload) {
  // A payload that does not parse gives nothing at all, even if a complete delta stands before the
  // broken byte.
  auto v = json::parse_text(payload, nullptr);
  if (!v) return "";
  const json::Value* choices = v->find("choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) return "";
  // Later choices are never looked at, so a second choice with content adds no event.
  const json::Value* delta = choices->as_array()[0].find("delta");
  if (delta == nullptr) return "";
  Events out;
  const json::Value* content = delta->find("content");
  // Empty content is left out here, whereas the Anthropic reference below keeps empty text as an
  // event.
  if (content != nullptr && content->is_string() && !content->as_string().empty())
    out.emplace_back(TextDelta{content->as_string()});
  const json::Value* calls = delta->find("tool_calls");
  if (calls != nullptr && calls->is_array()) {
    for (const auto& el : calls->as_array()) {
      const json::Value* i = el.find("index");
      // Any index that is not an unsigned integer counts as 0, so -1 and a missing index name the
      // same position.
      uint64_t index = i != nullptr && i->is_u64() ? i->as_u64() : 0;
      const json::Value* fn = el.find("function");
      // An id or index alone is dropped: without "function" there is neither a name nor arguments
      // to report.
      if (fn == nullptr) continue;
      const json::Value* name = fn->find("name");
      const json::Value* id = el.find("id");
      // The start goes out before the arguments of the same element. An element without a name
      // continues a call and gives only a delta.
      if (name != nullptr && name->is_string())
        out.emplace_back(ToolCallStart{name->as_string(), id != nullptr && id->is_string() ? std::optional(id->as_string()) : std::nullopt, index});
      const json::Value* args = fn->find("arguments");
      if (args != nullptr && args->is_string() && !args->as_string().empty())
        out.emplace_back(ToolCallDelta{args->as_string(), index});
    }
  }
  return describe(out);
}

// Each sample is tried whole, cut at every byte, and with every byte replaced in turn, and the
// chunk reader must agree with the reference each time. The samples cover escapes, surrogate
// pairs, nested values, loose white space and a number too large for 64 bits, since even skipped
// values must be valid JSON.
TEST(OpenAiStreamChunk, AgreesWithTheParsedValueOnMangledChunks) {
  const std::string samples[] = {
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1733000000,"model":"m","choices":[{"index":0,"delta":{"content":"Hi \"there\"\n\u00e9","role":"assistant"},"logprobs":null,"finish_reason":null}],"usage":null})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":[1,2.5,-3]}"}}]}}],"x":[true,false,{"y":[]}]})",
      R"( {"choices" : [ {"delta" : {"content" : "spÃ©ced"} } , {"delta":{}} ] , "n" : -0.5 } )",
      R"({"choices":[{"delta":{"content":"\ud83d\ude00 pair"}}],"big":123456789012345678901234,"e":1e5})",
  };
  // These bytes break or shift the structure: quotes and brackets move token borders, 'u' can turn
  // a short escape into one that needs four hex digits, and the last resorts are a control
  // character and a byte that is never valid in UTF-8.
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', 'e', '-', '\x01', '\xFF', ' ', 'u'};
  size_t checked = 0;
  for (const auto& sample : samples) {
    // A sample that gave no events would make the comparison below pass with two empty strings.
    ASSERT_NE(reference_openai(sample), "") << sample;
    EXPECT_EQ(describe(parse_openai_stream_chunk("data: " + sample)), reference_openai(sample)) << sample;
    for (size_t i = 0; i < sample.size(); ++i) {
      // The prefixes run from empty to one byte short; the full sample was checked above.
      std::string cut = sample.substr(0, i);
      EXPECT_EQ(describe(parse_openai_stream_chunk("data: " + cut)), reference_openai(cut)) << cut;
      for (char r : replacements) {
        std::string m = sample;
        m[i] = r;
        EXPECT_EQ(describe(parse_openai_stream_chunk("data: " + m)), reference_openai(m)) << m;
        ++checked;
      }
    }
  }
  // Guards against loops that silently do nothing. One sample of 67 bytes with 15 replacements
  // already makes 1005 checks.
  EXPECT_GT(checked, 1000u);
}

// The rules for the data of a `content_block_delta` event alone; the event type is not an input,
// so the caller must pass that type to the reader it compares with.
std::string reference_anthropic_delta(std::string_view data) {
  auto v = json::parse_text(data, nullptr);
  if (!v) return "";
  const json::Value* delta = v->find("delta");
  if (delta == nullptr) return "";
  const json::Value* type = delta->find("type");
  if (type == nullptr || !type->is_string()) return "";
  const json::Value* i = v->find("index");
  // The index stands beside "delta" in the outer object, not inside it, and a value such as 1.5
  // counts as 0.
  uint64_t index = i != nullptr && i->is_u64() ? i->as_u64() : 0;
  Events out;
  // The type decides which field is read, so a "text" field in an `input_json_delta` is ignored.
  // Empty strings still give an event in both branches. Any other type, such as a thinking delta,
  // gives none.
  if (type->as_string() == "text_delta") {
    if (const json::Value* t = delta->find("text"); t != nullptr && t->is_string()) out.emplace_back(TextDelta{t->as_string()});
  } else if (type->as_string() == "input_json_delta") {
    if (const json::Value* t = delta->find("partial_json"); t != nullptr && t->is_string())
      out.emplace_back(ToolCallDelta{t->as_string(), index});
  }
  return describe(out);
}

TEST(AnthropicStreamEvent, AgreesWithTheParsedValueOnMangledEvents) {
  const std::string samples[] = {
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi \"x\"\n"}})",
      R"({"index":12,"delta":{"partial_json":"{\"a\":1}","type":"input_json_delta"},"extra":[1.5,null,{"k":-2}]})",
  };
  // '.' and 'e' are here to turn the index into something else: "12" with its second digit
  // replaced becomes "1.", which is no valid number.
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '1', '.', 'e', '-', '\x01', '\xFF'};
  for (const auto& sample : samples) {
    ASSERT_NE(reference_anthropic_delta(sample), "") << sample;
    // Unlike the OpenAI loop, this one runs up to the full length, so the last prefix is the
    // untouched sample.
    for (size_t i = 0; i <= sample.size(); ++i) {
      std::string cut = sample.substr(0, i);
      EXPECT_EQ(describe(parse_anthropic_stream_event("content_block_delta", cut)), reference_anthropic_delta(cut)) << cut;
      // At that length there is no byte left to replace, and writing `m[i]` would hit the string's
      // terminator.
      if (i == sample.size()) break;
      for (char r : replacements) {
        std::string m = sample;
        m[i] = r;
        EXPECT_EQ(describe(parse_anthropic_stream_event("content_block_delta", m)), reference_anthropic_delta(m)) << m;
      }
    }
  }
}

// The event type given beside the data decides, not the "type" inside it: a text delta sent as
// "message" gives nothing. A block start counts only for tool use, and its id may be missing. An
// error event gives no events here, because this function has no way to return a failure; the
// parser reports it.
TEST(AnthropicStreamEvent, Cases) {
  struct Case {
    const char* type;
    const char* data;
    const char* want;
  } cases[] = {
      {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})", "text(Hi)"},
      {"content_block_delta", R"({"delta":{"text":"","type":"text_delta"}})", "text()"},
      {"content_block_delta", R"({"index":3,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})", "delta({\"a\",3)"},
      {"content_block_delta", R"({"index":1,"delta":{"type":"input_json_delta","partial_json":""}})", "delta(,1)"},
      {"content_block_delta", R"({"index":1.5,"delta":{"type":"input_json_delta","partial_json":"x"}})", "delta(x,0)"},
      {"content_block_delta", R"({"delta":{"type":"thinking_delta","thinking":"hmm"}})", ""},
      {"content_block_delta", R"({"delta":{"type":"signature_delta","signature":"s"}})", ""},
      {"content_block_delta", R"({"delta":{"text":"no type"}})", ""},
      {"content_block_delta", "not json", ""},
      {"content_block_start", R"({"index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"read","input":{}}})", "start(read,toolu_1,2)"},
      {"content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})", ""},
      {"content_block_start", R"({"content_block":{"type":"tool_use","name":"noid"}})", "start(noid,-,0)"},
      {"message_start", R"({"type":"message_start","message":{}})", ""},
      {"ping", R"({"type":"ping"})", ""},
      {"error", R"({"type":"error","error":{"type":"overloaded_error"}})", ""},
      {"message", R"({"delta":{"type":"text_delta","text":"x"}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_anthropic_stream_event(c.type, c.data)), c.want) << c.type << " " << c.data;
}

TEST(EventStreamParser, ChunksInEventsOut) {
  // The first block is framed with CRLF and the others with LF, in one body. The last chunk stands
  // after [DONE] and has no blank line, so its text must never show up.
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9\"}}]}\r\n\r\n"
      ": comment\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}\n\n"
      "data: [DONE]\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"unclosed\"}}]}";
  // The cuts also fall inside the two bytes of the accented letter and inside the CRLF blank line,
  // so both must survive being split over two feeds.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    EventStreamParser p = stream_parser(false);
    Events out;
    EXPECT_FALSE(p.feed(body.substr(0, cut), out));
    EXPECT_FALSE(p.feed(body.substr(cut), out));
    EXPECT_EQ(describe(out), "text(caf\xC3\xA9)text(!)") << cut;
  }
  EventStreamParser anthropic = stream_parser(true);
  Events out;
  auto err = anthropic.feed(
      "event: content_block_delta\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n"
      "event: error\ndata: {\"error\":{}}\n\n",
      out);
  // The text that came before the error event is still delivered, although the same feed returns
  // the failure.
  EXPECT_EQ(describe(out), "text(a)");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "inference failed: provider reported an error in the stream: {\"error\":{}}");
  // The 22 bytes hold no blank line, so they all stay pending and exceed the limit of 16.
  EventStreamParser small = stream_parser(false, StreamLimits{.max_pending = 16});
  EXPECT_EQ(small.feed("data: 0123456789abcdef", out)->text(), "inference failed: stream event larger than 16 bytes");
}

// The events of a body fed to a reader in one piece, which must take it without a failure.
Events fed_whole(bool anthropic, std::string_view body) {
  // One parser reads the whole body, so whatever it remembers from one event can influence the
  // next. That is what the layout tests below rely on.
  EventStreamParser parser = stream_parser(anthropic);
  Events got;
  EXPECT_FALSE(parser.feed(body, got));
  return got;
}

// Chunks that differ only in their content are read one after another by a single parser, mixed
// with ones that look alike but must be read differently. Each must give what a fresh read of it
// gives, so nothing learned from an earlier chunk may leak into a later one.
TEST(EventStreamParser, RepeatedLayoutsReadLikeFreshChunks) {
  // `head` ends inside an open string and `tail` starts with its closing quote, so the text
  // between them is raw JSON source. With `a","content":"b` between them the delta holds "content"
  // twice, and "b" wins.
  const std::string head = R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"content":")";
  const std::string tail = R"("},"finish_reason":null}]})";
  const std::vector<std::string> payloads = {
      head + "one" + tail,
      head + " two" + tail,
      head + "" + tail,                              // empty: no event
      head + R"(esc\"aped\n)" + tail,                // escapes: read in full
      head + R"(a","content":"b)" + tail,            // a quote changes the tokens: the later content wins
      head + "bad\x01" + tail,                       // a control character: not JSON, no event
      head + R"(x"}}],"choices":[{"delta":{"content":"y)" + tail,
      head + "caf\xC3\xA9" + tail,
      R"({"choices":[{"delta":{"content":"other layout"}}]})",
      head + "back" + tail,
      head + "open",                                 // cut short: no event
      head + "z" + tail + ",",                       // trailing comma: no event
  };
  std::string body;
  Events want;
  // The expectation calls the chunk function once for each payload, so no call can profit from the
  // one before it.
  for (const auto& p : payloads) {
    body += "data: " + p + "\n\n";
    for (auto& e : parse_openai_stream_chunk("data: " + p)) want.push_back(e);
  }
  const Events got = fed_whole(false, body);
  // The first check compares the two readers; the second pins the result by hand, in case both are
  // wrong alike. Of the 12 payloads, 8 give an event: the empty, the broken, the cut and the
  // trailing-comma one do not.
  EXPECT_EQ(describe(got), describe(want));
  EXPECT_EQ(describe(got),
            "text(one)text( two)text(esc\"aped\n)text(b)text(y)text(caf\xC3\xA9)text(other layout)text(back)");
}

// The Anthropic counterpart, in which the event type matters as well: a start event with the same
// data layout as the deltas around it must give nothing.
TEST(EventStreamParser, RepeatedAnthropicLayoutsReadLikeFreshEvents) {
  // The inserted text may even replace the type. With
  // `a","type":"input_json_delta","partial_json":"p` the later "type" wins and the event becomes
  // an arguments delta at index 0.
  const std::string head = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
  const std::string tail = R"("}})";
  const std::vector<std::pair<std::string, std::string>> events = {
      {"content_block_delta", head + "one" + tail},
      {"content_block_delta", head + "" + tail},                    // empty: an empty text event
      {"content_block_delta", head + R"(esc\"aped\n)" + tail},      // escapes: read in full
      {"content_block_delta", head + R"(a","text":"b)" + tail},      // a quote changes the tokens
      {"content_block_delta", head + R"(a","type":"input_json_delta","partial_json":"p)" + tail},
      {"content_block_delta", head + "bad\x01" + tail},             // a control character: no event
      {"content_block_start", head + "same layout, other event" + tail},
      {"content_block_delta", head + "caf\xC3\xA9" + tail},
      {"content_block_delta", R"({"delta":{"text":"other layout","type":"text_delta"}})"},
      {"content_block_delta", head + "back" + tail},
      {"content_block_delta", head + "open"},                       // cut short: no event
      {"content_block_delta", head + "z" + tail + ","},             // trailing comma: no event
  };
  std::string body;
  Events want;
  for (const auto& [type, data] : events) {
    // The type line must come before the data line of its block, because the blank line sends both
    // off together.
    body += "event: " + type + "\ndata: " + data + "\n\n";
    for (auto& e : parse_anthropic_stream_event(type, data)) want.push_back(e);
  }
  const Events got = fed_whole(true, body);
  EXPECT_EQ(describe(got), describe(want));
  // Empty text shows up as "text()", where the OpenAI test above has no event for it.
  EXPECT_EQ(describe(got),
            "text(one)text()text(esc\"aped\n)text(b)delta(p,0)text(caf\xC3\xA9)text(other layout)text(back)");
}

TEST(EventStreamParser, EndsAtTheAnswersEndAndWithinItsLimits) {
  const std::string chunk = "data: {\"choices\":[{\"delta\":{\"content\":\"t\"}}]}\n\n";
  // Marked complete: the rest of the body, in the same chunk or later, is not read.
  struct Done {
    // Inside this test `Done` means this struct and hides the stream event of the same name.
    bool anthropic;
    std::string body;
  } done[] = {
      {false, chunk + "data: [DONE]\n\n" + chunk},
      {true, "event: content_block_delta\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"t\"}}\n\n"
             "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"
             "event: content_block_delta\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"u\"}}\n\n"},
  };
  for (const auto& d : done) {
    // The limit leaves room for the body once and one byte more, so a second feed would fail if
    // its bytes were still counted.
    EventStreamParser p = stream_parser(d.anthropic, StreamLimits{.max_bytes = d.body.size() + 1});
    Events out;
    EXPECT_FALSE(p.feed(d.body, out));
    EXPECT_TRUE(p.complete());
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(p.feed(d.body, out));  // past the byte limit, and ignored
    EXPECT_EQ(describe(out), "text(t)") << d.body;
    // A completed answer has had an event of its protocol, so ending here is no failure.
    EXPECT_FALSE(p.finish());
  }
  // A body that never ends is cut at its byte or event limit; the events before it went out.
  struct Limit {
    StreamLimits limits;
    const char* error;
  } limits[] = {
      {{.max_bytes = 10 * chunk.size() - 1}, "inference failed: stream longer than 469 bytes"},
      {{.max_events = 10}, "inference failed: stream of more than 10 events"},
  };
  for (const auto& l : limits) {
    EventStreamParser p = stream_parser(false, l.limits);
    Events out;
    std::optional<InferenceError> failed;
    // Bounded, so that a parser which never fails ends in the assertion below instead of looping
    // forever.
    for (int i = 0; i < 100 && !failed; ++i) failed = p.feed(chunk, out);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text(), l.error);
    // Ten in both cases: the chunk that crosses the byte limit still delivers its event, while the
    // eleventh event of the other case is held back.
    EXPECT_EQ(out.size(), 10u);
  }
}

// What counts is whether the provider's protocol was recognised, not whether text came out. A
// delta with only a role gives no stream event but is an answer, and so is a bare [DONE] or a
// `message_start`. A ping, a comment or a JSON object without "choices" is not.
TEST(EventStreamParser, ABodyWithoutAnEventOfItsProtocolIsNoAnswer) {
  const std::string refused = "inference failed: stream ended without an event of the provider's protocol";
  struct Case {
    bool anthropic;
    std::string body;
    bool answer;
  } cases[] = {
      {false, R"({"choices":[{"message":{"content":"whole"}}]})", false},
      {false, "<html>502 Bad Gateway</html>", false},
      {false, "", false},
      {false, ": keep-alive\n\ndata: garbage\n\n", false},
      {false, "data: {\"id\":\"x\"}\n\n", false},
      {false, "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n", true},
      {false, "data: [DONE]\n\n", true},
      {true, R"({"content":[{"type":"text","text":"whole"}]})", false},
      {true, "event: ping\ndata: {\"type\":\"ping\"}\n\n", false},
      {true, "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n", false},
      {true, "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n", true},
  };
  for (const auto& c : cases) {
    EventStreamParser p = stream_parser(c.anthropic);
    Events out;
    // Even an error page is taken without complaint, since more input could still bring an event;
    // only `finish` can tell that none came.
    EXPECT_FALSE(p.feed(c.body, out));
    auto end = p.finish();
    // `end` holds the failure, so an accepted answer is an empty optional.
    EXPECT_EQ(!end, c.answer) << c.body;
    if (end) EXPECT_EQ(end->text(), refused);
  }
}

// The starts arrive as 2, 0, 1, with text and arguments of several calls interleaved, and must
// come out as 0, 1, 2.
TEST(ToolCallAccumulator, FoldsInIndexOrder) {
  ToolCallAccumulator acc;
  acc.push_delta(TextDelta{"Hel"});
  acc.push_delta(ToolCallStart{"second", std::nullopt, 2});
  acc.push_delta(ToolCallStart{"zero", std::string("id0"), 0});
  // Neither half is JSON by itself; joined they read {"a":1}.
  acc.push_delta(ToolCallDelta{"{\"a\"", 0});
  acc.push_delta(ToolCallDelta{":1}", 0});
  acc.push_delta(ToolCallStart{"one", std::nullopt, 1});
  // Valid JSON but not an object, so the call stays and its arguments are empty, just like those
  // of "not json" below.
  acc.push_delta(ToolCallDelta{"[1,2]", 1});
  acc.push_delta(ToolCallDelta{"{\"orphan\":1}", 7});  // never started: dropped
  acc.push_delta(ToolCallStart{"zero-renamed", std::nullopt, 0});  // keeps the id and the arguments
  acc.push_delta(ToolCallDelta{"not json", 2});
  // The text of `Done` must not be added, or the answer would hold it beside the pieces already
  // gathered.
  acc.push_delta(Done{"ignored", {}});
  acc.push_delta(TextDelta{"lo"});
  // `finish` can be called only on an rvalue and moves the text out, so `acc` is not used again.
  auto [text, calls] = std::move(acc).finish();
  EXPECT_EQ(text, "Hello");
  // Stops the test before the indexing below if a call is missing. Index 7 had arguments but no
  // start and is not among the three.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "zero-renamed");
  EXPECT_EQ(calls[0].id, "id0");
  EXPECT_EQ(json::Value(calls[0].arguments), json::Value::object({{"a", 1}}));
  EXPECT_EQ(calls[1].name, "one");
  EXPECT_TRUE(calls[1].arguments.empty());
  EXPECT_EQ(calls[2].name, "second");
  EXPECT_FALSE(calls[2].id);
  EXPECT_TRUE(calls[2].arguments.empty());
}

}  // namespace
}  // namespace vek::inference
