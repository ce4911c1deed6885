// Conversation records: every message and block kind in both forms, kind indexes inside a
// multimodal message, the exact read errors, and tool calls as JSON values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/conversation.hpp"
#include "records/model_json.hpp"

namespace vek::records {
namespace {

// JSON text goes through parse and deserialize, and the tests check either the value read or the
// exact wording of the error; the writing tests start from values and also read their output back.
// The helpers message and block record a failed read and return a default so that a table can go
// on, while message_error and block_error return the error text. Rows don't depend on one another,
// and a failing row prints its JSON. Errors are compared whole, so a changed field order or type
// name in the header can show up here.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}
// A read that succeeds gives "<ok>", which no row expects, so a text that should have been refused
// fails the comparison visibly. Text that isn't JSON at all is already recorded as a failure by
// parse, and the read then runs on a default value.
std::string message_error(const std::string& text) {
  auto r = Message::deserialize(parse(text));
  return r ? std::string("<ok>") : r.error().message;
}
std::string block_error(const std::string& text) {
  auto r = ContentBlock::deserialize(parse(text));
  return r ? std::string("<ok>") : r.error().message;
}
// For texts that must be readable. It uses EXPECT because the ASSERT macros of GoogleTest return
// without a value and so can't be used in a function that returns one.
Message message(const std::string& text) {
  auto r = Message::deserialize(parse(text));
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().message);
  return r ? *r : Message{};
}
// Reads a block on its own, where the kind has to be a name. The fallback is an empty Text, the
// very value the ["text",""] row expects, so for that row only the EXPECT_TRUE here reveals a
// failed read.
ContentBlock block(const std::string& text) {
  auto r = ContentBlock::deserialize(parse(text));
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().message);
  return r ? *r : ContentBlock{};
}

using CB = ContentBlock;
using M = Message;

// Covers keys in either order and keys the kind doesn't know: a user message with "tool_calls":5
// still reads, since that field belongs to another role. The index rows show how positions map: in
// [8,"BB==","audio/wav",16000] the 8 picks the last of the nine kinds, and the other elements
// become data, media_type and sample_rate.
TEST(MessageRead, Kinds) {
  // Shared by the rows that write the same call once as an object and once as an array; both must
  // give these arguments.
  json::Object args{{"q", json::Value("x")}};
  struct Case {
    std::string text;
    Message expected;
  } cases[] = {
      {R"({"role":"system","content":"be brief"})", {M::System{"be brief"}}},
      {R"(["system","be brief"])", {M::System{"be brief"}}},
      {R"({"content":"hi","role":"user"})", {M::User{"hi"}}},
      {R"(["user","hello"])", {M::User{"hello"}}},
      {R"({"role":"user","content":"x","tool_calls":5,"extra":[1]})", {M::User{"x"}}},
      {R"({"role":"assistant"})", {M::Assistant{}}},
      {R"(["assistant"])", {M::Assistant{}}},
      {R"(["assistant","done"])", {M::Assistant{"done", {}}}},
      {R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"search","arguments":{"q":"x"}}]})",
       {M::Assistant{"", {ToolCall{"c1", "search", args}}}}},
      {R"({"role":"assistant","tool_calls":[["c1","search",{"q":"x"}],{"name":"n","arguments":{}}]})",
       {M::Assistant{"", {ToolCall{"c1", "search", args}, ToolCall{std::nullopt, "n", {}}}}}},
      {R"({"role":"assistant","tool_calls":[[null,"n",{}]]})", {M::Assistant{"", {ToolCall{std::nullopt, "n", {}}}}}},
      {R"({"role":"tool_result","tool_use_id":"c1","content":"42"})", {M::ToolResult{"c1", "42"}}},
      {R"(["tool_result","c1","42"])", {M::ToolResult{"c1", "42"}}},
      {R"({"role":"user_multimodal","content":[]})", {M::UserMultimodal{}}},
      // Inside a multimodal message a block may name its kind by index.
      {R"({"role":"user_multimodal","content":[{"type":"text","text":"look"},{"type":1,"data":"AA==","media_type":"image/png"},[8,"BB==","audio/wav",16000]]})",
       {M::UserMultimodal{{CB{CB::Text{"look"}}, CB{CB::ImageBase64{"AA==", "image/png"}},
                           CB{CB::AudioBase64{"BB==", "audio/wav", 16000u}}}}}},
      {R"(["user_multimodal",[[0,"t"],{"type":2,"url":"u"}]])",
       {M::UserMultimodal{{CB{CB::Text{"t"}}, CB{CB::ImageUrl{"u", "auto"}}}}}},
  };
  // The row's text is streamed into the failure message because all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(message(c.text), c.expected) << c.text;
}

