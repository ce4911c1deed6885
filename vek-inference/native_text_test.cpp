// In-process generation, streaming and embeddings through an engine on constant tiny Qwen3
// checkpoints written by tests/tiny_qwen3.py (every next token is the answer token).
#include "vek-inference/detail/native_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/fakes/scoped_env.hpp"
#include "vek-base/async/runtime.hpp"
#include "vek-models/qwen3/qwen3.hpp"
#include "vek-inference/detail/native_prompt.hpp"
#include "vek-inference/detail/request_content.hpp"
#include "vek-inference/service.hpp"

namespace vek::inference {
namespace {

namespace fs = std::filesystem;
using records::ContentBlock;
using records::GenerateRequest;

// Runs in-process generation, streaming and embeddings end to end through an InferenceEngine, on
// tiny checkpoints that a Python script writes once per suite. Each row of the model table becomes
// a checkpoint folder and an entry in the models.json beside them, and each test gets a new engine
// over that folder. Tests reduce an answer, an error or a whole stream to one string, so one
// equality check covers both the text and the way it ended. The last test uses no checkpoint: it
// checks content detection and the token estimate on a registry filled by hand.
fs::path source_dir() {
  const char* s = std::getenv("VEK_SOURCE_DIR");
  return s ? fs::path(s) : fs::path(__FILE__).parent_path().parent_path();
}

// One row feeds both the checkpoint script and the catalog entry, so positions is the model's own
// limit and also the context_length the registry reports. The capabilities text is pasted into the
// entry as raw JSON, so it must be a valid array.
struct Tiny {
  const char* id;
  const char* name;
  const char* answer;
  int positions;
  const char* capabilities;
  const char* variant = "";  // "flip": other embeddings; "short": the first step fails
};

// The rows differ in what they provoke: an answer that is itself a stop token, a context that
// fills after a few tokens, a context of 0, and the two script variants.
constexpr Tiny kModels[] = {
    {"tiny/yes", "Tiny-Yes", " yes", 4096, R"(["generate","embed"])"},
    {"tiny/stop", "Tiny-Stop", "<|im_end|>", 4096, R"(["generate"])"},
    {"tiny/small", "Tiny-Small", " yes", 16, R"(["generate"])"},
    {"tiny/zero", "Tiny-Zero", " yes", 0, R"(["generate"])"},
    {"tiny/flip", "Tiny-Flip", " yes", 4096, R"(["embed"])", "flip"},
    {"tiny/short", "Tiny-Short", " yes", 4096, R"(["generate"])", "short"},
};

class NativeText : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/native-text-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string schemas = "[";
    auto write = [](const fs::path& folder, const std::string& answer, int positions, std::string variant) {
      // The single quotes keep the leading space of " yes" and the pipes of "<|im_end|>" away from
      // the shell. The variant comes last and unquoted, so an empty one adds no argument at all.
      std::string cmd = "/usr/bin/python3 '" + (source_dir() / "tests/tiny_qwen3.py").string() + "' '" +
                        folder.string() + "' '" + answer + "' " + std::to_string(positions) + " " + variant;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    };
    for (const Tiny& m : kModels) {
      write(dir_ / "models" / m.name, m.answer, m.positions, m.variant);
      // The text starts as "[", so a length above 1 means an entry is already there and needs a
      // comma before the next.
      if (schemas.size() > 1) schemas += ",";
      schemas += fmt::format(
          R"({{"id":"{}","name":"{}","provider":"tiny","family":"qwen3","capabilities":{},"context_length":{},)"
          R"("source":{{"type":"mlx","hf_repo":"tiny/{}"}}}})",
          m.id, m.name, m.capabilities, m.positions, m.name);
    }
    // This entry gets no checkpoint folder. Its family is written with a capital Q, unlike the
    // others, and the refusal test expects that spelling in the error. It is a plain literal, so
    // its braces are not doubled as in the fmt pattern above.
    schemas += R"(,{"id":"tiny/llama","name":"Tiny-Llama","provider":"tiny","family":"Qwen3","capabilities":["embed"],"context_length":4096,)"
               R"("source":{"type":"mlx","hf_repo":"tiny/llama"}}])";
    std::ofstream(dir_ / "models.json") << schemas;
    // The catalog's embedding model, served without a download.
    write(dir_ / "models" / "Qwen3-Embedding-0.6B-MLX", " yes", 4096, "");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    engine_ = std::make_shared<InferenceEngine>(InferenceSettings::for_models_dir(dir_ / "models"));
  }

