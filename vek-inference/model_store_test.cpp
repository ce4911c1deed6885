// The local model store: model-folder tests, the hub cache lookup, and ensure_local over the
// fake hub (GGUF and MLX steps, shards, the Flux repair, whole folders, contained names).
#include "vek-inference/detail/model_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "records/json/json.hpp"
#include "tests/fakes/fake_hub.hpp"
#include "tests/fakes/scoped_env.hpp"
#include "vek-array/weights.hpp"
#include "vek-base/async/runtime.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-base/text.hpp"

namespace vek::inference {
namespace {

namespace fs = std::filesystem;
using records::ModelSchema;

// Makes the parent folders and truncates a file that already exists, so calling it again replaces
// the content, as the ref tests below do.
void touch(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

using vek::testing::ScopedEnv;

// A temporary home for one test. `dir` must stay the first member, since the others are
// initialised from its path; it is also destroyed last, after the environment members. HF_HOME is
// given as null so that the cache is looked up below HOME, where `hub` points.
struct Home {
  testing::TempDir dir;
  fs::path models = dir.path() / ".vek" / "models";
  fs::path hub = dir.path() / ".cache" / "huggingface" / "hub";
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv hf{"HF_HOME", nullptr};
  Home() { fs::create_directories(models); }
};

TEST(ModelDir, WhatCountsAsAModelFolder) {
  testing::TempDir t;
  const fs::path d = t.path();
  struct Case {
    std::vector<std::string> files;  // a trailing "/" makes a folder
    bool model;
  } cases[] = {
      {{"config.json"}, true},
      {{"model_index.json"}, true},
      {{"sub/deeper/w.SafeTensors"}, true},
      {{"x.safetensors/"}, false},
      {{".safetensors"}, false},
      {{}, false},
      {{"readme.md"}, false},
  };
  // Numbering gives each case a folder of its own, so files from one cannot affect the next.
  int n = 0;
  for (const auto& c : cases) {
    fs::path dir = d / std::to_string(n++);
    fs::create_directories(dir);
    for (const auto& f : c.files) {
      if (f.ends_with("/"))
        fs::create_directories(dir / f);
      else
        touch(dir / f);
    }
    // `n` has been incremented by now, so a failure message of 1 means the first case.
    EXPECT_EQ(is_model_dir(dir), c.model) << n;
  }
  EXPECT_FALSE(is_model_dir(d / "missing"));
  // A cycle of directory links ends.
  fs::create_directories(d / "loop" / "a");
  // The walk goes from "loop" to "a" to "back", which has the device and inode of "loop" again.
  // The repeated entry is refused and the search ends with nothing found.
  fs::create_directory_symlink(d / "loop", d / "loop" / "a" / "back");
  EXPECT_FALSE(has_safetensors(d / "loop"));
}

TEST(ModelDir, AWholeTextModelFolderIsOneWhoseWeightsTheLoaderFinds) {
  testing::TempDir t;
  // One of the two shards lies in a sub-folder, so the check has to resolve names with a slash as
  // well.
  const std::string index = R"({"weight_map":{"a":"m-1.safetensors","b":"sub/m-2.safetensors"}})";
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // besides config.json and tokenizer.json
    bool whole;
  } cases[] = {
      {{{"model.safetensors", "x"}}, true},
      {{{"sub/weights.SafeTensors", "x"}}, true},
      {{{"a/b/w.safetensors", "x"}}, true},
      {{{"model.safetensors.index.json", index}, {"m-1.safetensors", "x"}, {"sub/m-2.safetensors", "x"}}, true},
      {{{"model.safetensors.index.json", index}, {"m-1.safetensors", "x"}}, false},      // a shard missing
      {{{"model.safetensors.index.json", "{"}, {"m-1.safetensors", "x"}}, false},        // an index that does not read
      {{{"readme.md", "x"}}, false},
      {{}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path d = t.path() / std::to_string(n++);
    // Configuration and tokenizer are present in each case, so the verdict depends on the weights
    // alone.
    touch(d / "config.json", "{}");
    touch(d / "tokenizer.json", "{}");
    for (const auto& [f, content] : c.files) touch(d / f, content);
    // No weight file is named, which leaves the choice to the loader's own list.
    EXPECT_EQ(mlx_folder_complete(d, std::nullopt), c.whole) << n;
  }
}

TEST(SnapshotLookup, RefThenNewestUsableSnapshot) {
  Home h;
  const fs::path repo = h.hub / "models--mlx-community--gemma-3-12b-it-4bit";
  // There is no snapshots folder yet; a listing that cannot be opened means no snapshot, not an
  // error.
  EXPECT_FALSE(hf_snapshot_dir("mlx-community/gemma-3-12b-it-4bit"));
  // "old" is usable through its configuration and weights, "named" through model_index.json alone,
  // and the third folder has nothing that marks a model.
  touch(repo / "snapshots" / "old" / "config.json");
  touch(repo / "snapshots" / "old" / "model.safetensors");
  touch(repo / "snapshots" / "named" / "model_index.json");
  touch(repo / "snapshots" / "newest-unusable" / "readme.md");
  auto stamp = fs::file_time_type::clock::now();
  // Creating files changes a folder's modification time, so the times are set after the files are
  // in place: two hours old, three hours old and current.
  fs::last_write_time(repo / "snapshots" / "old", stamp - std::chrono::hours(2));
  fs::last_write_time(repo / "snapshots" / "named", stamp - std::chrono::hours(3));
  fs::last_write_time(repo / "snapshots" / "newest-unusable", stamp);
  // The most recent folder is unusable and drops out; of the other two, two hours old beats three.
  EXPECT_EQ(hf_snapshot_dir("mlx-community/gemma-3-12b-it-4bit"), repo / "snapshots" / "old");
  // The spaces and the newline around the revision must be ignored. The ref then wins although
  // "named" is the older snapshot.
  touch(repo / "refs" / "main", "  named\n");
  EXPECT_EQ(hf_snapshot_dir("mlx-community/gemma-3-12b-it-4bit"), repo / "snapshots" / "named");
  // A ref that climbs out of the repository folder is ignored.
  touch(repo / "refs" / "main", "../../../elsewhere");
  touch(h.hub / "elsewhere" / "config.json");
  // With the ref unusable the lookup falls back to the times, so the newer usable snapshot is
  // chosen again.
  EXPECT_EQ(hf_snapshot_dir("mlx-community/gemma-3-12b-it-4bit"), repo / "snapshots" / "old");

  // Half-filled snapshots, as an interrupted download leaves them, are passed over.
  const fs::path part = h.hub / "models--me--part" / "snapshots";
  // A config.json without any weights is rejected by snapshot_whole, although is_model_dir accepts
  // it.
  touch(part / "a" / "config.json");
  EXPECT_FALSE(hf_snapshot_dir("me/part"));
  // Two shards are named and only the first is created, so the snapshot stays unusable until the
  // second arrives.
  touch(part / "a" / "model.safetensors.index.json", R"({"weight_map":{"x":"m-1.safetensors","y":"m-2.safetensors"}})");
  touch(part / "a" / "m-1.safetensors");
  EXPECT_FALSE(hf_snapshot_dir("me/part"));
  touch(part / "a" / "m-2.safetensors");
  EXPECT_EQ(hf_snapshot_dir("me/part"), part / "a");

  // HF_HOME moves the cache; a repository with two slashes gets two "--" pairs.
  testing::TempDir other;
  // The lookup now goes to "hub" below the new HF_HOME. That is why the repository found earlier
  // is missing in the last check.
  ScopedEnv hf("HF_HOME", other.path().c_str());
  touch(other.path() / "hub" / "models--a--b--c" / "snapshots" / "s" / "config.json");
  touch(other.path() / "hub" / "models--a--b--c" / "snapshots" / "s" / "w.safetensors");
  EXPECT_EQ(hf_snapshot_dir("a/b/c"), other.path() / "hub" / "models--a--b--c" / "snapshots" / "s");
  EXPECT_FALSE(hf_snapshot_dir("mlx-community/gemma-3-12b-it-4bit"));
}

// Order matters as well as content, since rows are compared by index.
TEST(GgufTable, SixRowsInOrder) {
  auto t = gguf_model_table("/m");
  ASSERT_EQ(t.rows.size(), 6u);
  const char* names[] = {"Qwen3-Embedding-0.6B", "Qwen3-0.6B", "Qwen3-1.7B", "Qwen3-4B", "Qwen3-8B", "Qwen3-30B-A3B"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(t.rows[i].name, names[i]);
  EXPECT_EQ(t.rows[3].role, ModelRole::medium);
  EXPECT_EQ(t.rows[3].quantized_size_mb, 2500u);
  // Ties the numeric value of the role to the position of its name: the embedding row must yield
  // the last entry of the list in role_name.
  EXPECT_EQ(role_name(t.rows[0].role), "embedding");
}

// ---- ensure_local over the fake hub ----

struct HubFile {
  // One file the fake hub offers. `lfs` is passed on in its configuration; these tests set it for
  // the larger weight files.
  std::string repo, file, data;
  bool lfs = false;
};

// Builds the fake hub's JSON configuration. File data is base64-encoded, so content with quotes
// such as {"tok":1} needs no escaping; repository and file names go in as they are and must not
// contain quotes.
std::string hub_config(const std::vector<HubFile>& files, std::string_view extra = "") {
  std::string list;
  for (const auto& f : files) {
    if (!list.empty()) list += ",";
    list += fmt::format(R"({{"repo":"{}","file":"{}","b64":"{}","lfs":{}}})", f.repo, f.file, base64_encode(f.data),
                        f.lfs ? "true" : "false");
  }
  // `extra` is placed just before the closing brace, so it has to begin with a comma, as the
  // "breaks" entry does further down. Doubled braces are literal braces to fmt.
  return fmt::format(R"({{"token":null,"files":[{}]{}}})", list, extra);
}

// Each log line of the fake hub is parsed as JSON, and only requests to the server called "hub"
// are kept. The result keeps the order of the log and repeats a path that was asked for twice.
std::vector<std::string> paths_requested(const testing::FakeHub& hub) {
  std::vector<std::string> out;
  for (const auto& line : hub.requests()) {
    auto v = *json::parse(line);
    if (v.find("server")->as_string() == "hub") out.push_back(v.find("path")->as_string());
  }
  return out;
}

// The schemas are dereferenced without a check, so they must be valid JSON for a schema. Tests
// that look at `available` create their files before calling this, because a later change to the
// folder calls for a new registry.
ModelRegistry registry_with(const fs::path& models, std::vector<std::string> schemas) {
  ModelRegistry r = ModelRegistry::load(models);
  for (const auto& s : schemas) r.register_schema(*ModelSchema::deserialize(s));
  return r;
}

// Family "f" with the "generate" capability matches none of the special loaders, so such a model
// follows the text models' rule. `extra` lands inside the source object and must start with a
// comma.
std::string mlx_schema(std::string_view id, std::string_view name, std::string_view repo, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","name":"{}","provider":"p","family":"f","capabilities":["generate"],)"
                     R"("context_length":1,"source":{{"type":"mlx","hf_repo":"{}"{}}}}})",
                     id, name, repo, extra);
}

// Runs the coroutine to its end on the calling thread's behalf, so the registry reference stays
// valid throughout.
InferenceResult<fs::path> run(const ModelRegistry& r, std::string given) {
  return async::block_on(ensure_local(r, std::move(given)));
}

TEST(EnsureLocal, GgufFilesAreLinkedIntoTheManagedFolder) {
  Home h;
  // The weights and the tokenizer come from two different repositories, which the GGUF step has to
  // keep apart.
  testing::FakeHub hub(hub_config({{"Qwen/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q8_0.gguf", std::string(5000, 'g'), true},
                                   {"Qwen/Qwen3-0.6B", "tokenizer.json", "{\"tok\":1}"}}));
  ScopedEnv ep("HF_ENDPOINT", hub.url().c_str());
  auto r = ModelRegistry::load(h.models);
  log::CaptureSink sink;
  // The store's notes are written at info level; a higher threshold would leave the sink without
  // them.
  log::set_min_level(log::Level::info);
  // The model is given by its id here, while the folder is named after the schema's name.
  auto d = run(r, "qwen/qwen3-0.6b:q8_0");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, h.models / "Qwen3-0.6B");
  // The managed folder holds a link to the hub's copy, and the link carries the fixed name
  // whatever the repository calls the file.
  EXPECT_TRUE(fs::is_symlink(*d / "model.gguf"));
  EXPECT_EQ(*file::read_all(*d / "model.gguf"), std::string(5000, 'g'));
  EXPECT_EQ(*file::read_all(*d / "tokenizer.json"), "{\"tok\":1}");
  // Only the registry's target is compared, so log lines from other parts cannot disturb the
  // expected order of weights first, tokenizer second.
  std::vector<std::string> messages;
  for (const auto& rec : sink.records())
    if (rec.target == "vek_inference::registry") messages.push_back(rec.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"downloading model weights", "downloading tokenizer"}));

