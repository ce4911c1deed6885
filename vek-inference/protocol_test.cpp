// The protocol handlers: selection, fixed answers, message and tool conversion, request bodies
// as written, and answer parsing.
#include "vek-inference/detail/protocol.hpp"
#include "vek-inference/detail/protocol_gemini.hpp"

#include <gtest/gtest.h>

#include "records/json/read.hpp"
#include "records/json/write.hpp"
#include "vek-base/log.hpp"

namespace vek::inference {
namespace {

using json::Value;
using records::ApiProtocol;
using records::ContentBlock;
using records::Message;

// These four return references rather than copies because the selection test compares handler
// addresses. Each goes through protocol_handler, so every test below also exercises the lookup by
// ApiProtocol.
const ProtocolHandler& openai() { return protocol_handler(ApiProtocol::open_ai_compat); }
const ProtocolHandler& azure() { return protocol_handler(ApiProtocol::azure_open_ai); }
const ProtocolHandler& anthropic() { return protocol_handler(ApiProtocol::anthropic); }
const ProtocolHandler& gemini() { return protocol_handler(ApiProtocol::google); }

// Expected values are compared as exact text. Object keys come out in alphabetical order whatever
// their order in the input, so {"type":..,"function":..} is expected with "function" first; write
// new expected strings in that order.
std::string text_of(const Value& v) { return json::to_text(v, json::NumberStyle::model); }
// Wraps the list in one JSON array, so a whole message or tool list, its order included, is
// checked by a single comparison.
std::string text_of(const std::vector<Value>& v) { return text_of(Value(json::Array(v))); }

// The result is dereferenced without a check, so pass only literals that are valid JSON; input
// meant to fail goes to json::parse_text directly, as in the OpenAI parse test.
Value parse(std::string_view s) { return *json::parse_text(s, nullptr); }

Message sys(std::string c) { return Message{Message::System{std::move(c)}}; }
Message user(std::string c) { return Message{Message::User{std::move(c)}}; }
Message assistant(std::string c, std::vector<records::ToolCall> calls = {}) {
  return Message{Message::Assistant{std::move(c), std::move(calls)}};
}
Message tool_result(std::string id, std::string c) { return Message{Message::ToolResult{std::move(id), std::move(c)}}; }
// A nullopt id leaves it to the message builder to make one up, which is how the tests reach the
// generated "call_N" and "toolu_N" ids.
records::ToolCall call(std::optional<std::string> id, std::string name, json::Object args = {}) {
  return records::ToolCall{std::move(id), std::move(name), std::move(args)};
}

TEST(ProtocolSelection, TableAndFixedAnswers) {
  // Compares addresses, not contents: the Responses protocol must give the very same handler
  // object as the OpenAI-compatible one.
  EXPECT_EQ(&protocol_handler(ApiProtocol::open_ai_responses), &openai());
  struct Row {
    const ProtocolHandler* h;
    const char* name;
    const char* path;
    bool streaming, extended, video, audio;
  } rows[] = {
      {&openai(), "openai", "/v1/chat/completions", true, false, false, false},
      {&anthropic(), "anthropic", "/v1/messages", true, true, false, false},
      {&gemini(), "google-gemini", "", false, false, true, true},
      {&azure(), "azure-openai", "/openai/deployments", true, false, false, false},
  };
  // The flag checks stream the row's name, so a failure tells which handler broke, which the line
  // number alone would not.
  for (const auto& r : rows) {
    EXPECT_EQ(r.h->name(), r.name);
    EXPECT_EQ(r.h->endpoint_path(), r.path);
    EXPECT_EQ(r.h->supports_streaming(), r.streaming) << r.name;
    EXPECT_EQ(r.h->supports_extended_options(), r.extended) << r.name;
    EXPECT_EQ(r.h->supports_video(), r.video) << r.name;
    EXPECT_EQ(r.h->supports_audio(), r.audio) << r.name;
  }
  // An empty key still yields an Authorization header, with "Bearer " and its trailing space.
  EXPECT_EQ(openai().headers(""), (http::Headers{{"Authorization", "Bearer "}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(azure().headers("K"), (http::Headers{{"api-key", "K"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(anthropic().headers("K"), (http::Headers{{"x-api-key", "K"},
                                                     {"anthropic-version", "2023-06-01"},
                                                     {"anthropic-beta", "prompt-caching-2024-07-31"},
                                                     {"Content-Type", "application/json"}}));
  // The key passed in is absent from these headers, because for this protocol it travels in the
  // URL's query, as the next check shows.
  EXPECT_EQ(gemini().headers("K"), (http::Headers{{"Content-Type", "application/json"}}));
  EXPECT_EQ(gemini_generate_url("https://g//", "gemini-2.5", "K"),
            "https://g/v1beta/models/gemini-2.5:generateContent?key=K");
}

TEST(OpenAiProtocol, Messages) {
  // The second assistant turn mixes a call without an id and one with its own, to show that
  // generated ids count positions within one message: "c" gets call_0 again although "a" had it in
  // the turn before, and "d" keeps "own".
  std::vector<Message> history{sys("from history"),
                               user("hi"),
                               assistant("", {call(std::nullopt, "a", {{"x", 1}}), call(std::nullopt, "b")}),
                               assistant("", {call(std::nullopt, "c"), call("own", "d")}),
                               assistant(""),
                               tool_result("call_0", "out"),
                               Message{Message::UserMultimodal{{ContentBlock{ContentBlock::Text{"look"}},
                                                                ContentBlock{ContentBlock::ImageBase64{"QUJD", "image/png"}},
                                                                ContentBlock{ContentBlock::ImageUrl{"https://i/x.jpg", "high"}}}}}};
  // With a non-empty history the prompt is left out of the messages, while the system argument
  // goes in front of the system message the history already has.
  auto built = openai().build_messages(history, "unused prompt", std::string("arg"), std::nullopt);
  // OpenAI system text stays in the message list, so the separate system field is unset; the
  // Anthropic and Gemini tests expect the opposite.
  EXPECT_FALSE(built.system);
  // An assistant turn with calls and empty text has no "content" key, while one without calls
  // keeps "content":"". Call arguments are JSON written into a string, hence the escaped quotes
  // and "{}" for none. A base64 image becomes a data URL without "detail"; a linked image keeps
  // its detail.
  EXPECT_EQ(text_of(built.messages),
            R"([{"content":"arg","role":"system"},{"content":"from history","role":"system"},{"content":"hi","role":"user"},)"
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"a"},"id":"call_0","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"b"},"id":"call_1","type":"function"}]},)"
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"c"},"id":"call_0","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"d"},"id":"own","type":"function"}]},)"
            R"({"content":"","role":"assistant"},{"content":"out","role":"tool","tool_call_id":"call_0"},)"
            R"({"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"},)"
            R"({"image_url":{"detail":"high","url":"https://i/x.jpg"},"type":"image_url"}],"role":"user"}])");
  // An empty history is the case in which the prompt is sent, as a single user message with plain
  // string content.
  EXPECT_EQ(text_of(openai().build_messages({}, "p", std::nullopt, std::nullopt).messages),
            R"([{"content":"p","role":"user"}])");
  std::vector<ContentBlock> images{ContentBlock{ContentBlock::ImageUrl{"u", "auto"}}};
  // Content blocks turn the prompt's content from a string into an array, with the prompt text
  // first and the blocks after it. The system message keeps its plain string.
  EXPECT_EQ(text_of(openai().build_messages({}, "p", std::string("s"), images).messages),
            R"([{"content":"s","role":"system"},{"content":[{"text":"p","type":"text"},{"image_url":{"detail":"auto","url":"u"},"type":"image_url"}],"role":"user"}])");
  std::vector<ContentBlock> video{ContentBlock{ContentBlock::VideoUrl{"v", {}, {}}}};
  // An unsupported block kind panics instead of being dropped, so callers have to check
  // supports_video() before passing one.
  EXPECT_THROW(openai().build_messages({}, "p", std::nullopt, video), Panic);
}

TEST(OpenAiProtocol, ToolsAndBody) {
  // Three shapes: a definition already wrapped in "function" passes through without a second
  // wrapper, a bare object gets one, and a value that is not an object is wrapped as it stands.
  std::vector<Value> defs{parse(R"({"type":"function","function":{"name":"f"}})"), parse(R"({"name":"n","parameters":{"p":1}})"),
                          Value("odd")};
  EXPECT_EQ(text_of(openai().build_tools(defs)),
            R"([{"function":{"name":"f"},"type":"function"},{"function":{"name":"n","parameters":{"p":1}},"type":"function"},{"function":"odd","type":"function"}])");

  RemoteBodyRequest r;
  r.model = "gpt-4o";
  r.messages = {parse(R"({"content":"p","role":"user"})")};
  r.temperature = 0.7;
  r.max_tokens = 1024;
  // With no tools set and stream false, the body has no "tools", "tool_choice" or "stream" key at
  // all, not null or false values.
  EXPECT_EQ(text_of(openai().build_body(r)),
            R"({"max_tokens":1024,"messages":[{"content":"p","role":"user"}],"model":"gpt-4o","temperature":0.7})");
  // An empty tool list is not the same as none: it still writes "tools":[] together with
  // "tool_choice":"auto". The reset() further down brings back the absent case.
  r.tools = std::vector<Value>{};
  r.stream = true;
  // Zero is a real temperature and must appear as 0.0; it is a negative value that leaves the key
  // out.
  r.temperature = 0;
  // The thinking budget and cache flag are set to prove that they leave no trace in an OpenAI
  // body.
  r.thinking_budget = 100;
  r.cache_control = true;
  EXPECT_EQ(text_of(openai().build_body(r)),
            R"({"max_tokens":1024,"messages":[{"content":"p","role":"user"}],"model":"gpt-4o","stream":true,"temperature":0.0,"tool_choice":"auto","tools":[]})");
  EXPECT_EQ(text_of(azure().build_body(r)), text_of(openai().build_body(r)));
  r.tools.reset();
  r.stream = false;
  r.temperature = -1;
  // For these model names the limit moves to "max_completion_tokens" and "max_tokens" must be
  // gone. The upper-case entries show that matching ignores case, and the suffixed ones that the
  // name need not match in full. The missing temperature follows from the -1 set above.
  for (const char* m : {"GPT-4.1-mini", "O1", "o3-mini", "gpt-5-nano", "o4"}) {
    r.model = m;
    Value b = openai().build_body(r);
    EXPECT_NE(b.find("max_completion_tokens"), nullptr) << m;
    EXPECT_EQ(b.find("max_tokens"), nullptr) << m;
    EXPECT_EQ(b.find("temperature"), nullptr) << m;
  }
  // Near misses that keep "max_tokens": "gpt-4" and "gpt-4o" lack the ".1" of "gpt-4.1", and
  // "gpt5" lacks the hyphen of "gpt-5".
  for (const char* m : {"gpt-4o", "gpt-4", "gpt5"}) {
    r.model = m;
    EXPECT_NE(openai().build_body(r).find("max_tokens"), nullptr) << m;
  }
}

TEST(OpenAiProtocol, ParseResponse) {
  // Of the four tool call entries, the last has no "function" and is skipped, which leaves three.
  // "bad" has argument text that is not JSON and "obj" has an object where a string is expected;
  // both calls are kept, with empty arguments.
  auto ok = openai().parse_response(
      R"({"id":"x","choices":[{"message":{"content":"Hello","tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"name":"grep","arguments":"{\"q\":\"a\",\"n\":2}"}},)"
      R"({"function":{"name":"bad","arguments":"not json"}},{"function":{"name":"obj","arguments":{"a":1}}},{"type":"function"}]}}],)"
      R"("usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "Hello");
  ASSERT_EQ(ok->tool_calls.size(), 3u);
  EXPECT_EQ(ok->tool_calls[0].id, "c1");
  EXPECT_EQ(ok->tool_calls[0].name, "grep");
  // The arguments arrive as a JSON string and are decoded into an object; comparing values rather
  // than text keeps this check independent of formatting.
  EXPECT_EQ(Value(ok->tool_calls[0].arguments), parse(R"({"q":"a","n":2})"));
  EXPECT_FALSE(ok->tool_calls[1].id);
  EXPECT_TRUE(ok->tool_calls[1].arguments.empty());
  EXPECT_TRUE(ok->tool_calls[2].arguments.empty());
  ASSERT_TRUE(ok->usage);
  EXPECT_EQ(ok->usage->prompt_tokens, 5u);
  EXPECT_EQ(ok->usage->completion_tokens, 3u);
  EXPECT_EQ(ok->usage->total_tokens, 8u);
  // The reply says nothing about the context window, so the field stays 0.
  EXPECT_EQ(ok->usage->context_window, 0u);

  // A null content reads as empty text. A usage object with some counts missing gives 0 for those,
  // and the total is not worked out from the rest: prompt 5 with no total stays 0. Without any
  // usage object the field is unset.
  auto partial = openai().parse_response(R"({"choices":[{"message":{"content":null}}],"usage":{"prompt_tokens":5}})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->text, "");
  EXPECT_EQ(partial->usage->prompt_tokens, 5u);
  EXPECT_EQ(partial->usage->total_tokens, 0u);
  EXPECT_FALSE(openai().parse_response(R"({"choices":[{"message":{}}]})")->usage);

  // An empty "choices" and a missing one are the same error, while a choice without "message" has
  // its own text.
  EXPECT_EQ(openai().parse_response(R"({"choices":[]})").error().text(), "inference failed: empty response");
  EXPECT_EQ(openai().parse_response(R"({})").error().text(), "inference failed: empty response");
  EXPECT_EQ(openai().parse_response(R"({"choices":[{}]})").error().text(), "inference failed: no message in choice");
  json::ReadError e;
  // Parses the same bad text directly to obtain the reader's own error, so the next check does not
  // hard-code the reader's wording.
  ASSERT_FALSE(json::parse_text("not json", &e));
  EXPECT_EQ(openai().parse_response("not json").error().text(), "inference failed: parse response: " + e.text());
  // The stream form is the chunk parser's, whatever the event type.
  EXPECT_EQ(openai().parse_stream_event("ignored", R"({"choices":[{"delta":{"content":"x"}}]})").size(), 1u);
}

TEST(AnthropicProtocol, Messages) {
  // The system argument comes first, then the history's system messages in order, joined by blank
  // lines. "C" is gathered too although it follows a user turn, and none of them remains in the
  // message list.
  auto built = anthropic().build_messages({sys("B"), user("u"), sys("C"), tool_result("t1", "r")}, "p",
                                          std::string("A"), std::nullopt);
  EXPECT_EQ(built.system, "A\n\nB\n\nC");
  // A tool result is sent under the user role, as a tool_result block that names the call it
  // answers.
  EXPECT_EQ(text_of(built.messages),
            R"([{"content":"u","role":"user"},{"content":[{"content":"r","tool_use_id":"t1","type":"tool_result"}],"role":"user"}])");
  // Empty system texts are skipped before joining; otherwise the result would start with a stray
  // blank line. The next check expects the same for an empty argument.
  EXPECT_EQ(anthropic().build_messages({sys(""), sys("B"), user("u")}, "p", std::nullopt, std::nullopt).system, "B");
  EXPECT_EQ(anthropic().build_messages({sys("B"), user("u")}, "p", std::string(""), std::nullopt).system, "B");
  EXPECT_FALSE(anthropic().build_messages({user("u")}, "p", std::nullopt, std::nullopt).system);
  auto a = anthropic().build_messages(
      {assistant(""), assistant("t", {call(std::nullopt, "x", {{"k", "v"}}), call(std::nullopt, "y")}),
       assistant("", {call(std::nullopt, "z")})},
      "p", std::nullopt, std::nullopt);
  // An assistant turn with neither text nor calls still gets one empty text block, so its content
  // array is not empty. With calls, empty text adds no block. Generated ids start again at toolu_0
  // in each message, as "x" and "z" show.
  EXPECT_EQ(text_of(a.messages),
            R"([{"content":[{"text":"","type":"text"}],"role":"assistant"},)"
            R"({"content":[{"text":"t","type":"text"},{"id":"toolu_0","input":{"k":"v"},"name":"x","type":"tool_use"},{"id":"toolu_1","input":{},"name":"y","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"id":"toolu_0","input":{},"name":"z","type":"tool_use"}],"role":"assistant"}])");
  std::vector<ContentBlock> images{ContentBlock{ContentBlock::ImageUrl{"https://i", "high"}},
                                   ContentBlock{ContentBlock::ImageBase64{"QQ", "image/png"}}};
  auto single = anthropic().build_messages({}, "p", std::string("S"), images);
  EXPECT_EQ(single.system, "S");
  EXPECT_EQ(text_of(single.messages),
            R"([{"content":[{"text":"p","type":"text"},{"source":{"type":"url","url":"https://i"},"type":"image"},)"
            R"({"source":{"data":"QQ","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}])");
  std::vector<ContentBlock> audio{ContentBlock{ContentBlock::AudioPath{"/a.wav", {}}}};
  // Audio panics here just as video does for OpenAI.
  EXPECT_THROW(anthropic().build_messages({}, "p", std::nullopt, audio), Panic);
}

