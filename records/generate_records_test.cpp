// Generation, embedding and classification requests: defaults, both forms, key-order error
// precedence, every enumeration form and the exact messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "records/generate.hpp"
#include "records/model_json.hpp"

namespace vek::records {
namespace {

// A text that fails to parse marks the test failed but does not stop it: the null value returned
// here lets the remaining cases run.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}
// Parses and reads in one step, expecting success. On failure it reports the input with the
// reader's message and returns a default `T`, so a comparison that follows may still pass; the
// failed expectation here is what marks the test.
template <class T>
T read_ok(const std::string& text) {
  auto r = T::from_value(parse(text));
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().message);
  return r ? *r : T{};
}
// Returns the message alone, since errors from a held value carry no position. An unexpected
// success comes back as "<ok>", which equals none of the expected messages and so shows up as a
// plain mismatch.
template <class T>
std::string read_error(const std::string& text) {
  auto r = T::from_value(parse(text));
  return r ? std::string("<ok>") : r.error().message;
}

// Pins the value each field takes when a request gives nothing but the prompt. Changing a default
// in the reader or in the struct breaks this test.
TEST(GenerateRequestRead, Defaults) {
  GenerateRequest r = read_ok<GenerateRequest>(R"({"prompt":"hi"})");
  EXPECT_EQ(r.prompt, "hi");
  EXPECT_FALSE(r.model || r.context || r.tools || r.images || r.messages);
  EXPECT_FALSE(r.cache_control);
  const GenerateParams& p = r.params;
  EXPECT_EQ(p.temperature, 0.7);  // held as a double, not rounded to 32 bits
  EXPECT_EQ(p.top_p, 0.9);
  EXPECT_EQ(p.top_k, 0u);
  EXPECT_EQ(p.max_tokens, 4096u);
  EXPECT_TRUE(p.stop.empty());
  EXPECT_EQ(p.budget_tokens, 0u);
  EXPECT_EQ(p.workload, RoutingWorkload::interactive);
  EXPECT_FALSE(p.tool_choice.has_value());
  EXPECT_EQ(p.thinking, ThinkingMode::auto_);
  // The reader's defaults and the struct's own must agree: a parameter set built in code and one
  // read from an almost empty request compare equal.
  EXPECT_EQ(p, GenerateParams{});

  // Four spellings of the same request. An empty object and an empty array both leave the
  // parameters at their defaults, and unknown keys such as `stream` are ignored at both levels. In
  // `["hi",null]` the null stands for the model, which has no default in the array form; the
  // positions after it do, so they may be left off.
  for (const char* same : {R"({"prompt":"hi","params":{}})", R"({"prompt":"hi","params":[]})", R"(["hi",null])",
                           R"({"prompt":"hi","stream":true,"params":{"stream":true}})"})
    EXPECT_EQ(read_ok<GenerateRequest>(same), r) << same;
}

// Each case names only the fields it changes, so the comparison also proves that the other fields
// kept their defaults.
TEST(GenerateRequestRead, Values) {
  GenerateParams p = read_ok<GenerateRequest>(R"({"prompt":"hi","params":{"max_tokens":100}})").params;
  GenerateParams expected;
  expected.max_tokens = 100;
  EXPECT_EQ(p, expected);

  struct Case {
    std::string params;
    GenerateParams expected;
  } cases[] = {
      {R"({"temperature":1})",
       [] {
         // The JSON integer `1` is accepted for a floating-point field and becomes 1.0; the
         // reverse, `100.0` for an integer field, is refused in the error test.
         GenerateParams g;
         g.temperature = 1.0;
         return g;
       }()},
      {R"({"temperature":-0.5,"top_p":2})",
       [] {
         GenerateParams g;
         // No range is checked while reading: a negative temperature and a `top_p` above 1 are
         // taken as they are.
         g.temperature = -0.5;
         g.top_p = 2.0;
         return g;
       }()},
      {R"({"max_tokens":0,"top_k":40,"budget_tokens":18446744073709551615})",
       [] {
         GenerateParams g;
         // An explicit zero is kept and does not fall back to the default of 4096. The budget in
         // the same case is the largest 64-bit unsigned value, which must pass without overflow or
         // a detour through a double.
         g.max_tokens = 0;
         g.top_k = 40;
         g.budget_tokens = UINT64_MAX;
         return g;
       }()},
      {R"({"stop":[]})", GenerateParams{}},
      {R"({"stop":["\n\n","END"]})",
       [] {
         GenerateParams g;
         // The raw string holds backslash-n pairs, which JSON decodes into real newlines, so the
         // expected text is two newline characters.
         g.stop = {"\n\n", "END"};
         return g;
       }()},
      {R"({"thinking":"on"})",
       [] {
         GenerateParams g;
         g.thinking = ThinkingMode::on;
         return g;
       }()},
      {R"({"thinking":{"on":null}})",
       [] {
         GenerateParams g;
         // An enumeration may also be written as an object with one key, whose value must be null;
         // it gives the same result as the bare name.
         g.thinking = ThinkingMode::on;
         return g;
       }()},
      {R"({"thinking":"off","workload":"background"})",
       [] {
         GenerateParams g;
         g.thinking = ThinkingMode::off;
         g.workload = RoutingWorkload::background;
         return g;
       }()},
      {R"({"workload":{"batch":null}})",
       [] {
         GenerateParams g;
         g.workload = RoutingWorkload::batch;
         return g;
       }()},
      {R"({"tool_choice":null})", GenerateParams{}},
      {R"({"tool_choice":"auto"})",
       [] {
         GenerateParams g;
         g.tool_choice = "auto";
         return g;
       }()},
      {R"([0.1,0.2,3,4,["s"],5,"batch","none","off"])",
       [] {
         // The array form with all nine parameters, matched purely by position. Reordering the
         // fields of the record changes what this array means.
         GenerateParams g{0.1, 0.2, 3, 4, {"s"}, 5, RoutingWorkload::batch, "none", ThinkingMode::off};
         return g;
       }()},
      {R"([0.1,0.2])",
       [] {
         // A short array fills from the front: two elements set the first two fields and the
         // remaining seven take their defaults.
         GenerateParams g;
         g.temperature = 0.1;
         g.top_p = 0.2;
         return g;
       }()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_ok<GenerateRequest>(R"({"prompt":"p","params":)" + c.params + "}").params, c.expected) << c.params;

  // An empty prompt is still a present prompt, so it satisfies the required field.
  GenerateRequest full = read_ok<GenerateRequest>(
      R"({"prompt":"","model":"m","context":"ctx","cache_control":true,"tools":[1,null,{"name":"x"}],)"
      R"("images":[{"type":"image_url","url":"u"}],"messages":[{"role":"user","content":"q"}]})");
  EXPECT_EQ(full.model, "m");
  EXPECT_EQ(full.context, "ctx");
  EXPECT_TRUE(full.cache_control);
  ASSERT_TRUE(full.tools.has_value());
  // Tools are kept as free-form values of any kind: the number, the null and the object each stay
  // an element, and the null is not dropped.
  EXPECT_EQ(*full.tools, (std::vector<json::Value>{json::Value(1), json::Value(), parse(R"({"name":"x"})")}));
  // The input gives no detail for the image, so the expected block shows the value "auto" filled
  // in.
  EXPECT_EQ(*full.images, (std::vector{ContentBlock{ContentBlock::ImageUrl{"u", "auto"}}}));
  EXPECT_EQ(*full.messages, (std::vector{Message{Message::User{"q"}}}));
  // An empty list and an absent one are different results: `tools` holds an empty list here, and
  // reading it through the arrow would be invalid were it absent.
  EXPECT_TRUE(read_ok<GenerateRequest>(R"({"prompt":"p","tools":[],"images":null})").tools->empty());
  EXPECT_FALSE(read_ok<GenerateRequest>(R"({"prompt":"p","cache_control":false})").cache_control);
}

TEST(GenerateRequestRead, Errors) {
  // An unfinished object: each case that starts with it appends the parameters and the closing
  // brace.
  const std::string params = R"({"prompt":"p","params":)";
  // Messages are compared in full. Two wrong fields show which error wins: in
  // `{"prompt":7,"model":5}` the model sorts first, so integer 5 is reported although the prompt
  // comes first in the text. A missing field is looked for after the present ones, so
  // `{"params":5}` reports the type of `params` and not the missing prompt.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"params":null,"prompt":"hi"})", "invalid type: null, expected struct GenerateParams"},
      {R"({"prompt":"hi","params":"fast"})", "invalid type: string \"fast\", expected struct GenerateParams"},
      // Keys are read in byte order, and a missing field only after every present one.
      {R"({"params":5})", "invalid type: integer `5`, expected struct GenerateParams"},
      {R"({"prompt":7,"model":5})", "invalid type: integer `5`, expected a string"},
      {R"({"tools":{},"cache_control":1})", "invalid type: integer `1`, expected a boolean"},
      {"{}", "missing field `prompt`"},
      {R"({"prompt":null})", "invalid type: null, expected a string"},
      {R"({"prompt":"p","context":3})", "invalid type: integer `3`, expected a string"},
      {R"({"prompt":"p","cache_control":null})", "invalid type: null, expected a boolean"},
      {R"({"prompt":"p","tools":{}})", "invalid type: map, expected a sequence"},
      {R"({"prompt":"p","images":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"prompt":"p","images":[{"type":1,"data":"d","media_type":"m"}]})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"prompt":"p","images":[{"type":"text","text":"a"},{"type":"text"}]})", "missing field `text`"},
      {R"({"prompt":"p","messages":[{"role":"user"}]})", "missing field `content`"},
      {R"({"prompt":"p","messages":{}})", "invalid type: map, expected a sequence"},
      {"[]", "invalid length 0, expected struct GenerateRequest with 8 elements"},
      {R"(["hi"])", "invalid length 1, expected struct GenerateRequest with 8 elements"},
      {R"(["hi",null,{},null,null,null,null,false,0])", "invalid length 9, expected fewer elements in array"},
      {R"("hi")", "invalid type: string \"hi\", expected struct GenerateRequest"},
      {"null", "invalid type: null, expected struct GenerateRequest"},
      {"true", "invalid type: boolean `true`, expected struct GenerateRequest"},
      {params + R"({"temperature":null}})", "invalid type: null, expected f64"},
      {params + R"({"top_p":"0.9"}})", "invalid type: string \"0.9\", expected f64"},
      {params + R"({"max_tokens":100.0}})", "invalid type: floating point `100.0`, expected usize"},
      {params + R"({"max_tokens":1e3}})", "invalid type: floating point `1000.0`, expected usize"},
      {params + R"({"max_tokens":1e16}})", "invalid type: floating point `1e+16`, expected usize"},
      {params + R"({"max_tokens":-1}})", "invalid value: integer `-1`, expected usize"},
      {params + R"({"top_k":null}})", "invalid type: null, expected usize"},
      {params + R"({"budget_tokens":"8"}})", "invalid type: string \"8\", expected usize"},
      {params + R"({"stop":null}})", "invalid type: null, expected a sequence"},
      {params + R"({"stop":[1]}})", "invalid type: integer `1`, expected a string"},
      {params + R"({"thinking":"ON"}})", "unknown variant `ON`, expected one of `auto`, `on`, `off`"},
      {params + R"({"thinking":{"on":true}}})", "invalid type: boolean `true`, expected unit"},
      {params + R"({"thinking":{"on":{}}}})", "invalid type: map, expected unit"},
      {params + R"({"thinking":null}})", "invalid type: null, expected string or map"},
      {params + R"({"workload":{"batch":null,"background":null}}})",
       "invalid value: map, expected map with a single key"},
      {params + R"({"workload":{}}})", "invalid value: map, expected map with a single key"},
      {params + R"({"workload":1}})", "invalid type: integer `1`, expected string or map"},
      {params + R"({"workload":"Batch"}})",
       "unknown variant `Batch`, expected one of `interactive`, `batch`, `background`"},
      {params + R"({"tool_choice":1}})", "invalid type: integer `1`, expected a string"},
      {params + R"([0.7,0.9,0,1,[],0,"batch",null,"on",5]})", "invalid length 10, expected fewer elements in array"},
  };
  // The length cases follow the record's positions: `["hi"]` stops at position 1 because the model
  // has no default, hence "invalid length 1", while nine elements for eight fields give "invalid
  // length 9" once the eight have been read.
  for (const auto& c : cases) EXPECT_EQ(read_error<GenerateRequest>(c.text), c.message) << c.text;
}

// Both records take the object and the array form, but they differ in how much of the array may be
// left off.
TEST(EmbedAndClassifyRead, FormsAndErrors) {
  EXPECT_TRUE(read_ok<EmbedRequest>(R"({"texts":[]})").texts.empty());
  EmbedRequest e = read_ok<EmbedRequest>(R"({"texts":["a","b"],"model":"emb","instruction":"find","is_query":true})");
  EXPECT_EQ(e, (EmbedRequest{{"a", "b"}, "emb", "find", true}));
  // One element is enough here, because the three fields after `texts` have defaults in the array
  // form.
  EXPECT_EQ(read_ok<EmbedRequest>(R"([["a"]])"), (EmbedRequest{{"a"}, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(read_ok<EmbedRequest>(R"([["a"],null,"i"])"), (EmbedRequest{{"a"}, std::nullopt, "i", false}));
  // The trailing null is needed: the model is optional but has no default, so the same array with
  // two elements is refused below with "invalid length 2".
  EXPECT_EQ(read_ok<ClassifyRequest>(R"(["x",["a","b"],null])"), (ClassifyRequest{"x", {"a", "b"}, std::nullopt}));
  EXPECT_EQ(read_ok<ClassifyRequest>(R"({"text":"x","labels":[],"model":"m"})"), (ClassifyRequest{"x", {}, "m"}));

  struct Case {
    std::string text;
    std::string message;
  } embed[] = {
      {R"({"texts":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"texts":null})", "invalid type: null, expected a sequence"},
      {R"({"texts":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"texts":["a"],"is_query":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"texts":["a"],"is_query":null})", "invalid type: null, expected a boolean"},
      {R"({"texts":["a"],"instruction":5})", "invalid type: integer `5`, expected a string"},
      {"{}", "missing field `texts`"},
      {"[]", "invalid length 0, expected struct EmbedRequest with 4 elements"},
      {R"([[],null,null,false,1])", "invalid length 5, expected fewer elements in array"},
      {"3", "invalid type: integer `3`, expected struct EmbedRequest"},
  };
  // In the array cases, an empty array fails at position 0 on the required `texts`, and five
  // elements exceed the four fields even though the first four are valid.
  for (const auto& c : embed) EXPECT_EQ(read_error<EmbedRequest>(c.text), c.message) << c.text;
  Case classify[] = {
      {"{}", "missing field `text`"},
      {R"({"text":"x"})", "missing field `labels`"},
      {R"({"labels":null})", "invalid type: null, expected a sequence"},
      {R"({"text":null,"labels":[]})", "invalid type: null, expected a string"},
      {R"({"text":"x","labels":[],"model":1})", "invalid type: integer `1`, expected a string"},
      {"[]", "invalid length 0, expected struct ClassifyRequest with 3 elements"},
      {R"(["x"])", "invalid length 1, expected struct ClassifyRequest with 3 elements"},
      {R"(["x",["a","b"]])", "invalid length 2, expected struct ClassifyRequest with 3 elements"},
      {R"(["x",[],null,4])", "invalid length 4, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct ClassifyRequest"},
  };
  // Here `{"text":null,"labels":[]}` reports the null text, since `labels` was read first and was
  // valid; with a null `labels` that field is reported before the missing `text`.
  for (const auto& c : classify) EXPECT_EQ(read_error<ClassifyRequest>(c.text), c.message) << c.text;
}

TEST(GenerateRequestRoundTrip, FullExample) {
  // Requests are only read; this shows that what a caller builds and writes reads back whole.
  GenerateRequest r;
  r.prompt = "describe";
  r.model = "qwen/qwen3-0.6b:q8_0";
  // Each parameter differs from its default, so a field lost in writing or reading cannot be
  // hidden by the default that would replace it.
  r.params = GenerateParams{0.25, 1e-6, 20, 512, {"</s>"}, 1024, RoutingWorkload::batch, "required", ThinkingMode::on};
  r.context = "ctx";
  // The keys are given as `type` then `function`, but the expected text has `function` first:
  // free-form objects are written in key order, while record fields keep their declared order. The
  // null element must survive both ways.
  r.tools = std::vector<json::Value>{parse(R"({"type":"function","function":{"name":"f"}})"), json::Value()};
  r.images = std::vector{ContentBlock{ContentBlock::ImageBase64{"AA==", "image/jpeg"}}};
  // The assistant message has no tool calls, and the expected text still writes them as an empty
  // list.
  r.messages = std::vector{Message{Message::System{"s"}}, Message{Message::Assistant{"a", {}}}};
  r.cache_control = true;
  std::string text = to_model_text(r);
  EXPECT_EQ(text, R"({"prompt":"describe","model":"qwen/qwen3-0.6b:q8_0","params":{"temperature":0.25,"top_p":1e-6,)"
                  R"("top_k":20,"max_tokens":512,"stop":["</s>"],"budget_tokens":1024,"workload":"batch",)"
                  R"("tool_choice":"required","thinking":"on"},"context":"ctx",)"
                  R"("tools":[{"function":{"name":"f"},"type":"function"},null],)"
                  R"("images":[{"type":"image_base64","data":"AA==","media_type":"image/jpeg"}],)"
                  R"("messages":[{"role":"system","content":"s"},{"role":"assistant","content":"a","tool_calls":[]}],)"
                  R"("cache_control":true})");
  GenerateRequest back = read_ok<GenerateRequest>(text);
  EXPECT_EQ(back, r);
  // Writing the value just read must give the same bytes, which catches a difference that the
  // equality of the structs might not see.
  EXPECT_EQ(to_model_text(back), text);

  EmbedRequest e{{"a"}, "m", std::nullopt, true};
  // An absent optional is written as null here and not left out, so the written form names all
  // four fields.
  EXPECT_EQ(to_model_text(e), R"({"texts":["a"],"model":"m","instruction":null,"is_query":true})");
  EXPECT_EQ(read_ok<EmbedRequest>(to_model_text(e)), e);
  ClassifyRequest c{"t", {"x", "y"}, std::nullopt};
  EXPECT_EQ(read_ok<ClassifyRequest>(to_model_text(c)), c);
}

TEST(Embeddings, ArrayOfArraysWidenedAndNonFiniteNull) {
  // A float is widened to a double before printing, so 0.1f appears with the digits of its 32-bit
  // value. A not-a-number has no JSON form and becomes null, and an empty row stays an empty array
  // so that row positions are kept.
  std::vector<std::vector<float>> v{{0.1f, 1.0f}, {}, {std::numeric_limits<float>::quiet_NaN(), -2.5f}};
  EXPECT_EQ(to_model_text(embeddings_to_json_array(v)), "[[0.10000000149011612,1.0],[],[null,-2.5]]");
  EXPECT_EQ(to_model_text(embeddings_to_json_array({})), "[]");
}

}  // namespace
}  // namespace vek::records
