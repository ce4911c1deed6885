// The registry's lookups, the availability rules and the user model file.
#include "vek-inference/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "records/model_json.hpp"
#include "tests/fakes/provider_fake.hpp"
#include "tests/fakes/scoped_env.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"

namespace vek::inference {
namespace {

namespace fs = std::filesystem;
using records::ModelCapability;
using records::ModelSchema;
using records::ModelSource;

using vek::testing::ScopedEnv;

// Makes the parent folders first, as opening a stream does not. An existing file is truncated,
// which lets a test rewrite the user file in steps.
void touch(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// A home folder with ".vek/models" and a private hub cache, for the whole test.
struct Home {
  // Declared first: `models` and `home` are initialised from it, in member order.
  testing::TempDir dir;
  fs::path models = dir.path() / ".vek" / "models";
  ScopedEnv home{"HOME", dir.path().c_str()};
  // Unset, so the hub cache is looked for under the temporary home's `.cache/huggingface/hub`
  // rather than the developer's.
  ScopedEnv hf{"HF_HOME", nullptr};
  Home() { fs::create_directories(models); }
  fs::path user_file() const { return dir.path() / ".vek" / "models.json"; }
};

// Doubled braces are fmt escapes for single ones. `source` is pasted in unquoted, so it must be a
// whole JSON value, and nothing is escaped. `available` is left out, so the parsed flag is the
// default.
std::string schema_json(std::string_view id, std::string_view name, std::string_view source) {
  return fmt::format(R"({{"id":"{}","name":"{}","provider":"p","family":"f","capabilities":["generate"],)"
                     R"("context_length":1,"source":{}}})",
                     id, name, source);
}

ModelSchema schema(std::string_view id, std::string_view name, std::string_view source) {
  return *ModelSchema::deserialize(schema_json(id, name, source));
}

TEST(Registry, FindByNamePrefersTheMlxTwin) {
  Home h;
  auto r = ModelRegistry::load(h.models);
  // `Kokoro-82M-6bit` has no twin and is found by the second pass. `-mlx` ends in the suffix and
  // is looked up as it is; `mlx` and the empty name lack it, so `mlx-MLX` and `-MLX` are tried
  // first. The last case is an id, which a name lookup does not match.
  struct Case {
    const char* given;
    const char* found;  // nullptr: none
  } cases[] = {
      {"Qwen3-4B", "Qwen3-4B-MLX"},          {"qwen3-4b", "Qwen3-4B-MLX"},
      {"Qwen3-4B-MLX", "Qwen3-4B-MLX"},      {"qwen3-4b-mlx", "Qwen3-4B-MLX"},
      {"Kokoro-82M-6bit", "Kokoro-82M-6bit"}, {"-mlx", nullptr},
      {"mlx", nullptr},                       {"", nullptr},
      {"qwen/qwen3-4b:q4_k_m", nullptr},
  };
  for (const auto& c : cases) {
    const ModelSchema* s = r.find_by_name(c.given);
    EXPECT_EQ(s ? s->name : std::string("<none>"), c.found ? c.found : "<none>") << c.given;
  }
}

TEST(Registry, LookupsOverTheCatalog) {
  Home h;
  auto r = ModelRegistry::load(h.models);
  ASSERT_NE(r.get("qwen/qwen3-4b:q4_k_m"), nullptr);
  EXPECT_EQ(r.get("qwen/qwen3-4b:q4_k_m")->name, "Qwen3-4B");
  EXPECT_EQ(r.get("QWEN/QWEN3-4B:Q4_K_M"), nullptr);
  EXPECT_EQ(r.get("Qwen3-4B"), nullptr);

  auto all = r.list();
  // The size of the built-in catalog: adding or removing an entry changes this number and those in
  // the query and user-file checks below.
  ASSERT_EQ(all.size(), 39u);
  EXPECT_EQ(all.front()->id, "anthropic/claude-haiku-4-5:latest");
  EXPECT_EQ(all.back()->id, "vllm-mlx/qwen2.5-vl-3b:4bit");
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto* a, auto* b) { return a->id < b->id; }));