TEST(AnthropicProtocol, ToolsAndBody) {
  // When "function" is present it is read instead of the outer object, so "top" is dropped because
  // its inner object has no name. The other entries cover a description that is not a string, a
  // full definition, and a schema under "input_schema".
  std::vector<Value> defs{parse(R"({"name":"top","function":{"description":"no name"}})"),
                          parse(R"({"name":"n","description":5})"),
                          parse(R"({"function":{"name":"f","description":"d","parameters":{"type":"object","properties":{}}}})"),
                          parse(R"({"name":"s","input_schema":{"x":1}})")};
  auto tools = anthropic().build_tools(defs);
  // A missing or non-string description becomes "", and missing parameters become
  // {"type":"object"}. The schema is taken from "parameters", so the {"x":1} given under
  // "input_schema" for "s" does not come through.
  EXPECT_EQ(text_of(tools),
            R"([{"description":"","input_schema":{"type":"object"},"name":"n"},)"
            R"({"description":"d","input_schema":{"properties":{},"type":"object"},"name":"f"},)"
            R"({"description":"","input_schema":{"type":"object"},"name":"s"}])");

  RemoteBodyRequest r;
  r.model = "claude";
  r.messages = {parse(R"({"content":"p","role":"user"})")};
  r.max_tokens = 100;
  r.temperature = 0.7;
  r.system = "S";
  r.tools = tools;
  r.thinking_budget = 2048;
  r.stream = true;
  // A positive thinking budget drops the temperature: 0.7 is set above yet absent here. The tool
  // list goes in unchanged, so its text is spliced into the expected string.
  EXPECT_EQ(text_of(anthropic().build_body(r)),
            R"({"max_tokens":100,"messages":[{"content":"p","role":"user"}],"model":"claude","stream":true,"system":"S",)"
            R"("thinking":{"budget_tokens":2048,"type":"enabled"},"tool_choice":{"type":"auto"},"tools":)" +
                text_of(tools) + "}");
  r.cache_control = true;
  r.thinking_budget = 0;
  r.stream = false;
  Value cached = anthropic().build_body(r);
  // With caching on, the system prompt changes from a string to an array with one text block,
  // since a plain string has no place for the cache_control marker.
  EXPECT_EQ(text_of(*cached.find("system")), R"([{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}])");
  const auto& t = cached.find("tools")->as_array();
  EXPECT_EQ(t[0].find("cache_control"), nullptr);
  EXPECT_EQ(t[1].find("cache_control"), nullptr);
  // Of the three tools, just the last carries the marker; the two checks above make sure the
  // earlier ones do not.
  EXPECT_EQ(text_of(*t[2].find("cache_control")), R"({"type":"ephemeral"})");
  // The temperature is back now that the budget is 0, which ties its earlier absence to thinking.
  EXPECT_EQ(text_of(*cached.find("temperature")), "0.7");
  r.system.reset();
  r.tools.reset();
  r.temperature = -1;
  EXPECT_EQ(text_of(anthropic().build_body(r)), R"({"max_tokens":100,"messages":[{"content":"p","role":"user"}],"model":"claude"})");
}