  // Present now: the same folder, nothing asked of the hub.
  size_t before = hub.requests().size();
  ASSERT_EQ(*run(r, "qwen/qwen3-0.6b:q8_0"), h.models / "Qwen3-0.6B");
  EXPECT_EQ(hub.requests().size(), before);

  // Missing tokenizer only: only it is fetched (from the cache, without a request).
  fs::remove(*d / "tokenizer.json");
  // Removing the link leaves the cached copy in place, which is why the request count does not
  // change.
  ASSERT_TRUE(run(r, "qwen/qwen3-0.6b:q8_0"));
  EXPECT_EQ(hub.requests().size(), before);
  EXPECT_TRUE(fs::exists(*d / "tokenizer.json"));
}

TEST(EnsureLocal, RefusesWhatIsNotLocalOrUnknown) {
  Home h;
  auto r = ModelRegistry::load(h.models);
  // A folder that carries the model's name must not turn a remote model into a local one: the kind
  // of source is decided before any folder is looked at.
  fs::create_directories(h.models / "gpt-5.4");
  struct Case {
    const char* given;
    const char* text;
  } cases[] = {
      {"openai/gpt-5.4:latest", "inference failed: model openai/gpt-5.4:latest is not local"},
      {"gpt-5.4", "inference failed: model gpt-5.4 is not local"},
      {"vllm-mlx/gemma-4-e2b-it", "inference failed: model vllm-mlx/gemma-4-e2b-it is not local"},
      {"elevenlabs/scribe-v1:latest", "inference failed: model elevenlabs/scribe-v1:latest is not local"},
      {"no-such-model", "model not found: no-such-model"},
  };
  // The error repeats the text as given, whether that was an id or a name.
  for (const auto& c : cases) {
    auto d = run(r, c.given);
    ASSERT_FALSE(d) << c.given;
    EXPECT_EQ(d.error().text(), c.text);
  }
  // A schema name that would leave the models folder is never used as a path.
  auto bad = registry_with(h.models, {mlx_schema("evil", "../../outside", "a/b")});
  // The models folder lies two levels below the temporary directory, so "../../outside" would end
  // up as "outside" directly in it; the last check looks there.
  auto d = run(bad, "evil");
  ASSERT_FALSE(d);
  EXPECT_FALSE(fs::exists(h.dir.path() / "outside"));
}