  const ModelSchema* emb = r.mlx_equivalent(*r.get("qwen/qwen3-embedding-0.6b:q8_0"));
  ASSERT_NE(emb, nullptr);
  EXPECT_EQ(emb->name, "Qwen3-Embedding-0.6B-MLX");
  // Only family and capability are checked, since the map's order decides which of several fitting
  // schemas comes back.
  const ModelSchema* gen = r.mlx_equivalent(*r.get("qwen/qwen3-4b:q4_k_m"));
  ASSERT_NE(gen, nullptr);
  EXPECT_EQ(gen->family, "qwen3");
  EXPECT_TRUE(gen->has_capability(ModelCapability::generate));
  // Only a `local` schema has an equivalent: an `mlx` or remote one gives null.
  EXPECT_EQ(r.mlx_equivalent(*r.get("mlx/qwen3-4b:4bit")), nullptr);
  EXPECT_EQ(r.mlx_equivalent(*r.get("openai/o3:latest")), nullptr);

  EXPECT_EQ(r.with_capability(ModelCapability::rerank).size(), 2u);
  EXPECT_EQ(r.with_capability(ModelCapability::image_generation).size(), 1u);

  ModelFilter small;
  small.max_size_mb = 1000;
  for (const ModelSchema* s : r.list()) {
    bool kept = small.matches(*s);
    // The same rule stated the other way round: non-local kinds and unknown sizes stay, and so
    // does a size of exactly 1000.
    bool expect = !is_local_kind(s->source) || !s->cost.size_mb || *s->cost.size_mb <= 1000;
    EXPECT_EQ(kept, expect) << s->id;
  }
  ModelFilter tagged;
  tagged.tags = {"mlx", "speech"};
  tagged.provider = "mlx-community";
  EXPECT_EQ(r.query(tagged).size(), 3u);  // parakeet and the two Kokoro
  EXPECT_EQ(r.query(ModelFilter{}).size(), 39u);
}

TEST(Registry, AvailabilityOfTheBuiltIns) {
  Home h;
  // The 4B folder is whole; 0.6B has a tokenizer without weights and 1.7B weights without a
  // tokenizer, so both of those stay unavailable.
  touch(h.models / "Qwen3-4B" / "model.gguf");
  touch(h.models / "Qwen3-4B" / "tokenizer.json");
  touch(h.models / "Qwen3-0.6B" / "tokenizer.json");
  touch(h.models / "Qwen3-1.7B" / "model.gguf");  // no tokenizer: not whole
  touch(h.models / "Qwen3-8B-MLX" / "config.json");
  touch(h.models / "Qwen3-8B-MLX" / "tokenizer.json");
  touch(h.models / "Qwen3-8B-MLX" / "model.safetensors");
  touch(h.models / "Qwen3-0.6B-MLX" / "config.json");  // weights never arrived
  // A cache snapshot does not count for built-ins.
  fs::path snap = h.dir.path() / ".cache/huggingface/hub/models--mlx-community--Qwen3-4B-4bit/snapshots/abc";
  touch(snap / "config.json");
  touch(snap / "model.safetensors");
  // An empty value still counts as set, while a null pointer leaves the variable unset, so the
  // OpenAI and vLLM entries read as available and the Anthropic and Google ones do not.
  ScopedEnv openai("OPENAI_API_KEY", "");
  ScopedEnv anthropic("ANTHROPIC_API_KEY", nullptr);
  ScopedEnv google("GOOGLE_API_KEY", nullptr);
  ScopedEnv eleven("ELEVENLABS_API_KEY", "k");
  ScopedEnv vllm("VLLM_MLX_ENDPOINT", "");
  auto r = ModelRegistry::load(h.models);
  auto avail = [&](const char* id) { return r.get(id)->available; };
  EXPECT_TRUE(avail("qwen/qwen3-4b:q4_k_m"));
  EXPECT_FALSE(avail("qwen/qwen3-0.6b:q8_0"));
  EXPECT_FALSE(avail("qwen/qwen3-1.7b:q8_0"));
  EXPECT_TRUE(avail("mlx/qwen3-8b:4bit"));
  EXPECT_FALSE(avail("mlx/qwen3-0.6b:6bit"));
  EXPECT_FALSE(avail("mlx/qwen3-4b:4bit"));
  EXPECT_TRUE(avail("mlx/kokoro-82m:6bit"));  // speech models count as present
  EXPECT_TRUE(avail("openai/gpt-5.4:latest"));
  EXPECT_FALSE(avail("anthropic/claude-opus-4-6:latest"));
  EXPECT_FALSE(avail("google/gemini-2.5-pro:latest"));
  EXPECT_TRUE(avail("elevenlabs/scribe-v1:latest"));
  EXPECT_TRUE(avail("vllm-mlx/gemma-4-e2b-it"));
  {
    ScopedEnv no_vllm("VLLM_MLX_ENDPOINT", nullptr);
    ScopedEnv no_eleven("ELEVENLABS_API_KEY", nullptr);
    // A second load is needed, because `r` keeps the flags it was built with.
    auto r2 = ModelRegistry::load(h.models);
    EXPECT_FALSE(r2.get("vllm-mlx/gemma-4-e2b-it")->available);
    EXPECT_FALSE(r2.get("elevenlabs/scribe-v1:latest")->available);
  }
}

