// Model schema and source records: accepted forms, defaults, every kind, the exact read errors,
// the written layout and round trips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/model.hpp"
#include "records/model_json.hpp"

namespace vek::records {
namespace {

// Checks the model records from JSON text to C++ values and back. Most inputs are built by schema
// or with_source from a fixed valid head, so a case spells out just the part it varies. read_ok
// then parses accepted text through ModelSchema::deserialize, while read_message returns the error
// text without its position, which lets the error tables compare whole messages. Written text is
// compared exactly, so a changed member order, default or number layout shows up as a failure
// here.
const std::string kHead =
    R"("id":"a","name":"A","provider":"p","family":"f","capabilities":["generate"],"context_length":4096)";
// A complete source member, key included, so that schema can append it as it stands. The local
// kind is used because all three of its own members are plain strings.
const std::string kLocal = R"("source":{"type":"local","hf_repo":"r","hf_filename":"f.gguf","tokenizer_repo":"t"})";

// A schema object from the required head, the given members and a local source.
std::string schema(const std::string& members = "", const std::string& source = kLocal) {
  // Starts with the required members except source. Since the head already holds id, capabilities
  // and context_length, passing one of these in members produces a duplicate field, which the
  // error table uses on purpose.
  std::string s = "{" + kHead;
  // The comma is added only together with content, as an empty argument would otherwise leave a
  // stray comma and turn every case into a syntax error.
  if (!members.empty()) s += "," + members;
  // Passing an empty source leaves the member out altogether; that is how the missing `source`
  // case is made.
  if (!source.empty()) s += "," + source;
  return s + "}";
}
// Takes just the value of the source member, in object, array or even scalar form, and adds the
// key itself.
std::string with_source(const std::string& source_value) { return schema("", "\"source\":" + source_value); }

// For text that must be accepted. A failure prints the input and the reader's message, so a
// failing table row can be recognised.
ModelSchema read_ok(const std::string& text) {
  auto r = ModelSchema::deserialize(text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().message);
  // EXPECT_TRUE does not stop the test, so an empty schema is returned on failure rather than
  // reading a value that is not there.
  return r ? *r : ModelSchema{};
}
// Uses json::read_text rather than deserialize because the latter appends "at line … column …" to
// the message, which would tie each expected text to the length of its input.
std::string read_message(const std::string& text) {
  auto r = json::read_text<ModelSchema>(text, kModelNumbers);
  // Accepted input yields a marker that matches no expected message, so a case that wrongly parses
  // fails with a readable difference.
  return r ? std::string("<ok>") : r.error().message;
}
// Writes the source alone in compact form, which keeps the expected strings of the source table to
// one line.
std::string source_text(const ModelSchema& s) { return to_model_text(s.source); }

// What schema() without arguments must look like once written: all 14 members in declaration
// order, absent optionals as null, empty lists as [] and two blanks per level. `available` does
// not appear. Adding a member to the record means adding it here too.
const char* const kMinimalPretty = R"({
  "id": "a",
  "name": "A",
  "provider": "p",
  "family": "f",
  "version": "",
  "capabilities": [
    "generate"
  ],
  "context_length": 4096,
  "param_count": "",
  "quantization": null,
  "performance": {
    "latency_p50_ms": null,
    "latency_p99_ms": null,
    "tokens_per_second": null
  },
  "cost": {
    "input_per_mtok": null,
    "output_per_mtok": null,
    "size_mb": null,
    "ram_mb": null
  },
  "source": {
    "type": "local",
    "hf_repo": "r",
    "hf_filename": "f.gguf",
    "tokenizer_repo": "t"
  },
  "tags": [],
  "supported_params": []
})";

// Leaves out each member marked as defaulted and checks that the reader fills in the value the C++
// type starts with.
TEST(ModelSchemaRead, RequiredOnlyTakesDefaultsAndWritesAllMembers) {
  ModelSchema s = read_ok(schema());
  EXPECT_EQ(s.id, "a");
  EXPECT_EQ(s.version, "");
  EXPECT_EQ(s.param_count, "");
  EXPECT_FALSE(s.quantization.has_value());
  // Comparing with a default-constructed value covers all the figures at once: each must be
  // absent, not zero.
  EXPECT_EQ(s.performance, PerformanceEnvelope{});
  EXPECT_EQ(s.cost, CostModel{});
  EXPECT_TRUE(s.tags.empty());
  EXPECT_TRUE(s.supported_params.empty());
  // The flag is not in the field table, so a record just read keeps the false from its
  // initializer.
  EXPECT_FALSE(s.available);
  EXPECT_EQ(to_model_pretty(s), kMinimalPretty);

  std::string out;
  // Runs the member function on a writer set up by hand, with the model number style and the
  // pretty flag on. Its output must match to_model_pretty, so the two ways of writing cannot drift
  // apart.
  json::Writer w(out, json::NumberStyle::model, true);
  s.serialize(w);
  EXPECT_EQ(out, kMinimalPretty);
}