// Pins which problem is reported when there are several: {"role":1,"content":5} complains about
// the role, so the tag is judged before the fields. Lengths in the array form leave the tag out,
// so ["user"] has length 0 and ["user","hello","x"] has length 2. A kind index of 9 is a bad
// value, as the range ends at 8, while -1 and 1.0 are not taken as indexes at all and are bad
// types. One bad block or call fails the whole message.
TEST(MessageRead, Errors) {
  // The names stand in the order of the kinds table for Message; reordering that table changes
  // this text.
  const std::string roles = "one of `system`, `user`, `user_multimodal`, `assistant`, `tool_result`";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"role":"assistant","content":null})", "invalid type: null, expected a string"},
      {R"({"role":"assistant","tool_calls":null})", "invalid type: null, expected a sequence"},
      {R"({"role":"user","content":[]})", "invalid type: sequence, expected a string"},
      {R"({"role":"user","content":1e16})", "invalid type: floating point `1e+16`, expected a string"},
      {R"({"role":"user_multimodal","content":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"role":"user_multimodal","content":null})", "invalid type: null, expected a sequence"},
      {R"({"role":"tool_result","content":"x"})", "missing field `tool_use_id`"},
      {R"({"role":"tool_result"})", "missing field `tool_use_id`"},
      {R"({"role":"system"})", "missing field `content`"},
      {R"({"content":"x"})", "missing field `role`"},
      {"[]", "missing field `role`"},
      {R"({"role":"User","content":"x"})", "unknown variant `User`, expected " + roles},
      {R"({"role":1,"content":5})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"role":null})", "invalid type: null, expected variant identifier"},
      {R"([1,"x"])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["user"])", "invalid length 0, expected struct variant Message::User with 1 element"},
      {R"(["system"])", "invalid length 0, expected struct variant Message::System with 1 element"},
      {R"(["user_multimodal"])", "invalid length 0, expected struct variant Message::UserMultimodal with 1 element"},
      {R"(["tool_result","c1"])", "invalid length 1, expected struct variant Message::ToolResult with 2 elements"},
      {R"(["user","hello","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["assistant","a",[],"x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"("hi")", "invalid type: string \"hi\", expected internally tagged enum Message"},
      {"null", "invalid type: null, expected internally tagged enum Message"},
      // Blocks inside a message.
      {R"({"role":"user_multimodal","content":[{"type":9}]})",
       "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {R"({"role":"user_multimodal","content":[{"type":-1}]})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"role":"user_multimodal","content":[{"type":1.0}]})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"role":"user_multimodal","content":[{"type":"text","text":"a"},{"type":1}]})", "missing field `data`"},
      // Tool calls inside an assistant message.
      {R"({"role":"assistant","tool_calls":[{"name":"x","arguments":"{}"}]})",
       "invalid type: string \"{}\", expected a map"},
      {R"({"role":"assistant","tool_calls":[{"name":"x","arguments":null}]})", "invalid type: null, expected a map"},
      {R"({"role":"assistant","tool_calls":[{"id":"a"}]})", "missing field `name`"},
      {R"({"role":"assistant","tool_calls":[{"name":"n"}]})", "missing field `arguments`"},
      {R"({"role":"assistant","tool_calls":[{"id":5,"name":"n","arguments":{}}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"role":"assistant","tool_calls":[[]]})", "invalid length 1, expected struct ToolCall with 3 elements"},
      {R"({"role":"assistant","tool_calls":[["c"]]})", "invalid length 1, expected struct ToolCall with 3 elements"},
      {R"({"role":"assistant","tool_calls":[["c","n"]]})",
       "invalid length 2, expected struct ToolCall with 3 elements"},
      {R"({"role":"assistant","tool_calls":[["c","n",{},4]]})", "invalid length 4, expected 3 elements in sequence"},
      {R"({"role":"assistant","tool_calls":["x"]})", "invalid type: string \"x\", expected struct ToolCall"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_error(c.text), c.message) << c.text;
}