TEST(Registry, UserModelFileJoinsAndReplaces) {
  Home h;
  ScopedEnv key("MY_KEY", "x");
  // Repo `me/cached` maps to the folder `models--me--cached`, and `refs/main` names the revision
  // whose snapshot folder is `r1`.
  fs::path snap = h.dir.path() / ".cache/huggingface/hub/models--me--cached/snapshots/r1";
  touch(snap / "config.json");
  touch(snap / "weights.safetensors");
  touch(h.dir.path() / ".cache/huggingface/hub/models--me--cached/refs/main", "r1\n");
  std::string text = "[" +
                     schema_json("qwen/qwen3-4b:q4_k_m", "Mine", R"({"type":"remote_api","endpoint":"e","api_key_env":"MY_KEY","protocol":"google"})") +
                     "," + schema_json("dup", "first", R"({"type":"ollama","model_tag":"t"})") + "," +
                     schema_json("dup", "second", R"({"type":"ollama","model_tag":"t"})") + "," +
                     schema_json("p", "P", R"({"type":"proprietary","provider":"x","endpoint":"e","auth":{"type":"o_auth2_pkce","authority":"a","client_id":"c","scopes":[]},"protocol":{}})") +
                     "," + schema_json("m", "M", R"({"type":"mlx","hf_repo":"me/cached"})") + "]";
  touch(h.user_file(), text);
  // The sink and the level both come before the load, or its info records would be missed.
  log::CaptureSink sink;
  log::set_min_level(log::Level::info);
  auto r = ModelRegistry::load(h.models);
  // Five entries add three: the first replaces a built-in, and the two `dup` ones share a place,
  // leaving `dup`, `p` and `m`.
  EXPECT_EQ(r.size(), 39u + 3u);
  EXPECT_EQ(r.get("qwen/qwen3-4b:q4_k_m")->name, "Mine");
  EXPECT_TRUE(r.get("qwen/qwen3-4b:q4_k_m")->available);
  EXPECT_EQ(r.get("dup")->name, "second");
  EXPECT_FALSE(r.get("dup")->available);  // ollama from the user file stays unavailable
  // The catalog pass would turn an OAuth schema on; the user-file rules leave the flag as read.
  EXPECT_FALSE(r.get("p")->available);
  EXPECT_TRUE(r.get("m")->available);  // present in the hub cache
  size_t registered = 0;
  for (const auto& rec : sink.records())
    if (rec.message == "registered model" && rec.target == "vek_inference::registry") {
      ++registered;
      ASSERT_EQ(rec.fields.size(), 3u);
      EXPECT_EQ(rec.fields[0].key, "id");
      EXPECT_EQ(rec.fields[2].key, "available");
    }
  // One record per entry, the replaced `dup` included; the 39 built-ins are inserted without
  // logging.
  EXPECT_EQ(registered, 5u);
}