  // The id must be in the catalog: the check before the dereference is non-fatal and does not
  // return.
  const records::ModelSchema& schema(std::string_view id) const {
    const auto* s = engine_->registry().get(id);
    EXPECT_NE(s, nullptr) << id;
    return *s;
  }
  static GenerateRequest request(uint64_t max_tokens, double temperature = 0.7) {
    GenerateRequest r;
    r.prompt = "Say yes.";
    r.params.max_tokens = max_tokens;
    r.params.temperature = temperature;
    return r;
  }
  // generate_native takes the schema by value, so the coroutine works on its own copy and not on
  // the registry's entry.
  InferenceResult<AttemptOutput> generate(std::string_view id, GenerateRequest r) {
    return async::block_on(generate_native(*engine_, schema(id), std::move(r)));
  }
  static std::string text_of(const InferenceResult<AttemptOutput>& out) {
    return out ? out->text : "error: " + out.error().text();
  }
  // Every item of a native stream: the text pieces joined by "|", then "done:" and its text.
  std::string stream(std::string_view id, GenerateRequest r) {
    auto rx = async::block_on(start_native_stream(*engine_, schema(id), std::move(r)));
    if (!rx) return "error: " + rx.error().text();
    // The receiver goes in as a parameter, so it lives in the coroutine frame; a capture would
    // live in the closure object instead.
    return async::block_on([](StreamReceiver rx) -> boost::asio::awaitable<std::string> {
      std::string seen;
      // An empty optional means the channel is closed and ends the loop. A stream closed without a
      // done item therefore returns only the pieces seen so far, with no "done:" at the end, which
      // is how the tests tell the two endings apart.
      while (auto item = co_await rx.recv()) {
        if (!*item) co_return seen + "error item";
        if (auto* t = std::get_if<TextDelta>(&**item)) seen += t->text + "|";
        if (auto* d = std::get_if<Done>(&**item)) seen += "done:" + d->text;
      }
      co_return seen;
    }(std::move(*rx)));
  }

  // Static because the suite-level setup and teardown, which are static, create and remove it.
  static fs::path dir_;
  // These two point the Hugging Face cache at a missing folder and the hub at a loopback port, so
  // a model missing from the test folder cannot be picked up from the user's cache or the network.
  // They are declared before engine_, so the engine is destroyed first.
  vek::testing::ScopedEnv hf_home_{"HF_HOME", "/nonexistent/hf"};
  vek::testing::ScopedEnv hub_{"HF_ENDPOINT", "http://127.0.0.1:9"};
  std::shared_ptr<InferenceEngine> engine_;
};

fs::path NativeText::dir_;

TEST_F(NativeText, AnswersAreTheAnswerTokenAtEveryTemperature) {
  for (double t : {0.0, 0.7, 1.5}) {
    EXPECT_EQ(text_of(generate("tiny/yes", request(3, t))), " yes yes yes") << t;
  }
  // A budget of 0 yields an empty answer and no error. In the next check the first token is
  // already the stop token, which ends the answer and is left out of its text.
  EXPECT_EQ(text_of(generate("tiny/yes", request(0))), "");
  EXPECT_EQ(text_of(generate("tiny/stop", request(50))), "");
}

