// Stream chunk parsers and the accumulator.
#include "vek-inference/stream.hpp"

#include <gtest/gtest.h>

namespace vek::inference {
namespace {

using Events = std::vector<StreamEvent>;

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

TEST(ToolCallAccumulator, FoldsInIndexOrder) {
  ToolCallAccumulator acc;
  acc.push_delta(TextDelta{"Hel"});
  acc.push_delta(ToolCallStart{"second", std::nullopt, 2});
  acc.push_delta(ToolCallStart{"zero", std::string("id0"), 0});
  acc.push_delta(ToolCallDelta{"{\"a\"", 0});
  acc.push_delta(ToolCallDelta{":1}", 0});
  acc.push_delta(ToolCallStart{"one", std::nullopt, 1});
  acc.push_delta(ToolCallDelta{"[1,2]", 1});
  acc.push_delta(ToolCallDelta{"{\"orphan\":1}", 7});  // never started: dropped
  acc.push_delta(ToolCallStart{"zero-renamed", std::nullopt, 0});  // keeps the id and the arguments
  acc.push_delta(ToolCallDelta{"not json", 2});
  acc.push_delta(Done{"ignored", {}});
  acc.push_delta(TextDelta{"lo"});
  auto [text, calls] = std::move(acc).finish();
  EXPECT_EQ(text, "Hello");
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