TEST(Registry, BrokenUserFileRegistersNothing) {
  Home h;
  ModelRegistry empty(h.models);
  EXPECT_TRUE(empty.load_user_models());  // missing file: success

  // The first entry is sound and the second lacks `source`; `a` must not get in either, so the
  // count stays at the catalog's.
  touch(h.user_file(), "[" + schema_json("a", "A", R"({"type":"ollama","model_tag":"t"})") +
                           R"(,{"id":"b","name":"B","provider":"p","family":"f","capabilities":[],"context_length":1}])");
  auto r = ModelRegistry::load(h.models);
  EXPECT_EQ(r.size(), 39u);
  // `load` discards this error, so the reader is called directly to see it.
  auto e = ModelRegistry(h.models).load_user_models();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), InferenceError::Kind::inference_failed);
  EXPECT_TRUE(e.error().text().starts_with("inference failed: parse models.json: missing field `source`")) << e.error().text();

  // A lone 0xFF byte is not UTF-8, so the text is refused as an I/O error before the JSON parser
  // sees it.
  touch(h.user_file(), "[\xff]");
  auto bad = ModelRegistry(h.models).load_user_models();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), InferenceError::Kind::io);

  touch(h.user_file(), "[]");
  EXPECT_TRUE(ModelRegistry(h.models).load_user_models());
}

TEST(Registry, NamesThatLeaveTheModelsFolderHaveNoFolder) {
  Home h;
  ModelRegistry r(h.models);
  // Joining with `/etc` would replace the whole path, `..` and `../x` would climb out, and the
  // empty name and `.` would mean the models folder itself.
  for (const char* name : {"", "..", ".", "a/b", "/etc", "../x"})
    EXPECT_FALSE(r.model_folder(schema("i", name, R"({"type":"ollama","model_tag":"t"})"))) << name;
  EXPECT_EQ(*r.model_folder(schema("i", "Good-1", R"({"type":"ollama","model_tag":"t"})")), h.models / "Good-1");
  // A user schema whose name climbs out never reads as available from a file outside.
  touch(h.dir.path() / ".vek" / "model.gguf");
  touch(h.user_file(), "[" + schema_json("x", "..", R"({"type":"local","hf_repo":"a","hf_filename":"b","tokenizer_repo":"c"})") + "]");
  EXPECT_FALSE(ModelRegistry::load(h.models).get("x")->available);
}