// Covers the input variants that are legal but not what the writer produces: explicit null,
// unknown members, empty lists, enum values in map form and figures given by position.
TEST(ModelSchemaRead, AcceptedForms) {
  // For an optional member null means the same as leaving it out. Members that are defaulted but
  // not optional, such as version, reject null; the error table holds those cases.
  EXPECT_FALSE(read_ok(schema(R"("quantization":null)")).quantization.has_value());
  EXPECT_EQ(read_ok(schema(R"("quantization":"Q8_0")")).quantization, "Q8_0");
  // An unknown member, "available" included, is skipped and never sets the flag.
  ModelSchema s = read_ok(schema(R"("available":true,"extra":{"deep":[1,{"x":null}]})"));
  EXPECT_FALSE(s.available);
  // The written text equals that of the minimal schema, so neither unknown member, nested content
  // included, is carried along.
  EXPECT_EQ(to_model_pretty(s), kMinimalPretty);

  // Written out by hand because the shared head already sets capabilities and context_length, and
  // a second copy would be refused as a duplicate.
  std::string zero = "{" + std::string(R"("id":"a","name":"A","provider":"p","family":"f","capabilities":[],)") +
                     R"("context_length":0,)" + kLocal + "}";
  ModelSchema z = read_ok(zero);
  // Zero is accepted as a length and the capability list may be empty: both members must be
  // present, but their values are not checked for sense.
  EXPECT_EQ(z.context_length, 0u);
  EXPECT_TRUE(z.capabilities.empty());
  EXPECT_FALSE(z.has_capability(ModelCapability::generate));

  // An enum value may be a bare string or a map whose single key is the name and whose value is
  // null, so {"embed":null} and "embed" mean the same.
  std::string caps = "{" + std::string(R"("id":"a","name":"A","provider":"p","family":"f",)") +
                     R"("capabilities":[{"embed":null},"embed","tool_use"],"context_length":1,)" + kLocal + "}";
  ModelSchema c = read_ok(caps);
  // Three entries in, three out: the repeated embed is neither merged nor rejected, and the order
  // stays as given.
  EXPECT_EQ(c.capabilities, (std::vector{ModelCapability::embed, ModelCapability::embed, ModelCapability::tool_use}));
  EXPECT_TRUE(c.has_capability(ModelCapability::embed));
  EXPECT_FALSE(c.has_capability(ModelCapability::generate));

  // Figures: by key or by position, missing ones absent, whole numbers into floats.
  ModelSchema f = read_ok(schema(R"("cost":{"size_mb":1200},"performance":{"tokens_per_second":40})"));
  // Only size_mb was given, so 1200 lands in the third place and the other three figures stay
  // absent.
  EXPECT_EQ(f.cost, (CostModel{std::nullopt, std::nullopt, 1200, std::nullopt}));
  // The input has the integer 40; a floating-point member takes it as 40.0. The reverse is
  // refused, as the 1.5 for size_mb in the error table shows.
  EXPECT_EQ(f.performance.tokens_per_second, 40.0);
  ModelSchema g = read_ok(schema(R"("cost":[0.5],"performance":[])"));
  // A record in array form may stop early when the rest has defaults: [0.5] sets input_per_mtok,
  // the first declared member, and leaves the others absent.
  EXPECT_EQ(g.cost, (CostModel{0.5, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(g.performance, PerformanceEnvelope{});
  // Null holds a place in the array form, so the values after it still reach the right members: 2
  // is the output price, 3 the size and 4 the memory.
  EXPECT_EQ(read_ok(schema(R"("cost":[null,2,3,4])")).cost, (CostModel{std::nullopt, 2.0, 3, 4}));
}

// Array form matches values to members purely by declaration order, so reordering the field table
// would change the meaning of such input.
TEST(ModelSchemaRead, ArrayForm) {
  std::string src = R"({"type":"mlx","hf_repo":"r"})";
  // Twelve of the 14 members, ending with source, the last required one. The nested performance
  // record is in array form as well.
  std::string twelve = R"(["a","A","p","f","1.0",["code"],8,"8B","4bit",[1,2,3.5],[],)" + src + "]";
  ModelSchema s = read_ok(twelve);
  EXPECT_EQ(s.version, "1.0");
  EXPECT_EQ(s.capabilities, std::vector{ModelCapability::code});
  EXPECT_EQ(s.performance, (PerformanceEnvelope{1, 2, 3.5}));
  // tags and supported_params come after source and are defaulted, so an array that ends at source
  // is complete.
  EXPECT_TRUE(s.tags.empty());
  // Drops the closing bracket of the twelve-element text and appends the last two members with a
  // new bracket.
  std::string fourteen = twelve.substr(0, twelve.size() - 1) + R"(,["x"],["seed"]])";
  ModelSchema t = read_ok(fourteen);
  EXPECT_EQ(t.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(t.supported_params, std::vector{SupportedParam::seed});
  // Written back in the object form, it reads to the same record.
  EXPECT_EQ(read_ok(to_model_pretty(t)), t);
}

// Compares complete messages, since the wording is part of what callers see. Most rows hold one
// wrong value in an otherwise small object; parsing stops there, so the required members after it
// need not be supplied.
TEST(ModelSchemaRead, Errors) {
  // The reader lists the accepted names in the order of the enum's JSON name table, so a new
  // capability must be added here at the same place.
  const std::string caps17 =
      "one of `generate`, `embed`, `rerank`, `classify`, `code`, `reasoning`, `summarize`, `tool_use`, "
      "`multi_tool_call`, `vision`, `video_understanding`, `audio_understanding`, `grounding`, `speech_to_text`, "
      "`text_to_speech`, `image_generation`, `video_generation`";
  // Lacks both name and source, yet the expected message mentions name alone: the missing field
  // reported is the first in declaration order.
  const std::string no_name_no_source =
      R"({"id":"a","provider":"p","family":"f","capabilities":[],"context_length":1})";
  // Same idea one step later: context_length is declared before source, so it is the one reported.
  const std::string no_ctx_no_source = R"({"id":"a","name":"A","provider":"p","family":"f","capabilities":[]})";
  // In the array rows the reported length is the index of the first required member not supplied.
  // Four values give "invalid length 5", because version at index 4 has a default and capabilities
  // at index 5 does not. Eleven values stop just before source at index 11, so there the length
  // equals the number given.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {no_name_no_source, "missing field `name`"},
      {no_ctx_no_source, "missing field `context_length`"},
      {schema("", ""), "missing field `source`"},
      // A wrong value is reported before a missing field.
      {R"({"id":"a","version":5})", "invalid type: integer `5`, expected a string"},
      {schema(R"("performance":null)"), "invalid type: null, expected struct PerformanceEnvelope"},
      {schema(R"("cost":null)"), "invalid type: null, expected struct CostModel"},
      {schema(R"("cost":"cheap")"), "invalid type: string \"cheap\", expected struct CostModel"},
      {schema(R"("version":null)"), "invalid type: null, expected a string"},
      {schema(R"("param_count":null)"), "invalid type: null, expected a string"},
      {schema(R"("tags":null)"), "invalid type: null, expected a sequence"},
      {schema(R"("tags":[],"tags":[])"), "duplicate field `tags`"},
      {schema(R"("id":"b")"), "duplicate field `id`"},
      {schema(R"("context_length":1)"), "duplicate field `context_length`"},
      {R"({"id":"a","name":"A","provider":"p","family":"f","capabilities":[],"context_length":-1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"context_length":4096.5})", "invalid type: floating point `4096.5`, expected usize"},
      {R"({"context_length":1e3})", "invalid type: floating point `1000.0`, expected usize"},
      {R"({"context_length":1e16})", "invalid type: floating point `1e+16`, expected usize"},
      {R"({"source":{"type":"ollama","model_tag":2.5e-9}})", "invalid type: floating point `2.5e-9`, expected a string"},
      {R"({"source":{"type":"ollama","model_tag":1e17}})", "invalid type: floating point `1e+17`, expected a string"},
      {R"({"context_length":"4096"})", "invalid type: string \"4096\", expected usize"},
      {R"({"capabilities":["Generate"]})", "unknown variant `Generate`, expected " + caps17},
      {R"({"capabilities":[{"generate":1}]})", "invalid type: integer `1`, expected unit"},
      {R"({"supported_params":["temp"]})",
       "unknown variant `temp`, expected one of `temperature`, `top_p`, `top_k`, `max_tokens`, `stop_sequences`, "
       "`frequency_penalty`, `presence_penalty`, `seed`, `response_format`, `extended_thinking`"},
      {R"({"cost":{"size_mb":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"cost":{"ram_mb":-2}})", "invalid value: integer `-2`, expected u64"},
      {R"({"cost":{"input_per_mtok":"1"}})", "invalid type: string \"1\", expected f64"},
      {R"({"cost":{"size_mb":1,"size_mb":2}})", "duplicate field `size_mb`"},
      {R"({"performance":{"latency_p50_ms":true}})", "invalid type: boolean `true`, expected u64"},
      {R"({"cost":[1,2,3,4,5]})", "trailing characters"},
      {R"(["a","A","p","f","",[],1,"",null,{},{}])", "invalid length 11, expected struct ModelSchema with 14 elements"},
      {R"(["a","A","p","f"])", "invalid length 5, expected struct ModelSchema with 14 elements"},
      {R"(["a","b"])", "invalid length 2, expected struct ModelSchema with 14 elements"},
      {R"("a schema")", "invalid type: string \"a schema\", expected struct ModelSchema"},
      {"null", "invalid type: null, expected struct ModelSchema"},
  };
  // The input is streamed into the failure output because many rows expect similar messages.
  for (const auto& c : cases) EXPECT_EQ(read_message(c.text), c.message) << c.text;
}

// Goes through deserialize, which adds the place where reading stopped. Lines count from 1, and a
// column is the number of characters consumed on that line.
TEST(ModelSchemaRead, MessagesCarryThePosition) {
  // Column 14 is the closing quote of the second "id" key, so the repeat is reported before its
  // value is read.
  EXPECT_EQ(ModelSchema::deserialize(R"({"id":"a","id":"b"})").error().message,
            "duplicate field `id` at line 1 column 14");
  // Nothing has been consumed, so the column is 0 while the line is still 1.
  EXPECT_EQ(ModelSchema::deserialize("").error().message, "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(ModelSchema::deserialize("{\n\"context_length\": -1}").error().message,
            "invalid value: integer `-1`, expected usize at line 2 column 20");
  // Well-formed JSON of the wrong shape is still reported as a value error.
  EXPECT_EQ(ModelSchema::deserialize("5").error().kind, ErrorKind::value);
}

// Lists use the same element reader as single schemas, so defaults and messages carry over.
TEST(ModelSchemaRead, Lists) {
  std::string two = "[" + schema() + "," + schema(R"("tags":["x"])") + "]";
  auto list = ModelSchema::deserialize_list(two);
  // ASSERT rather than EXPECT, because the lines below dereference the result and index its second
  // element.
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // The second element is the one with a tag, which shows that the elements keep their order.
  EXPECT_EQ((*list)[1].tags, std::vector<std::string>{"x"});
  EXPECT_TRUE(ModelSchema::deserialize_list("[]")->empty());
  // The first element is valid and the second is not; the result must be an error, not a list of
  // one.
  std::string bad = "[" + schema() + "," + schema(R"("tags":null)") + "]";
  auto r = ModelSchema::deserialize_list(bad);
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, as the column depends on the length of the helper's text.
  EXPECT_TRUE(r.error().message.starts_with("invalid type: null, expected a sequence at line 1 column "));
  // The expected text is exactly 38 characters long, so the cut removes the position. A single
  // schema object is not taken as a list of one.
  EXPECT_EQ(ModelSchema::deserialize_list(schema()).error().message.substr(0, 38),
            "invalid type: map, expected a sequence");
}

TEST(ModelSourceRead, KindsAndDefaults) {
  // Two rules differ from the rest of the schema. The auth tag may also be a number, 0, 1 or 2, in
  // the order o_auth2_pkce, api_key_env, bearer_token_env. And a repeated key in extra_headers is
  // no error: the last one wins, so "X-A" given as "1" and then "2" is written as "2".
  struct Case {
    std::string source;   // the value of "source"
    std::string written;  // compact text of the source read back
  } cases[] = {
      {R"({"model_tag":"llama3","type":"ollama"})",
       R"({"type":"ollama","model_tag":"llama3","host":"http://localhost:11434"})"},
      {R"(["ollama","m","http://gpu:11434"])", R"({"type":"ollama","model_tag":"m","host":"http://gpu:11434"})"},
      {R"(["vllm_mlx","http://e","served"])", R"({"type":"vllm_mlx","endpoint":"http://e","model_name":"served"})"},
      {R"(["mlx","r"])", R"({"type":"mlx","hf_repo":"r","hf_weight_file":null})"},
      {R"({"type":"mlx","hf_repo":"r","hf_filename":"ignored","hf_weight_file":null})",
       R"({"type":"mlx","hf_repo":"r","hf_weight_file":null})"},
      {R"({"type":"mlx","hf_repo":"r","hf_weight_file":"w.safetensors"})",
       R"({"type":"mlx","hf_repo":"r","hf_weight_file":"w.safetensors"})"},
      {R"(["local","r","f","t"])", R"({"type":"local","hf_repo":"r","hf_filename":"f","tokenizer_repo":"t"})"},
      {R"({"type":"remote_api","endpoint":"https://api","api_key_env":"K","protocol":"anthropic"})",
       R"({"type":"remote_api","endpoint":"https://api","api_key_env":"K","api_key_envs":[],"api_version":null,"protocol":"anthropic"})"},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K","protocol":{"anthropic":null}})",
       R"({"type":"remote_api","endpoint":"e","api_key_env":"K","api_key_envs":[],"api_version":null,"protocol":"anthropic"})"},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K","protocol":{"anthropic":{}}})",
       R"({"type":"remote_api","endpoint":"e","api_key_env":"K","api_key_envs":[],"api_version":null,"protocol":"anthropic"})"},
      {R"(["remote_api","e","K",["K2"],"2024-10-21","azure_open_ai"])",
       R"({"type":"remote_api","endpoint":"e","api_key_env":"K","api_key_envs":["K2"],"api_version":"2024-10-21","protocol":"azure_open_ai"})"},
      {R"({"type":"proprietary","provider":"v","endpoint":"https://v","auth":{"type":"api_key_env","env_var":"V_KEY"},"protocol":{}})",
       R"({"type":"proprietary","provider":"v","endpoint":"https://v","auth":{"type":"api_key_env","env_var":"V_KEY"},"protocol":{"chat_path":"/chat","content_type":"application/json","streaming":false,"extra_headers":{}}})"},
      {R"({"type":"proprietary","provider":"v","endpoint":"e","auth":{"env_var":"T","type":2},"protocol":[]})",
       R"({"type":"proprietary","provider":"v","endpoint":"e","auth":{"type":"bearer_token_env","env_var":"T"},"protocol":{"chat_path":"/chat","content_type":"application/json","streaming":false,"extra_headers":{}}})"},
      {R"(["proprietary","v","e",[0,"https://login","cid",["a","b"]],["/v1/chat","text/plain",true,{"X-A":"1","X-A":"2"}]])",
       R"({"type":"proprietary","provider":"v","endpoint":"e","auth":{"type":"o_auth2_pkce","authority":"https://login","client_id":"cid","scopes":["a","b"]},"protocol":{"chat_path":"/v1/chat","content_type":"text/plain","streaming":true,"extra_headers":{"X-A":"2"}}})"},
  };
  for (const auto& c : cases) {
    ModelSchema s = read_ok(with_source(c.source));
    // Checks the normal form first; the read below then proves that it keeps all the information,
    // since the two sources are compared as values.
    EXPECT_EQ(source_text(s), c.written) << c.source;
    // The written form reads back to the same source.
    EXPECT_EQ(read_ok(with_source(c.written)).source, s.source) << c.source;
  }
  // Repeats the numeric tag in object form, but looks at the C++ value directly, so an error
  // shared by reader and writer could not hide it.
  auto auth = read_ok(with_source(R"({"type":"proprietary","provider":"v","endpoint":"e",)"
                                  R"("auth":{"type":1,"env_var":"K"},"protocol":{}})"));
  // A reference into auth, which must therefore outlive it. std::get throws when the variant holds
  // another kind, which fails the test.
  const auto& prop = std::get<ModelSource::Proprietary>(auth.source.kind);
  EXPECT_EQ(std::get<ProprietaryAuth::ApiKeyEnv>(prop.auth.kind).env_var, "K");
  // An empty protocol object must equal the C++ defaults, so the reader and the type agree on one
  // set of default values.
  EXPECT_EQ(prop.protocol, ProprietaryProtocol{});
}

// Covers the tag, the members of each kind and the nested auth and protocol records. Unlike auth,
// the source itself takes no numeric tag: 0 is refused as "expected variant identifier".
TEST(ModelSourceRead, Errors) {
  // The three lists of names in these messages follow the order in which the reader knows the
  // variants, not the alphabet.
  const std::string kinds = "one of `local`, `remote_api`, `ollama`, `mlx`, `vllm_mlx`, `proprietary`";
  const std::string protocols = "one of `open_ai_compat`, `open_ai_responses`, `anthropic`, `google`, `azure_open_ai`";
  // Deliberately left open after the protocol key: each row appends a value and the closing brace,
  // as in remote + "2}".
  const std::string remote = R"({"type":"remote_api","endpoint":"e","api_key_env":"K","protocol":)";
  // Ends with a comma, so a row must add at least one member and the closing brace.
  const std::string prop = R"({"type":"proprietary","provider":"v","endpoint":"e",)";
  // Lengths in the array rows leave out the tag: ["local"] has length 0. For
  // ["remote_api","e","K"] the message says 4, not 2, because api_key_envs and api_version have
  // defaults and the first value really missing is protocol at index 4. Too many values give a
  // different wording, "expected 3 elements in sequence".
  struct Case {
    std::string source;
    std::string message;
  } cases[] = {
      {R"({"hf_repo":"r"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"Local"})", "unknown variant `Local`, expected " + kinds},
      {R"({"type":0,"hf_repo":"r"})", "invalid type: integer `0`, expected variant identifier"},
      {R"([0,"r","f","t"])", "invalid type: integer `0`, expected variant identifier"},
      {R"({"type":"mlx","type":"mlx","hf_repo":"r"})", "duplicate field `type`"},
      {R"({"type":"mlx","hf_repo":"r","hf_repo":"s"})", "duplicate field `hf_repo`"},
      {R"("local")", "invalid type: string \"local\", expected internally tagged enum ModelSource"},
      {"7", "invalid type: integer `7`, expected internally tagged enum ModelSource"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ModelSource"},
      {"null", "invalid type: null, expected internally tagged enum ModelSource"},
      {R"(["local"])", "invalid length 0, expected struct variant ModelSource::Local with 3 elements"},
      {R"(["local","r","f","t","x"])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"local","hf_repo":"r","tokenizer_repo":"t"})", "missing field `hf_filename`"},
      {R"(["vllm_mlx","e"])", "invalid length 1, expected struct variant ModelSource::VllmMlx with 2 elements"},
      {R"(["remote_api","e","K"])", "invalid length 4, expected struct variant ModelSource::RemoteApi with 5 elements"},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K"})", "missing field `protocol`"},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K","api_key_envs":[1],"protocol":"google"})",
       "invalid type: integer `1`, expected a string"},
      {remote + "2}", "invalid type: integer `2`, expected string or map"},
      {remote + R"({"anthropic":null,"google":null}})", "invalid value: map, expected map with a single key"},
      {remote + "{}}", "invalid value: map, expected map with a single key"},
      {remote + R"({"anthropic":1}})", "invalid type: integer `1`, expected unit"},
      {remote + R"("Anthropic"})", "unknown variant `Anthropic`, expected " + protocols},
      {R"({"type":"ollama","host":"h"})", "missing field `model_tag`"},
      {R"({"type":"mlx","hf_repo":null})", "invalid type: null, expected a string"},
      {R"({"type":"ollama","model_tag":"m","host":null})", "invalid type: null, expected a string"},
      {prop + R"("auth":{"type":"api_key_env","env_var":"K"}})", "missing field `protocol`"},
      {prop + R"("protocol":{}})", "missing field `auth`"},
      {prop + R"("auth":{"type":3,"env_var":"K"},"protocol":{}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {prop + R"("auth":{"type":"ApiKeyEnv"},"protocol":{}})",
       "unknown variant `ApiKeyEnv`, expected one of `o_auth2_pkce`, `api_key_env`, `bearer_token_env`"},
      {prop + R"("auth":{"env_var":"K"},"protocol":{}})", "missing field `type`"},
      {prop + R"("auth":"api_key_env","protocol":{}})",
       "invalid type: string \"api_key_env\", expected internally tagged enum ProprietaryAuth"},
      {prop + R"("auth":["api_key_env"],"protocol":{}})",
       "invalid length 0, expected struct variant ProprietaryAuth::ApiKeyEnv with 1 element"},
      {prop + R"("auth":["api_key_env","A","B"],"protocol":{}})", "invalid length 2, expected 1 element in sequence"},
      {prop + R"("auth":["o_auth2_pkce","a","c"],"protocol":{}})",
       "invalid length 2, expected struct variant ProprietaryAuth::OAuth2Pkce with 3 elements"},
      {prop + R"("auth":["bearer_token_env"],"protocol":{}})",
       "invalid length 0, expected struct variant ProprietaryAuth::BearerTokenEnv with 1 element"},
      {prop + R"("auth":{"type":"o_auth2_pkce","authority":"a","client_id":"c"},"protocol":{}})",
       "missing field `scopes`"},
      {prop + R"("auth":[1,"K"],"protocol":"json"})",
       "invalid type: string \"json\", expected struct ProprietaryProtocol"},
      {prop + R"("auth":[1,"K"],"protocol":["/c","t",false,{},"x"]})",
       "invalid length 5, expected 4 elements in sequence"},
      {prop + R"("auth":[1,"K"],"protocol":{"streaming":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
      {prop + R"("auth":[1,"K"],"protocol":{"extra_headers":{"X":1}}})",
       "invalid type: integer `1`, expected a string"},
      {prop + R"("auth":[1,"K"],"protocol":{"extra_headers":[]}})", "invalid type: sequence, expected a map"},
      {prop + R"("auth":[1,"K"],"protocol":{"chat_path":"/a","chat_path":"/b"}})", "duplicate field `chat_path`"},
  };
  // with_source puts the value after a valid head, so the message can only come from the source.
  for (const auto& c : cases) EXPECT_EQ(read_message(with_source(c.source)), c.message) << c.source;
}

// The order matters, since it is the order in which callers try the variables. The second row
// gives K, B, an empty name and K again, which fixes that the accessor neither drops blanks nor
// removes repeats; a caller has to cope with both.
TEST(ModelSchemaAccessors, ApiKeyEnvVars) {
  struct Case {
    std::string source;
    std::vector<std::string> vars;
  } cases[] = {
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K","protocol":"google"})", {"K"}},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K","api_key_envs":["B","","K"],"protocol":"google"})",
       {"K", "B", "", "K"}},
      {R"({"type":"proprietary","provider":"v","endpoint":"e","auth":{"type":"bearer_token_env","env_var":"T"},"protocol":{}})",
       {"T"}},
      {R"({"type":"proprietary","provider":"v","endpoint":"e","auth":{"type":"api_key_env","env_var":"A"},"protocol":{}})",
       {"A"}},
      {R"({"type":"proprietary","provider":"v","endpoint":"e","auth":["o_auth2_pkce","a","c",[]],"protocol":{}})", {}},
      {R"(["local","r","f","t"])", {}},
      {R"(["mlx","r"])", {}},
      {R"(["ollama","m"])", {}},
      {R"(["vllm_mlx","e","m"])", {}},
  };
  // Kinds without a key variable, and OAuth2 sign-in, must give an empty list rather than one
  // holding an empty name.
  for (const auto& c : cases) EXPECT_EQ(read_ok(with_source(c.source)).api_key_env_vars(), c.vars) << c.source;
}

// Samples the first and last entry of both tables and one in the middle. If a name were left out,
// the later ones would move up and the last slot would be empty, so the check on the last entry
// catches it.
TEST(ModelSchemaAccessors, DisplayNames) {
  EXPECT_EQ(display_name(ModelCapability::generate), "Generate");
  EXPECT_EQ(display_name(ModelCapability::multi_tool_call), "MultiToolCall");
  EXPECT_EQ(display_name(ModelCapability::video_generation), "VideoGeneration");
  EXPECT_EQ(display_name(ApiProtocol::open_ai_compat), "OpenAiCompat");
  EXPECT_EQ(display_name(ApiProtocol::azure_open_ai), "AzureOpenAi");
  // The display name is not a JSON name.
  EXPECT_TRUE(read_message(R"({"capabilities":["ToolUse"]})").starts_with("unknown variant `ToolUse`"));
}

// Sets every member to something other than its default, so a member lost in writing or reading
// makes a comparison fail.
TEST(ModelSchemaWrite, FullExampleRoundTrip) {
  ModelSchema s;
  s.id = "vendor/big:latest";
  // The quotes and the tab must come out escaped, as \" and \t in the expected text.
  s.name = "Big \"Model\"\t1";
  s.provider = "vendor";
  s.family = "big";
  s.version = "latest";
  s.capabilities = {ModelCapability::generate, ModelCapability::vision, ModelCapability::video_generation};
  // The largest uint64_t value. It has to travel as an integer: a double holds only 53 significant
  // bits and would round it.
  s.context_length = 18446744073709551615u;
  s.param_count = "30B (3B active)";
  s.quantization = "bf16";
  // The rate checks the model number style, which writes this value as 1e+16.
  s.performance = {120, 900, 1e16};
  // The two prices lie on either side of the switch to exponents: 0.00001 is written in plain
  // digits and 1.5e-7 is not. The final 0 must stay a number, because null would mean unknown.
  s.cost = {0.00001, 1.5e-7, 1200, 0};
  ModelSource::Proprietary p;
  p.provider = "vendor";
  p.endpoint = "https://api.vendor.example";
  p.auth.kind = ProprietaryAuth::OAuth2Pkce{"https://login.vendor.example", "client-1", {"chat", "offline"}};
  // content_type is left alone, so its default "application/json" must still appear in the output.
  p.protocol.chat_path = "/v2/chat";
  p.protocol.streaming = true;
  // Given with X-Team first but expected with A-First first: headers are written in key order, not
  // in the order of insertion.
  p.protocol.extra_headers = {{"X-Team", "core"}, {"A-First", "1"}};
  s.source.kind = p;
  s.tags = {"builtin", "fast"};
  s.supported_params = {SupportedParam::temperature, SupportedParam::extended_thinking};
  // Set so that the test can tell a flag that is not written from one that merely kept its
  // default.
  s.available = true;

  // A raw string with its own delimiter; the backslashes in the name are literal, just as they
  // stand in the JSON text.
  const char* const expected = R"js({
  "id": "vendor/big:latest",
  "name": "Big \"Model\"\t1",
  "provider": "vendor",
  "family": "big",
  "version": "latest",
  "capabilities": [
    "generate",
    "vision",
    "video_generation"
  ],
  "context_length": 18446744073709551615,
  "param_count": "30B (3B active)",
  "quantization": "bf16",
  "performance": {
    "latency_p50_ms": 120,
    "latency_p99_ms": 900,
    "tokens_per_second": 1e+16
  },
  "cost": {
    "input_per_mtok": 0.00001,
    "output_per_mtok": 1.5e-7,
    "size_mb": 1200,
    "ram_mb": 0
  },
  "source": {
    "type": "proprietary",
    "provider": "vendor",
    "endpoint": "https://api.vendor.example",
    "auth": {
      "type": "o_auth2_pkce",
      "authority": "https://login.vendor.example",
      "client_id": "client-1",
      "scopes": [
        "chat",
        "offline"
      ]
    },
    "protocol": {
      "chat_path": "/v2/chat",
      "content_type": "application/json",
      "streaming": true,
      "extra_headers": {
        "A-First": "1",
        "X-Team": "core"
      }
    }
  },
  "tags": [
    "builtin",
    "fast"
  ],
  "supported_params": [
    "temperature",
    "extended_thinking"
  ]
})js";
  std::string text = to_model_pretty(s);
  EXPECT_EQ(text, expected);
  ModelSchema back = read_ok(text);
  EXPECT_FALSE(back.available);  // never written
  // Equality includes the flag, so it is restored by hand before the two records are compared; all
  // other members must have survived on their own.
  back.available = true;
  EXPECT_EQ(back, s);
  // Writing the record that was read gives the same text again, so repeated load and save cycles
  // leave a file unchanged.
  EXPECT_EQ(to_model_pretty(back), text);
  // The compact form reads back the same, and a list of schemas too.
  EXPECT_EQ(read_ok(to_model_text(s)).source, s.source);
  // Pairs a full schema with a minimal one, so the list has to handle set and absent members side
  // by side.
  std::vector<ModelSchema> list{s, read_ok(schema())};
  std::string list_text = to_model_pretty(list);
  auto list_back = ModelSchema::deserialize_list(list_text);
  ASSERT_TRUE(list_back.has_value());
  // Compares text and not records, because the flag of the first element is lost on the way and
  // equality would fail.
  EXPECT_EQ(to_model_pretty(*list_back), list_text);
}

// JSON has no notation for infinity or NaN, so such figures are written as null and would read
// back as absent.
TEST(ModelSchemaWrite, NonFiniteFiguresAreNull) {
  ModelSchema s = read_ok(schema());
  s.performance.tokens_per_second = std::numeric_limits<double>::infinity();
  s.cost.input_per_mtok = std::numeric_limits<double>::quiet_NaN();
  // Looks at the text, as a record holding NaN does not even compare equal to itself.
  std::string text = to_model_text(s);
  EXPECT_NE(text.find(R"("tokens_per_second":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("input_per_mtok":null)"), std::string::npos);
  // Enum values can also be written on their own, as quoted JSON names. The pretty form of such a
  // scalar adds no line breaks or indentation.
  EXPECT_EQ(to_model_text(ModelCapability::tool_use), "\"tool_use\"");
  EXPECT_EQ(to_model_pretty(SupportedParam::top_k), "\"top_k\"");
}

}  // namespace
}  // namespace vek::records