TEST_F(NativeText, StopStringsEndTheAnswerAfterTheTokenThatCompletesThem) {
  auto r = request(10);
  // After one token the text is " yes", after two " yes yes", which holds the second stop string.
  // The answer keeps the matched text instead of cutting it off.
  r.params.stop = {"nothing", "yes yes"};
  EXPECT_EQ(text_of(generate("tiny/yes", r)), " yes yes");
  // An empty stop string is found in any text, so the first token already completes it.
  r.params.stop = {""};
  EXPECT_EQ(text_of(generate("tiny/yes", r)), " yes");
}

TEST_F(NativeText, DecodingStopsAtTheModelsContextSize) {
  // Context 16, max_tokens 100: 12 prompt tokens are kept (16 − min(4, 100)), four answer tokens
  // are fed to fill positions 12 to 15, and the fifth ends the answer.
  EXPECT_EQ(text_of(generate("tiny/small", request(100))), " yes yes yes yes yes");
  auto b = async::block_on(engine_->native_text_backend(schema("tiny/small")));
  ASSERT_TRUE(b);
  // The guard is a temporary that lasts to the end of this statement, so the count is read under
  // the lock.
  EXPECT_EQ((*(*b)->lock())->cached_positions(), 16u);
  EXPECT_EQ(stream("tiny/small", request(100)), " yes| yes| yes| yes| yes|done: yes yes yes yes yes");
  EXPECT_EQ(text_of(generate("tiny/zero", request(5))),
            "error: inference failed: model context size is 0 (max_position_embeddings in config.json): no token fits");
}

TEST_F(NativeText, ContentTheTextModelCannotReadIsRefused) {
  auto video = request(3);
  video.images = std::vector<ContentBlock>{{ContentBlock::ImageUrl{"http://x/i.png"}}};
  // The request now carries an image as well as a video, and the video error is the one expected,
  // so the video check has to win over the image check.
  video.messages = std::vector<records::Message>{
      {records::Message::UserMultimodal{{ContentBlock{ContentBlock::VideoUrl{"http://x/v.mp4", {}, {}}}}}}};
  EXPECT_EQ(text_of(generate("tiny/yes", video)), "error: " + unsupported_modes::native_vl_video.error().text());
  auto audio = request(3);
  audio.images = std::vector<ContentBlock>{{ContentBlock::AudioPath{"/a.wav", {}}}};
  EXPECT_EQ(text_of(generate("tiny/yes", audio)), "error: " + unsupported_modes::native_vl_audio.error().text());
  auto image = request(3);
  image.images = std::vector<ContentBlock>{{ContentBlock::ImageUrl{"http://x/i.png"}}};
  EXPECT_EQ(text_of(generate("tiny/yes", image)), "error: " + unsupported_modes::native_text_image.error().text());
  // A list that is present but empty counts as no images, so the request runs as plain text.
  image.images->clear();
  EXPECT_EQ(text_of(generate("tiny/yes", image)), " yes yes yes");
}

TEST_F(NativeText, OnlyQwenFamiliesRunInProcess) {
  EXPECT_EQ(text_of(generate("tiny/llama", request(3))),
            "error: inference failed: native MLX backend does not support Tiny-Llama (Qwen3) yet; use vLLM-MLX or add "
            "a family-specific MLX backend");
  // Here the id is looked up by generate_mlx itself, so the error comes from the lookup and not
  // from the family check.
  EXPECT_EQ(text_of(async::block_on(generate_mlx(*engine_, "tiny/none", request(3)))),
            "error: inference failed: generate_mlx: unknown schema id tiny/none");
}