TEST(EnsureLocal, MlxShardsAreFetchedOnceAndNamesStayInside) {
  Home h;
  // Tensors a and c share a shard, and the value 7 is no file name. Two distinct shards remain to
  // be fetched.
  const std::string index =
      R"({"metadata":{},"weight_map":{"a":"model-1.safetensors","b":"model-2.safetensors","c":"model-1.safetensors","d":7}})";
  // None of the three repositories offers model.safetensors, so each one goes on to the sharded
  // form.
  testing::FakeHub hub(hub_config({{"me/sharded", "config.json", "{}"},
                                   {"me/sharded", "tokenizer.json", "{}"},
                                   {"me/sharded", "model.safetensors.index.json", index},
                                   {"me/sharded", "model-1.safetensors", std::string(3000, '1'), true},
                                   {"me/sharded", "model-2.safetensors", std::string(3000, '2'), true},
                                   {"me/evil", "config.json", "{}"},
                                   {"me/evil", "tokenizer.json", "{}"},
                                   {"me/evil", "model.safetensors.index.json",
                                    R"({"weight_map":{"a":"ok.safetensors","b":"../../../../escape.safetensors"}})"},
                                   {"me/evil", "ok.safetensors", "w"},
                                   {"me/noweights", "config.json", "{}"},
                                   {"me/noweights", "tokenizer.json", "{}"},
                                   {"me/noweights", "model.safetensors.index.json", R"({"weight_map":[]})"}}));
  ScopedEnv ep("HF_ENDPOINT", hub.url().c_str());
  auto r = registry_with(h.models, {mlx_schema("s", "Sharded", "me/sharded"), mlx_schema("e", "Evil", "me/evil"),
                                    mlx_schema("n", "NoWeights", "me/noweights")});
  auto d = run(r, "s");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*file::read_all(*d / "model-2.safetensors"), std::string(3000, '2'));
  auto asked = paths_requested(hub);
  // Two tensors name this shard, yet it is requested once.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/me/sharded/resolve/main/model-1.safetensors"), 1);
  // The missing tokenizer_config.json and model.safetensors were asked for and not reported.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/me/sharded/resolve/main/tokenizer_config.json"), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/me/sharded/resolve/main/model.safetensors"), 1);
  EXPECT_TRUE(mlx_folder_complete(*d, std::nullopt));

  // The name that leads outside makes the whole step fail, although the other shard could have
  // been fetched.
  auto e = run(r, "e");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "model download failed: ../../../../escape.safetensors: file name leaves the model folder");
  EXPECT_FALSE(fs::exists(h.models / "Evil" / "ok.safetensors"));  // checked before any shard
  // Looks in the models folder and in each folder above it short of the root, so an escape by any
  // number of levels within that range would be noticed.
  for (auto p = h.models; p != p.root_path(); p = p.parent_path()) EXPECT_FALSE(fs::exists(p / "escape.safetensors"));

  // The weight map is an array and not an object, so no shards are named and the call succeeds
  // with the configuration and tokenizer alone.
  auto n = run(r, "n");
  ASSERT_TRUE(n) << n.error().text();
}