TEST(AnthropicProtocol, ParseResponse) {
  // The sink has to exist before the parsing starts, because the warning checked below is logged
  // during parse_response.
  log::CaptureSink sink;
  // Text blocks are joined with nothing between them, and thinking is left out when there is text.
  // Of three tool_use blocks, the one without "input" is dropped, while the one whose input is a
  // string is kept with empty arguments. A block with a non-string type is ignored.
  auto both = anthropic().parse_response(
      R"({"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Hel"},{"type":"text","text":"lo"},)"
      R"({"type":"tool_use","id":"t1","name":"read","input":{"path":"a"}},{"type":"tool_use","name":"s","input":"str"},)"
      R"({"type":"tool_use","name":"noinput"},{"type":5}],"usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3}})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->text, "Hello");
  ASSERT_EQ(both->tool_calls.size(), 2u);
  EXPECT_EQ(both->tool_calls[0].id, "t1");
  EXPECT_EQ(Value(both->tool_calls[0].arguments), parse(R"({"path":"a"})"));
  EXPECT_TRUE(both->tool_calls[1].arguments.empty());
  EXPECT_EQ(both->usage->prompt_tokens, 10u);
  EXPECT_EQ(both->usage->completion_tokens, 5u);
  // The total is computed, as the reply has none: 10 input + 5 output = 15. The 3 cache-read
  // tokens are not added.
  EXPECT_EQ(both->usage->total_tokens, 15u);

  // With neither text nor tool calls, the thinking content stands in as the answer. The empty
  // usage object still produces a usage, with zero counts.
  auto only_thinking = anthropic().parse_response(R"({"content":[{"type":"thinking","thinking":"deep"}],"usage":{}})");
  EXPECT_EQ(only_thinking->text, "deep");
  EXPECT_EQ(only_thinking->usage->total_tokens, 0u);
  // Read the records straight after the thinking-only parse, before the parses below run, so that
  // back() is the warning this parse logged.
  auto records = sink.records();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records.back().level, log::Level::warn);
  EXPECT_EQ(records.back().message, "response had only thinking blocks, using thinking content as text fallback");
  EXPECT_EQ(records.back().fields[0].key, "thinking_len");
  // The length of "deep", held as text like other field values compared here.
  EXPECT_EQ(records.back().fields[0].value, "4");

  // A tool call is an answer in itself, so the fallback does not apply and the text stays empty.
  auto thinking_and_tool =
      anthropic().parse_response(R"({"content":[{"type":"thinking","thinking":"x"},{"type":"tool_use","name":"t","input":{}}]})");
  EXPECT_EQ(thinking_and_tool->text, "");
  EXPECT_EQ(thinking_and_tool->tool_calls.size(), 1u);
  // A reply without content is an empty success here, whereas the OpenAI handler reports "empty
  // response" for the same "{}".
  auto empty = anthropic().parse_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(empty->usage);
  // Checks the prefix alone, leaving the reader's own wording after it open.
  EXPECT_TRUE(anthropic().parse_response("[1").error().text().starts_with("inference failed: parse response: "));
}