TEST(PersistModelSchema, WritesThePrettyFileAndMovesAReplacedIdLast) {
  Home h;
  auto a = schema("a", "A", R"({"type":"ollama","model_tag":"t"})");
  auto b = schema("b", "B", R"({"type":"mlx","hf_repo":"r"})");
  ASSERT_TRUE(persist_model_schema(a, h.models));
  // Compared byte for byte, which pins the key order, the two-space indent, nulls written out, the
  // filled-in Ollama host and no newline at the end. The `available` flag is not among the keys.
  EXPECT_EQ(*file::read_all(h.user_file()),
            "[\n"
            "  {\n"
            "    \"id\": \"a\",\n"
            "    \"name\": \"A\",\n"
            "    \"provider\": \"p\",\n"
            "    \"family\": \"f\",\n"
            "    \"version\": \"\",\n"
            "    \"capabilities\": [\n"
            "      \"generate\"\n"
            "    ],\n"
            "    \"context_length\": 1,\n"
            "    \"param_count\": \"\",\n"
            "    \"quantization\": null,\n"
            "    \"performance\": {\n"
            "      \"latency_p50_ms\": null,\n"
            "      \"latency_p99_ms\": null,\n"
            "      \"tokens_per_second\": null\n"
            "    },\n"
            "    \"cost\": {\n"
            "      \"input_per_mtok\": null,\n"
            "      \"output_per_mtok\": null,\n"
            "      \"size_mb\": null,\n"
            "      \"ram_mb\": null\n"
            "    },\n"
            "    \"source\": {\n"
            "      \"type\": \"ollama\",\n"
            "      \"model_tag\": \"t\",\n"
            "      \"host\": \"http://localhost:11434\"\n"
            "    },\n"
            "    \"tags\": [],\n"
            "    \"supported_params\": []\n"
            "  }\n"
            "]");
  // The file goes from `[a]` to `[a, b]`; storing `a2` under the id `a` then drops the old entry
  // and appends the new one, giving `[b, a]` with the name `A2`.
  ASSERT_TRUE(persist_model_schema(b, h.models));
  auto a2 = a;
  a2.name = "A2";
  ASSERT_TRUE(persist_model_schema(a2, h.models));
  auto stored = ModelSchema::deserialize_list(*file::read_all(h.user_file()));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].id, "b");
  EXPECT_EQ((*stored)[1].name, "A2");
  // Only the file itself is left in the folder: the rewrite went through a renamed temporary.
  size_t entries = 0;
  // Adds one for each entry other than the `models` folder that `Home` made; a leftover temporary
  // would bring the count to two.
  for (auto& e : fs::directory_iterator(h.user_file().parent_path())) entries += e.path().filename() != "models";
  EXPECT_EQ(entries, 1u);
}

TEST(PersistModelSchema, ReportsWhatItCannotReadAndLeavesItAlone) {
  Home h;
  auto a = schema("a", "A", R"({"type":"ollama","model_tag":"t"})");
  touch(h.user_file(), "[{\"id\": 1}]");
  auto e = persist_model_schema(a, h.models);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message.starts_with("parse models.json: invalid type: integer `1`")) << e.error().message;
  EXPECT_EQ(*file::read_all(h.user_file()), "[{\"id\": 1}]");

  touch(h.user_file(), "[\xfe]");
  e = persist_model_schema(a, h.models);
  ASSERT_FALSE(e);
  EXPECT_EQ(*file::read_all(h.user_file()), "[\xfe]");

  // Root can read a file whatever its mode, so the read would not fail there.
  if (geteuid() != 0) {
    touch(h.user_file(), "[]");
    ::chmod(h.user_file().c_str(), 0);
    // Mode 0 still lets the metadata be read, so the file counts as existing and the failure comes
    // from opening it.
    e = persist_model_schema(a, h.models);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "Permission denied");
    ::chmod(h.user_file().c_str(), 0644);
  }

  // Something that is not a regular file is refused at once, never waited on or read to its end.
  fs::remove(h.user_file());
  // Links are followed, so this stands for the device itself, which would yield zeros without end.
  // The old file had to go first, as a link cannot be made over it.
  fs::create_symlink("/dev/zero", h.user_file());
  e = persist_model_schema(a, h.models);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "not a regular file");
}

TEST(PersistModelSchema, MakesTheFolderOfTheFileOnANewMachine) {
  // No `Home` here, since it would create `.vek`. The models folder does not exist either: only
  // its path is used, to derive where `models.json` goes.
  testing::TempDir bare;
  auto a = schema("a", "A", R"({"type":"ollama","model_tag":"t"})");
  ASSERT_TRUE(persist_model_schema(a, bare.path() / ".vek" / "models"));
  auto stored = ModelSchema::deserialize_list(*file::read_all(bare.path() / ".vek" / "models.json"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].id, "a");
}

}  // namespace
}  // namespace vek::inference