TEST(EnsureLocal, AFolderCountsAsPresentOnlyWhenWhole) {
  Home h;
  // The 100,000 bytes of weights are set to break off; the other two files arrive normally. The
  // first run therefore leaves a folder that is partly filled.
  testing::FakeHub hub(hub_config({{"me/m", "config.json", "{}"},
                                   {"me/m", "tokenizer.json", "{}"},
                                   {"me/m", "model.safetensors", std::string(100'000, 'w'), true}},
                                  R"(,"breaks":[{"repo":"me/m","file":"model.safetensors","counts":[10000,10000,10000]}])"));
  ScopedEnv ep("HF_ENDPOINT", hub.url().c_str());
  auto r = registry_with(h.models, {mlx_schema("m", "M", "me/m")});
  // The single file fails, the index does not exist in this repository, and the call fails with
  // the index's error.
  auto first = run(r, "m");
  ASSERT_FALSE(first);
  // The broken single file is put aside for the sharded form, whose failure is the one reported.
  EXPECT_TRUE(first.error().text().starts_with("model download failed: model.safetensors.index.json: 404 Not Found"))
      << first.error().text();
  const fs::path d = h.models / "M";
  // What arrived before the failure stays, so the folder exists and has a config.json;
  // completeness cannot be judged from that file.
  EXPECT_TRUE(fs::exists(d / "config.json"));
  EXPECT_FALSE(mlx_folder_complete(d, std::nullopt));
  // The hub cache's snapshot has config.json but no weights: not offered as ready.
  EXPECT_FALSE(hf_snapshot_dir("me/m"));
  // Not reported as present: a schema registered now is not available.
  ModelRegistry fresh(h.models);
  fresh.register_schema(*ModelSchema::deserialize(mlx_schema("m", "M", "me/m")));
  EXPECT_FALSE(fresh.get("m")->available);

  // The same call repairs the folder: the breaks were used up by the first run, so the weights now
  // arrive in full.
  auto second = run(r, "m");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, d);
  EXPECT_EQ(*file::read_all(d / "model.safetensors"), std::string(100'000, 'w'));
  EXPECT_TRUE(mlx_folder_complete(d, std::nullopt));
}

TEST(EnsureLocal, SpeechFoldersAreWholeWhenTheKokoroLoaderHasItsFiles) {
  Home h;
  // A registered text-to-speech schema without the "speech" tag, so its folder decides.
  const std::string tts = R"({"id":"t","name":"Tts","provider":"p","family":"kokoro","capabilities":["text_to_speech"],)"
                          R"("context_length":0,"source":{"type":"mlx","hf_repo":"me/tts"}})";
  const fs::path d = h.models / "Tts";
  struct Case {
    // The files placed in an otherwise empty folder. Files whose names end in "index.json" get an
    // index with two shards, others a single letter.
    std::vector<std::string> files;
    bool whole;
  } cases[] = {
      {{}, false},
      {{"config.json", "tokenizer.json", "voices/af_heart.npy"}, false},
      {{"kokoro-v1_0.safetensors"}, true},
      {{"model.safetensors"}, true},
      {{"voices/af_heart.npy", "weights/part.safetensors"}, true},
      {{"model.safetensors.index.json", "a.safetensors"}, false},  // the index names b too
      {{"model.safetensors.index.json", "a.safetensors", "b.safetensors"}, true},
      {{"model.safetensors.index.json", "kokoro-v1_0.safetensors"}, true},  // the index is not read then
  };
  for (const auto& c : cases) {
    // The cases share one folder because the schema's name fixes its path, so leftovers have to go
    // before the next case.
    fs::remove_all(d);
    fs::create_directories(d);
    for (const auto& f : c.files) {
      touch(d / f, f.ends_with("index.json") ? R"({"weight_map":{"x":"a.safetensors","y":"b.safetensors"}})" : "x");
    }
    // The cases have no names; the last file listed identifies a failing one.
    SCOPED_TRACE(c.files.empty() ? std::string("empty") : c.files.back());
    auto schema = *ModelSchema::deserialize(tts);
    // The rule is checked twice, directly and through the availability a new registry reports, so
    // that the two cannot drift apart.
    EXPECT_EQ(mlx_family_folder_complete(schema, d, std::nullopt), c.whole);
    ModelRegistry fresh(h.models);
    fresh.register_schema(schema);
    EXPECT_EQ(fresh.get("t")->available, c.whole);
  }
  // A whole folder is used as it is: nothing is asked of the hub.
  fs::remove_all(d);
  touch(d / "kokoro-v1_0.safetensors");
  // This hub offers no files, so a needless download would fail the call as well as show up in the
  // requests.
  testing::FakeHub hub(hub_config({}));
  ScopedEnv ep("HF_ENDPOINT", hub.url().c_str());
  auto got = run(registry_with(h.models, {tts}), "t");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, d);
  EXPECT_TRUE(paths_requested(hub).empty());
  // The download fetches what the loader reads: its own weights file, else the common form;
  // no config or tokenizer is asked for.
  testing::FakeHub repos(hub_config({{"me/tts", "kokoro-v1_0.safetensors", std::string(2000, 'k'), true},
                                     {"me/plain-tts", "model.safetensors", std::string(2000, 'm'), true}}));
  ScopedEnv ep2("HF_ENDPOINT", repos.url().c_str());
  // With the folder gone, the next call has to download.
  fs::remove_all(d);
  const std::string plain = R"({"id":"p","name":"PlainTts","provider":"p","family":"kokoro","capabilities":["text_to_speech"],)"
                            R"("context_length":0,"source":{"type":"mlx","hf_repo":"me/plain-tts"}})";
  auto reg = registry_with(h.models, {tts, plain});
  auto fetched = run(reg, "t");
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(*file::read_all(d / "kokoro-v1_0.safetensors"), std::string(2000, 'k'));
  // The complete list is compared: neither a configuration, nor a tokenizer, nor another form of
  // the weights may be asked for once the first choice succeeds.
  EXPECT_EQ(paths_requested(repos), (std::vector<std::string>{"/me/tts/resolve/main/kokoro-v1_0.safetensors"}));
  // This repository lacks the loader's own file. That failure is passed over and model.safetensors
  // is fetched instead.
  auto other = run(reg, "p");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(*file::read_all(h.models / "PlainTts" / "model.safetensors"), std::string(2000, 'm'));
  EXPECT_FALSE(fs::exists(h.models / "PlainTts" / "config.json"));
  const size_t asked = paths_requested(repos).size();
  ASSERT_TRUE(run(reg, "t"));
  ASSERT_TRUE(run(reg, "p"));
  EXPECT_EQ(paths_requested(repos).size(), asked);  // both whole now: nothing asked again
  // The text models keep their rule.
  auto text = *ModelSchema::deserialize(mlx_schema("m", "Tts", "me/tts"));
  EXPECT_FALSE(mlx_family_folder_complete(text, d, std::nullopt));
}

TEST(ModelDir, ParakeetFoldersAreWholeWhenTheirLoaderFindsEverything) {
  Home h;
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool whole;
  } cases[] = {
      {"vocab and single file", {"tokenizer.vocab", "model.safetensors"}, true},
      {"json vocabulary, weights below", {"tokenizer.json", "sub/weights.safetensors"}, true},
      {"no vocabulary", {"config.json", "model.safetensors"}, false},
      {"no weights", {"config.json", "tokenizer.json", "tokenizer.vocab"}, false},
      {"index with its shards", {"tokenizer.vocab", "model.safetensors.index.json", "a.safetensors"}, true},
      {"index missing a shard", {"tokenizer.vocab", "model.safetensors.index.json", "b.safetensors"}, false},
  };
  for (const Case& c : cases) {
    // The case's name doubles as its folder, which keeps the cases apart.
    const fs::path d = h.models / c.name;
    // The index names a single shard, "a.safetensors"; the last case supplies only "b.safetensors"
    // and must fail.
    for (const auto& f : c.files)
      touch(d / f, f == "model.safetensors.index.json" ? R"({"weight_map":{"x":"a.safetensors"}})" : "x");
    EXPECT_EQ(parakeet_folder_complete(d, std::nullopt), c.whole) << c.name;
  }
  touch(h.models / "named" / "tokenizer.vocab");
  touch(h.models / "named" / "q.safetensors");
  // A named file is accepted without model.safetensors or an index.
  EXPECT_TRUE(parakeet_folder_complete(h.models / "named", std::string("q.safetensors")));
  // The path leads back to the very file accepted above. It is refused for its form, not because
  // something is missing.
  EXPECT_FALSE(parakeet_folder_complete(h.models / "named", std::string("../named/q.safetensors")));
}

TEST(EnsureLocal, ParakeetFoldersAreFetchedOnceWithTheFilesTheirLoaderReads) {
  Home h;
  const std::string weights(4000, 'p');
  // The two repositories differ only in the vocabulary they offer, so each takes another path
  // through fetch_parakeet_vocabulary.
  testing::FakeHub hub(hub_config({{"me/pk", "tokenizer.vocab", "<unk>\n"},
                                   {"me/pk", "model.safetensors", weights, true},
                                   {"me/pkjson", "tokenizer.json", R"({"model":{"vocab":["a"]}})"},
                                   {"me/pkjson", "model.safetensors", weights, true}}));
  ScopedEnv ep("HF_ENDPOINT", hub.url().c_str());
  // Like mlx_schema, but the family "parakeet" is what selects the loader's rule; the capability
  // plays no part in it.
  auto parakeet = [](std::string_view id, std::string_view name, std::string_view repo) {
    return fmt::format(R"({{"id":"{}","name":"{}","provider":"p","family":"parakeet","capabilities":["speech_to_text"],)"
                       R"("context_length":0,"source":{{"type":"mlx","hf_repo":"{}"}}}})",
                       id, name, repo);
  };
  auto r = registry_with(h.models, {parakeet("pk", "PK", "me/pk"), parakeet("pj", "PJ", "me/pkjson")});
  // The folder does not exist yet, so the model is registered but not available.
  EXPECT_FALSE(r.get("pk")->available);
  auto d = run(r, "pk");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*file::read_all(*d / "tokenizer.vocab"), "<unk>\n");
  EXPECT_EQ(*file::read_all(*d / "model.safetensors"), weights);
  auto asked = paths_requested(hub);
  // Parakeet models skip the configuration entirely; a request for it would mean the text branch
  // was taken.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/me/pk/resolve/main/config.json"), 0);
  // Whole now: no further request, and available to a registry made now.
  const size_t before = hub.requests().size();
  ASSERT_EQ(*run(r, "pk"), *d);
  EXPECT_EQ(hub.requests().size(), before);
  ModelRegistry fresh(h.models);
  fresh.register_schema(*ModelSchema::deserialize(parakeet("pk", "PK", "me/pk")));
  EXPECT_TRUE(fresh.get("pk")->available);
  // The text models' rule would have called it broken.
  EXPECT_FALSE(mlx_folder_complete(*d, std::nullopt));

  // A repository with tokenizer.json only: that is fetched instead.
  auto j = run(r, "pj");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_TRUE(fs::exists(*j / "tokenizer.json"));
  EXPECT_FALSE(fs::exists(*j / "tokenizer.vocab"));
  EXPECT_TRUE(parakeet_folder_complete(*j, std::nullopt));
}

TEST(EnsureLocal, CachedSnapshotAndTheFluxRepair) {
  Home h;
  // Only the base repository's tokenizer is offered, so the call can succeed only if the cached
  // snapshot supplies the rest.
  testing::FakeHub hub(hub_config({{"Freepik/flux.1-lite-8B", "tokenizer_2/tokenizer.json", "{\"t2\":1}"}}));
  ScopedEnv ep("HF_ENDPOINT", hub.url().c_str());
  const fs::path snap = h.hub / "models--mlx-community--Flux-1.lite-8B-MLX-Q4" / "snapshots" / "rev";
  // This file alone makes the snapshot usable: with model_index.json present, missing weights are
  // not held against it.
  touch(snap / "model_index.json");
  touch(h.hub / "models--mlx-community--Flux-1.lite-8B-MLX-Q4" / "refs" / "main", "rev");
  auto r = ModelRegistry::load(h.models);
  auto d = run(r, "Flux-1.lite-8B-MLX-Q4");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, snap);
  // The repair writes into the snapshot itself, since that is the folder returned to the caller.
  EXPECT_EQ(*file::read_all(snap / "tokenizer_2" / "tokenizer.json"), "{\"t2\":1}");
  EXPECT_FALSE(fs::exists(h.models / "Flux-1.lite-8B-MLX-Q4"));  // nothing made under the models folder
  size_t before = hub.requests().size();
  // The same model, this time by id. The tokenizer is in place now, so the repair returns before
  // it contacts the hub.
  ASSERT_TRUE(run(r, "mlx/flux-1-lite-8b:q4"));
  EXPECT_EQ(hub.requests().size(), before);
}