TEST(GeminiProtocol, Messages) {
  auto built = gemini().build_messages({sys("A"), user("u"), sys("B")}, "p", std::nullopt, std::nullopt);
  // The history's system texts are gathered and joined as for Anthropic, and the message list
  // keeps just the user turn.
  EXPECT_EQ(built.system, "A\n\nB");
  EXPECT_EQ(text_of(built.messages), R"([{"parts":[{"text":"u"}],"role":"user"}])");
  EXPECT_EQ(gemini().build_messages({sys("B"), user("u")}, "p", std::string(""), std::nullopt).system, "B");
  auto turns = gemini().build_messages(
      {assistant("", {call("ignored-id", "f", {{"a", 1}})}), assistant("t"), tool_result("f", "out")}, "p", std::nullopt,
      std::nullopt);
  // The call's own id is not sent. The tool result's id field fills the "name" of
  // functionResponse, so for this protocol it has to hold the function's name, here "f". Arguments
  // stay a JSON object rather than text.
  EXPECT_EQ(text_of(turns.messages),
            R"([{"parts":[{"functionCall":{"args":{"a":1},"name":"f"}}],"role":"model"},{"parts":[{"text":"t"}],"role":"model"},)"
            R"({"parts":[{"functionResponse":{"name":"f","response":{"content":"out"}}}],"role":"tool"}])");
  // The linked images test how the MIME type is derived from the end of the URL: ".PNG" matches
  // whatever its case, while "a.png?s=1" ends in the query and "png" has no dot, so both fall back
  // to image/jpeg.
  std::vector<ContentBlock> blocks{
      ContentBlock{ContentBlock::ImageUrl{"https://x/A.PNG", "auto"}},
      ContentBlock{ContentBlock::ImageUrl{"https://x/a.png?s=1", "auto"}},
      ContentBlock{ContentBlock::ImageUrl{"a.webp", "auto"}},
      ContentBlock{ContentBlock::ImageUrl{"png", "auto"}},
      ContentBlock{ContentBlock::ImageBase64{"QQ", "image/gif"}},
      ContentBlock{ContentBlock::VideoPath{"/v/clip.mp4", 2.0f, 8u}},
      ContentBlock{ContentBlock::VideoUrl{"https://v", {}, {}}},
      ContentBlock{ContentBlock::VideoBase64{"VV", "video/webm", {}, {}}},
      ContentBlock{ContentBlock::AudioPath{"/a.wav", 16000u}},
      ContentBlock{ContentBlock::AudioUrl{"https://a", {}}},
      ContentBlock{ContentBlock::AudioBase64{"AA", "audio/mp3", {}}},
  };
  auto single = gemini().build_messages({}, "p", std::nullopt, blocks);
  EXPECT_FALSE(single.system);
  EXPECT_EQ(text_of(single.messages),
            R"([{"parts":[{"text":"p"},{"fileData":{"fileUri":"https://x/A.PNG","mimeType":"image/png"}},)"
            R"({"fileData":{"fileUri":"https://x/a.png?s=1","mimeType":"image/jpeg"}},{"fileData":{"fileUri":"a.webp","mimeType":"image/webp"}},)"
            R"({"fileData":{"fileUri":"png","mimeType":"image/jpeg"}},{"inlineData":{"data":"QQ","mimeType":"image/gif"}},)"
            R"({"fileData":{"fileUri":"file:///v/clip.mp4","mimeType":"video/mp4"}},{"fileData":{"fileUri":"https://v","mimeType":"video/mp4"}},)"
            R"({"inlineData":{"data":"VV","mimeType":"video/webm"}},{"fileData":{"fileUri":"file:///a.wav","mimeType":"audio/wav"}},)"
            R"({"fileData":{"fileUri":"https://a","mimeType":"audio/wav"}},{"inlineData":{"data":"AA","mimeType":"audio/mp3"}}],"role":"user"}])");
}

TEST(GeminiProtocol, ToolsBodyAndParse) {
  // A definition without a name is dropped, so three inputs give two declarations. Wrapped and
  // bare definitions both end up flat, with the same defaults for description and parameters as in
  // the Anthropic test.
  auto tools = gemini().build_tools({parse(R"({"function":{"name":"only"}})"), parse(R"({"description":"nameless"})"),
                                     parse(R"({"name":"n","description":"d","parameters":{"p":1}})")});
  EXPECT_EQ(text_of(tools),
            R"([{"description":"","name":"only","parameters":{"type":"object"}},{"description":"d","name":"n","parameters":{"p":1}}])");
  RemoteBodyRequest r;
  // The model is set to show that it stays out of the body; gemini_generate_url puts it in the
  // path.
  r.model = "in-the-url";
  r.messages = {parse(R"({"parts":[{"text":"p"}],"role":"user"})")};
  r.max_tokens = 64;
  r.temperature = -1;
  EXPECT_EQ(text_of(gemini().build_body(r)), R"({"contents":[{"parts":[{"text":"p"}],"role":"user"}],"generationConfig":{"maxOutputTokens":64}})");
  r.temperature = 0.2;
  // Here a system text that is set but empty is still written; an unset one leaves the key out, as
  // in the body above. The empty tool list likewise produces its declarations and toolConfig.
  r.system = "";
  r.tools = std::vector<Value>{};
  EXPECT_EQ(text_of(gemini().build_body(r)),
            R"({"contents":[{"parts":[{"text":"p"}],"role":"user"}],"generationConfig":{"maxOutputTokens":64,"temperature":0.2},)"
            R"("systemInstruction":{"parts":[{"text":""}]},"toolConfig":{"functionCallingConfig":{"mode":"AUTO"}},"tools":[{"functionDeclarations":[]}]})");

  // Text parts are joined with a newline, unlike Anthropic's. Both spellings are accepted:
  // functionCall with "args" and function_call with "arguments". Of four calls, the one with an
  // empty name is dropped, and "h" is kept with empty arguments because its args are a string.
  auto ok = gemini().parse_response(
      R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"},{"functionCall":{"name":"f","args":{"x":1}}},)"
      R"({"function_call":{"name":"g","arguments":{"y":2}}},{"functionCall":{"name":""}},{"functionCall":{"name":"h","args":"s"}}]}}],)"
      R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"totalTokenCount":6}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "a\nb");
  ASSERT_EQ(ok->tool_calls.size(), 3u);
  EXPECT_EQ(Value(ok->tool_calls[0].arguments), parse(R"({"x":1})"));
  EXPECT_EQ(Value(ok->tool_calls[1].arguments), parse(R"({"y":2})"));
  EXPECT_TRUE(ok->tool_calls[2].arguments.empty());
  EXPECT_FALSE(ok->tool_calls[0].id);
  EXPECT_EQ(ok->usage->total_tokens, 6u);
  // No candidates gives empty text and no usage instead of an error.
  auto none = gemini().parse_response(R"({"candidates":[]})");
  EXPECT_EQ(none->text, "");
  EXPECT_FALSE(none->usage);
  // An empty usageMetadata object still counts as usage, with zero counts, so the dereference here
  // is valid.
  EXPECT_EQ(gemini().parse_response(R"({"usageMetadata":{}})")->usage->prompt_tokens, 0u);
  // Gives no events, in keeping with supports_streaming() being false for this handler.
  EXPECT_TRUE(gemini().parse_stream_event("message", "{}").empty());
}

}  // namespace
}  // namespace vek::inference