TEST_F(NativeText, ABackendACrashPoisonedIsReloadedByTheNextRequest) {
  auto first = async::block_on(engine_->native_text_backend(schema("tiny/yes")));
  ASSERT_TRUE(first);
  try {
    // The guard is destroyed while the exception unwinds, and that is what marks the lock as
    // poisoned; releasing it normally would leave the backend usable.
    auto guard = (*first)->lock();
    throw std::runtime_error("crash under the lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE((*first)->poisoned());
  EXPECT_EQ(text_of(generate("tiny/yes", request(2))), " yes yes");
  auto now = async::block_on(engine_->native_text_backend(schema("tiny/yes")));
  ASSERT_TRUE(now);
  // While first still holds the old backend, a new one cannot take its address, so different
  // pointers prove a reload.
  EXPECT_NE(now->get(), first->get());
  EXPECT_FALSE((*now)->poisoned());
}

TEST_F(NativeText, AFailedModelStepDropsTheBackendFromTheCache) {
  // A table of 258 rows covers ids 0 to 257, so 258 is the first id outside it.
  const std::string failure =
      "inference failed: forward: [embedding] token id 258 is outside the embedding table of 258 rows";
  EXPECT_EQ(text_of(generate("tiny/short", request(3))), "error: " + failure);
  EXPECT_FALSE(engine_->text_backend_cache()->contains("tiny/short"));
  // A stream that fails after it started just ends: no done item, no error item.
  EXPECT_EQ(stream("tiny/short", request(3)), "");
  EXPECT_FALSE(engine_->text_backend_cache()->contains("tiny/short"));
  // Called directly with a throwing step: the exception must come back as an error value that
  // names the stage given as first argument.
  auto failed = map_mlx_panic("prefill", []() -> InferenceResult<std::vector<float>> {
    throw std::runtime_error("kernel fault");
  });
  EXPECT_EQ(failed.error().text(), "inference failed: MLX panicked during prefill: kernel fault");
}

TEST_F(NativeText, StreamsSendEachTokenThenDone) {
  EXPECT_EQ(stream("tiny/yes", request(3)), " yes| yes| yes|done: yes yes yes");
  EXPECT_EQ(stream("tiny/yes", request(0)), "done:");
  EXPECT_EQ(stream("tiny/stop", request(5)), "done:");
  // The token that completes the stop string is still sent as a delta before done, so the joined
  // pieces equal the text in the done item.
  auto r = request(10);
  r.params.stop = {"yes yes"};
  EXPECT_EQ(stream("tiny/yes", r), " yes| yes|done: yes yes");
}

TEST_F(NativeText, AStreamWhoseReceiverIsGoneStopsAtOnce) {
  auto backend = async::block_on(engine_->native_text_backend(schema("tiny/yes")));
  ASSERT_TRUE(backend);
  // With a live receiver, 64 slots would take many items before a send had to wait; with the
  // receiver gone the first send fails.
  auto [sender, receiver] = async::make_channel<StreamItem>(64);
  { auto gone = std::move(receiver); }
  auto r = request(1000);
  auto ended = stream_generate_native(*backend, *engine_->text_backend_cache(), "tiny/yes", r, std::move(sender));
  // A receiver that went away counts as a normal end, not as an error.
  EXPECT_TRUE(ended);
  // Only the prompt went through the model: the first token's send failed before any step.
  auto ids = (*(*backend)->lock())->encode(format_chat_prompt(r.prompt, r.context, r.params.thinking));
  ASSERT_TRUE(ids);
  EXPECT_EQ((*(*backend)->lock())->cached_positions(), ids->size());
}

TEST_F(NativeText, EmbeddingsComeFromTheNamedModel) {
  auto run = [&](std::optional<std::string> model, std::vector<std::string> texts, bool query = false) {
    records::EmbedRequest r;
    r.texts = std::move(texts);
    r.model = std::move(model);
    r.is_query = query;
    return async::block_on(engine_->embed(std::move(r)));
  };
  // Byte 'a' (0x61) and 'z' (0x7a): component 0 is +1, 1-8 spell the bits (set: -1), 9-15
  // their inverse; divided by the length 4.
  auto expected = [](uint8_t last, bool flip) {
    std::vector<float> v(16, 0.25f);
    for (int j = 1; j < 16; ++j) {
      // Worked for 'a', 0x61, with bits 0, 5 and 6 set: without flip, components 1, 6 and 7 are
      // -0.25, and in the inverted half the clear bits 1 to 4 make 10 to 13 negative. Flip swaps
      // which half is inverted. Sixteen squares of 0.25 add up to 1, so the vector has unit
      // length.
      bool bit = (last >> ((j - 1) % 8)) & 1;
      if ((j > 8) != flip) bit = !bit;
      if (bit) v[j] = -0.25f;
    }
    return v;
  };
  // "the z" must give the vector of 'z' alone, so only the last byte counts, and the vectors come
  // back in the order of the texts.
  auto plain = run(std::nullopt, {"a", "the z"});
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, (std::vector<std::vector<float>>{expected('a', false), expected('z', false)}));
  auto named = run("tiny/flip", {"a"});
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(*named, (std::vector<std::vector<float>>{expected('a', true)}));
  // The lower-case form of the display name finds the same model as its id.
  auto by_name = run("tiny-flip", {"a"});
  ASSERT_TRUE(by_name);
  EXPECT_EQ(*by_name, *named);
  // A query ends with its text as well: the same vector.
  EXPECT_EQ(*run("tiny/flip", {"a"}, true), *named);
  EXPECT_EQ(run("tiny/none", {"a"}).error().text(), "model not found: tiny/none");
  EXPECT_EQ(run("tiny/stop", {"a"}).error().text(), "inference failed: model tiny/stop does not declare the Embed capability");
  EXPECT_TRUE(run(std::nullopt, {})->empty());
}

TEST(RequestContent, TestsAndFit) {
  GenerateRequest r;
  r.prompt = "0123456789";
  // Present but empty, so the detectors must look at the blocks and not at whether the list
  // exists.
  r.images = std::vector<ContentBlock>{};
  r.messages = std::vector<records::Message>{{records::Message::User{"hi"}}};
  EXPECT_FALSE(has_audio_content(r) || has_video_content(r));
  r.messages->push_back({records::Message::UserMultimodal{{ContentBlock{ContentBlock::AudioUrl{"u", {}}}}}});
  EXPECT_TRUE(has_audio_content(r));
  EXPECT_FALSE(has_video_content(r));

  ModelRegistry registry("/nonexistent");
  records::ModelSchema s;
  s.id = "m/8";
  s.name = "Eight";
  s.context_length = 8;
  vek::testing::insert_as_is(registry, s);
  GenerateRequest q;
  q.prompt = "0123456789";  // 2 tokens
  // The window is 8 and the prompt takes 2, so 6 more tokens fit exactly and 7 do not. A model
  // that is unknown or not given reports a window of 0 and counts as fitting. With UINT64_MAX a
  // plain sum would wrap round to 1 and seem to fit, so the estimate has to guard against
  // overflow.
  struct Case {
    std::optional<std::string_view> model;
    uint64_t max_tokens;
    RequestFit fit;
  } cases[] = {{"m/8", 6, {2, 8, true}},      {"m/8", 7, {2, 8, false}}, {"eight", 6, {2, 8, true}},
               {"unknown", 99, {2, 0, true}}, {std::nullopt, 99, {2, 0, true}},
               {"m/8", UINT64_MAX, {2, 8, false}}};
  for (const auto& c : cases) {
    q.params.max_tokens = c.max_tokens;
    EXPECT_EQ(estimate_request_fit(registry, q, c.model), c.fit) << c.model.value_or("<none>") << " " << c.max_tokens;
  }
  q.context = std::string(12, 'c');
  q.tools = std::vector<json::Value>{json::Value(json::Object{})};
  q.params.max_tokens = 0;
  // The prompt gives 2, the 12 characters of context 3, and the one empty tool object 1.
  EXPECT_EQ(estimate_request_fit(registry, q, std::nullopt).estimated_tokens, 2u + 3u + 1u);
}

}  // namespace
}  // namespace vek::inference