TEST(ModelDir, FluxFoldersAreWholeWhenTheirLoaderFindsEverything) {
  Home h;
  // The weights lie in sub-folders without an index at the top, so they are found by the search
  // below the folder.
  const std::vector<std::string> weights = {"text_encoder/model.safetensors", "transformer/model.safetensors"};
  struct Case {
    const char* name;
    // A final "-" means that no weights are added. It has to be the last entry, because only the
    // last one is examined for it.
    std::vector<std::string> files;
    bool whole;
  } cases[] = {
      {"clip tokenizer file", {"tokenizer/tokenizer.json", "tokenizer_2/tokenizer.json"}, true},
      {"clip sources", {"tokenizer/vocab.json", "tokenizer/merges.txt", "tokenizer_2/tokenizer.json"}, true},
      {"vocabulary without merges", {"tokenizer/vocab.json", "tokenizer_2/tokenizer.json"}, false},
      {"no t5 tokenizer", {"tokenizer/tokenizer.json", "tokenizer_2/spiece.model"}, false},
      {"no weights", {"tokenizer/tokenizer.json", "tokenizer_2/tokenizer.json", "-"}, false},
  };
  for (const Case& c : cases) {
    const fs::path d = h.models / c.name;
    fs::create_directories(d);
    for (const auto& f : c.files)
      if (f != "-") touch(d / f);
    if (c.files.back() != "-")
      for (const auto& w : weights) touch(d / w);
    EXPECT_EQ(flux_folder_complete(d, std::nullopt), c.whole) << c.name;
  }
  // The registry's availability and the store follow the same rule: a whole folder without
  // config.json is used as it is, with nothing asked of the hub.
  const fs::path d = h.models / "Flux-1.lite-8B-MLX-Q4";
  touch(d / "tokenizer" / "tokenizer.json");
  touch(d / "tokenizer_2" / "tokenizer.json");
  for (const auto& w : weights) touch(d / w);
  const std::string flux = R"({"id":"fl","name":"Flux-1.lite-8B-MLX-Q4","provider":"p","family":"flux",)"
                           R"("capabilities":["image_generation"],"context_length":0,)"
                           R"("source":{"type":"mlx","hf_repo":"mlx-community/Flux-1.lite-8B-MLX-Q4"}})";
  // The family selects the Flux rule. The folder has no config.json, so the text models' rule
  // gives the opposite answer for the same files.
  auto schema = *ModelSchema::deserialize(flux);
  EXPECT_TRUE(mlx_family_folder_complete(schema, d, std::nullopt));
  EXPECT_FALSE(mlx_folder_complete(d, std::nullopt));  // the text models' rule would refetch it
  auto r = registry_with(h.models, {flux});
  EXPECT_TRUE(r.get("fl")->available);
  testing::FakeHub hub(hub_config({}));
  ScopedEnv ep("HF_ENDPOINT", hub.url().c_str());
  auto got = run(r, "fl");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, d);
  EXPECT_TRUE(paths_requested(hub).empty());
  // With the second tokenizer gone the folder no longer counts as whole, and a new registry must
  // report that.
  fs::remove(d / "tokenizer_2" / "tokenizer.json");
  EXPECT_FALSE(registry_with(h.models, {flux}).get("fl")->available);
}