// Shows what fills the gaps: a missing or null optional becomes nullopt, a missing detail becomes
// "auto", and an unknown key is skipped. The limits are covered as well, with max_frames at
// 4294967295, the largest value 32 bits hold, and at 0, which must stay distinct from unset.
TEST(ContentBlockRead, Kinds) {
  struct Case {
    std::string text;
    ContentBlock expected;
  } cases[] = {
      {R"({"type":"text","text":"hi"})", {CB::Text{"hi"}}},
      {R"(["text",""])", {CB::Text{""}}},
      {R"({"type":"image_base64","media_type":"image/png","data":"AA=="})", {CB::ImageBase64{"AA==", "image/png"}}},
      {R"({"type":"image_url","url":"https://x/a.png"})", {CB::ImageUrl{"https://x/a.png", "auto"}}},
      {R"(["image_url","u"])", {CB::ImageUrl{"u", "auto"}}},
      {R"({"type":"image_url","url":"u","detail":"high"})", {CB::ImageUrl{"u", "high"}}},
      {R"({"type":"video_path","path":"/v.mp4","fps":30})", {CB::VideoPath{"/v.mp4", 30.0f, std::nullopt}}},
      {R"({"type":"video_path","path":"p","fps":null,"max_frames":4294967295})",
       {CB::VideoPath{"p", std::nullopt, 4294967295u}}},
      {R"({"type":"video_path","path":"p","fps":0.1})", {CB::VideoPath{"p", 0.1f, std::nullopt}}},
      {R"(["video_url","u",2.5,8])", {CB::VideoUrl{"u", 2.5f, 8u}}},
      {R"(["video_base64","d","video/mp4"])", {CB::VideoBase64{"d", "video/mp4", std::nullopt, std::nullopt}}},
      {R"({"type":"video_base64","data":"d","media_type":"m","max_frames":0})",
       {CB::VideoBase64{"d", "m", std::nullopt, 0u}}},
      {R"({"type":"audio_path","path":"a.wav","sample_rate":16000})", {CB::AudioPath{"a.wav", 16000u}}},
      {R"(["audio_url","u"])", {CB::AudioUrl{"u", std::nullopt}}},
      {R"({"type":"audio_base64","data":"d","media_type":"audio/wav","other":{}})",
       {CB::AudioBase64{"d", "audio/wav", std::nullopt}}},
  };
  // Float members are compared exactly. That works for 0.1 because the value read is narrowed to
  // the same float as the literal 0.1f.
  for (const auto& c : cases) EXPECT_EQ(block(c.text), c.expected) << c.text;
}

// Separates two sorts of refusal for 32-bit fields: an integer out of range (-1, 4294967296) is an
// invalid value, while a number written as floating point (1.5, 8e3) is an invalid type. When an
// array is too short, the element count in the message includes optional fields, so ["image_url"]
// is told 2 elements although one would be enough.
TEST(ContentBlockRead, Errors) {
  // Must follow the kinds table for ContentBlock, name by name and in order.
  const std::string kinds =
      "one of `text`, `image_base64`, `image_url`, `video_path`, `video_url`, `video_base64`, `audio_path`, "
      "`audio_url`, `audio_base64`";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      // Read on its own (the images list of a request), the kind must be a name.
      {R"({"type":1,"data":"d","media_type":"m"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"Text","text":"x"})", "unknown variant `Text`, expected " + kinds},
      {R"({"text":"x"})", "missing field `type`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ContentBlock"},
      {R"({"type":"image_url","url":"u","detail":null})", "invalid type: null, expected a string"},
      {R"({"type":"image_base64"})", "missing field `data`"},
      {R"({"type":"audio_base64","media_type":"m"})", "missing field `data`"},
      {R"({"type":"video_path","path":"p","max_frames":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"video_path","path":"p","max_frames":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"video_path","path":"p","max_frames":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"video_url","url":"u","fps":"30"})", "invalid type: string \"30\", expected f32"},
      {R"({"type":"audio_url","url":"u","sample_rate":8e3})", "invalid type: floating point `8000.0`, expected u32"},
      {R"(["text"])", "invalid length 0, expected struct variant ContentBlock::Text with 1 element"},
      {R"(["image_base64","d"])",
       "invalid length 1, expected struct variant ContentBlock::ImageBase64 with 2 elements"},
      {R"(["image_url"])", "invalid length 0, expected struct variant ContentBlock::ImageUrl with 2 elements"},
      {R"(["video_path"])", "invalid length 0, expected struct variant ContentBlock::VideoPath with 3 elements"},
      {R"(["video_url"])", "invalid length 0, expected struct variant ContentBlock::VideoUrl with 3 elements"},
      {R"(["video_base64","d"])",
       "invalid length 1, expected struct variant ContentBlock::VideoBase64 with 4 elements"},
      {R"(["audio_path"])", "invalid length 0, expected struct variant ContentBlock::AudioPath with 2 elements"},
      {R"(["audio_url"])", "invalid length 0, expected struct variant ContentBlock::AudioUrl with 2 elements"},
      {R"(["audio_base64","d"])",
       "invalid length 1, expected struct variant ContentBlock::AudioBase64 with 3 elements"},
      {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["video_path","p",1,2,3])", "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(block_error(c.text), c.message) << c.text;
}

// Building a JSON value first is what sorts the keys: "arguments" comes before "id" and "name"
// although the field list starts with id. Text made straight from a record keeps the field list's
// order instead, as the round-trip test shows.
TEST(ToolCallWrite, KeysInByteOrderAndIdOnlyWhenPresent) {
  // The arguments are given with b before a, so the sorted output proves that nested keys are
  // ordered too.
  ToolCall call{"c1", "lookup", {{"b", json::Value(1)}, {"a", json::Value(2)}}};
  EXPECT_EQ(to_model_text(tool_call_to_json(call)), R"({"arguments":{"a":2,"b":1},"id":"c1","name":"lookup"})");
  // With no id the key must vanish from the output; an "id":null would fail the next check.
  ToolCall anonymous{std::nullopt, "f", {}};
  EXPECT_EQ(to_model_text(tool_call_to_json(anonymous)), R"({"arguments":{},"name":"f"})");
  // The empty braces make an empty vector of calls.
  EXPECT_EQ(to_model_text(tool_calls_to_json_array({})), "[]");
  EXPECT_EQ(to_model_text(tool_calls_to_json_array({call, anonymous})),
            R"([{"arguments":{"a":2,"b":1},"id":"c1","name":"lookup"},{"arguments":{},"name":"f"}])");

  // Read back inside an assistant message, the written calls give the same calls.
  json::Object msg{{"role", json::Value("assistant")}, {"tool_calls", tool_calls_to_json_array({call, anonymous})}};
  auto back = Message::deserialize(json::Value(msg));
  // ASSERT stops the test here, because the next line dereferences the result.
  ASSERT_TRUE(back.has_value());
  // std::get throws if the message was read as another kind. The extra parentheses keep the macro
  // from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(std::get<M::Assistant>(back->kind).tool_calls, (std::vector{call, anonymous}));

  // Argument values stay as they were, numbers of every kind included.
  ToolCall wide{"x", "n", {{"big", json::Value(1e16)}, {"neg", json::Value(-3)}, {"nest", parse(R"([{"k":null}])")}}};
  // 1e16 has to stay a floating-point number, written 1e+16 and not as a long integer, and the
  // null nested inside the array has to survive.
  EXPECT_EQ(to_model_text(tool_call_to_json(wide)),
            R"({"arguments":{"big":1e+16,"neg":-3,"nest":[{"k":null}]},"id":"x","name":"n"})");
}

TEST(ConversationRoundTrip, FullExamplesReadBackTheSame) {
  // Not a form the system writes; it shows that reading keeps every field of every kind.
  std::vector<Message> conversation{
      {M::System{"rules"}},
      {M::User{"question"}},
      {M::UserMultimodal{{CB{CB::Text{"see"}}, CB{CB::ImageBase64{"AA==", "image/png"}}, CB{CB::ImageUrl{"u", "low"}},
                          CB{CB::VideoPath{"/v", 24.0f, 10u}}, CB{CB::VideoUrl{"vu", std::nullopt, 3u}},
                          CB{CB::VideoBase64{"vd", "video/mp4", 0.5f, std::nullopt}}, CB{CB::AudioPath{"/a", 8000u}},
                          CB{CB::AudioUrl{"au", std::nullopt}}, CB{CB::AudioBase64{"ad", "audio/wav", 44100u}}}}},
      {M::Assistant{"calling", {ToolCall{"c1", "f", {{"x", json::Value(1.5)}}}}}},
      {M::ToolResult{"c1", "ok"}},
  };
  // Checks two things for each message: the value read back equals the original, and writing it
  // again gives the same text. The second would catch a difference in the output that equality
  // doesn't see.
  for (const auto& m : conversation) {
    std::string text = to_model_text(m);
    Message back = message(text);
    EXPECT_EQ(back, m) << text;
    EXPECT_EQ(to_model_text(back), text);
  }
  // Index 4 is the tool result, the last entry. The tag is written first and the fields follow in
  // the order of their list, so tool_use_id stands before content, which sorted keys would
  // reverse.
  EXPECT_EQ(to_model_text(conversation[4]), R"({"role":"tool_result","tool_use_id":"c1","content":"ok"})");
}

}  // namespace
}  // namespace vek::records