TEST(ModelDir, LtxFoldersAreWholeWithTheFilesTheirLoaderReads) {
  Home h;
  // These names repeat the required list in the store, without the optional encoder; a change to
  // one list needs the same change in the other.
  const std::vector<std::string> required = {"transformer-distilled.safetensors", "connector.safetensors",
                                             "vae_decoder.safetensors", "audio_vae.safetensors",
                                             "vocoder.safetensors"};
  const std::string ltx = R"({"id":"lt","name":"ltx-2.3-mlx-q4","provider":"p","family":"ltx-2.3",)"
                          R"("capabilities":["video_generation"],"context_length":0,)"
                          R"("source":{"type":"mlx","hf_repo":"me/ltx"}})";
  auto schema = *ModelSchema::deserialize(ltx);
  const fs::path d = h.models / "ltx-2.3-mlx-q4";
  for (const auto& f : required) touch(d / f);
  // No config.json, tokenizer or model.safetensors, and no encoder: still whole.
  EXPECT_TRUE(mlx_family_folder_complete(schema, d, std::nullopt));
  EXPECT_TRUE(registry_with(h.models, {ltx}).get("lt")->available);
  {
    // The hub is empty and lives only in this block, so a later hub can take over the endpoint
    // variable.
    testing::FakeHub hub(hub_config({}));
    ScopedEnv ep("HF_ENDPOINT", hub.url().c_str());
    auto got = run(registry_with(h.models, {ltx}), "lt");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, d);
    EXPECT_TRUE(paths_requested(hub).empty());
  }
  // Each required file is moved aside in turn and put back afterwards, so exactly one is missing
  // at a time and the failure message names it.
  for (const auto& f : required) {
    fs::rename(d / f, d / "aside");
    EXPECT_FALSE(ltx_folder_complete(d)) << f;
    EXPECT_FALSE(registry_with(h.models, {ltx}).get("lt")->available) << f;
    fs::rename(d / "aside", d / f);
  }

  // A half-filled snapshot is passed over, and the missing files come from the hub.
  fs::remove(d / "connector.safetensors");
  const fs::path snap = h.hub / "models--me--ltx" / "snapshots" / "rev";
  // One weights file and no config.json: enough for the general rule, not for the LTX rule, which
  // wants all five.
  touch(snap / "transformer-distilled.safetensors");
  EXPECT_FALSE(family_snapshot_dir(schema, "me/ltx"));
  EXPECT_EQ(hf_snapshot_dir("me/ltx"), snap);  // which the general rule would take
  EXPECT_FALSE(registry_with(h.models, {ltx}).get("lt")->available);
  // The other four required files are on disk. Offering only these two means that a needless
  // request for one of them would fail the call.
  testing::FakeHub hub(hub_config({{"me/ltx", "connector.safetensors", "c"}, {"me/ltx", "vae_encoder.safetensors", "e"}}));
  ScopedEnv ep("HF_ENDPOINT", hub.url().c_str());
  auto got = run(registry_with(h.models, {ltx}), "lt");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, d);
  std::vector<std::string> asked;
  // Keeps only file requests and reduces each path to its last component, the bare file name.
  for (const auto& p : paths_requested(hub))
    if (p.find("/resolve/") != std::string::npos) asked.push_back(p.substr(p.rfind('/') + 1));
  // std::unique merges neighbours only. That is enough here because the files are fetched one
  // after another, so the requests for one file are adjacent.
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());  // the metadata, then the body
  EXPECT_EQ(asked, (std::vector<std::string>{"connector.safetensors", "vae_encoder.safetensors"}));
  // The encoder is asked for along with the missing required file and is kept when the repository
  // has it.
  EXPECT_TRUE(fs::exists(d / "vae_encoder.safetensors"));
  EXPECT_TRUE(registry_with(h.models, {ltx}).get("lt")->available);
}

TEST(EnsureLocal, WeightsInASubFolderAreUsedWithoutADownload) {
  Home h;
  touch(h.models / "M" / "config.json", "{}");
  touch(h.models / "M" / "tokenizer.json", "{}");
  // Neither the sub-folder nor the mixed letter case keeps these weights from being found, and no
  // index or named file points to them.
  touch(h.models / "M" / "sub" / "weights.SafeTensors");
  testing::FakeHub hub(hub_config({}));
  ScopedEnv ep("HF_ENDPOINT", hub.url().c_str());
  auto r = registry_with(h.models, {mlx_schema("m", "M", "me/m")});
  EXPECT_TRUE(r.get("m")->available);
  auto d = run(r, "m");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, h.models / "M");
  // Checks the full request log, without the filter for one server, so no contact of any sort is
  // allowed.
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace vek::inference
