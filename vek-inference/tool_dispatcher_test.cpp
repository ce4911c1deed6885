// The inference tool dispatcher: exact names, parameter errors, the answers of every tool, and
// the image and video requests behind it (backend choice, program arguments, validation first).
#include "vek-inference/tool_dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "records/json/json.hpp"
#include "records/model_json.hpp"
#include "tests/fakes/fake_program.hpp"
#include "tests/fakes/provider_fake.hpp"
#include "tests/fakes/scoped_env.hpp"
#include "tests/fakes/speech_fixtures.hpp"
#include "vek-base/async/runtime.hpp"
#include "vek-inference/detail/generation_tools.hpp"

namespace vek::inference {
namespace {

namespace fs = std::filesystem;
using records::ModelCapability;
using testing::ScopedEnv;

// Gives each test its own home, program folder and working directory, and runs requests through
// the real dispatcher. External programs and providers are replaced by fakes that the tests set up
// themselves.
class Dispatcher : public ::testing::Test {
 protected:
  // Relative outputs such as "output.png" land in `work_` because of this switch. The old
  // directory has to be saved before it.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(work_.path());
  }
  // Runs before the members are destroyed, so the process has left `work_` by the time that
  // directory object goes away.
  void TearDown() override { fs::current_path(old_cwd_); }
  // Asks `home_` for an engine on every call, so models and variables set up between two calls can
  // take effect. `params` must be valid JSON, since the parse result is dereferenced unchecked.
  // Blocking until the coroutine ends keeps the engine, `name` and `p` alive for as long as it
  // refers to them.
  InferenceResult<json::Value> call(std::string_view name, std::string_view params) {
    auto engine = home_.engine();
    json::Value p = *json::parse(params);
    json::Value before = p;
    auto r = async::block_on(run_tool(*engine, name, p));
    EXPECT_EQ(p, before);  // the caller's value is only read
    return r;
  }
  // Folds success and failure into one string, so a single comparison covers both. The "error: "
  // prefix is added here and is not part of the engine's message.
  std::string text(std::string_view name, std::string_view params) {
    auto r = call(name, params);
    return r ? records::to_model_text(*r) : "error: " + r.error().text();
  }
  ScopedEnv hub_{"HF_ENDPOINT", "http://127.0.0.1:9"};
  // A null value unsets the variable, so a backend configured in the surrounding shell cannot
  // decide which road a test takes. Tests that want a backend set it in a narrower scope.
  ScopedEnv image_{"VEK_IMAGE_BACKEND", nullptr};
  ScopedEnv video_{"VEK_VIDEO_BACKEND", nullptr};
  testing::EngineHome home_;
  testing::TempDir bin_;
  testing::TempDir work_;
  fs::path old_cwd_;
};

TEST_F(Dispatcher, NamesAreExactAndParamsMustRead) {
  // The parameters are null, which every tool refuses, so getting the unknown-tool message also
  // shows that the name is checked before the parameters are read.
  for (const char* name : {"Infer", "infer ", "infer.grounded", ""})
    EXPECT_EQ(text(name, "null"), std::string("error: inference failed: unknown inference tool: ") + name);
  // The expected prefix stops just before the struct's name, which lets one check serve all seven
  // request types.
  for (const char* name : {"infer", "embed", "classify", "transcribe", "synthesize", "generate_image", "generate_video"}) {
    auto r = call(name, "null");
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().text().starts_with("inference failed: bad params: invalid type: null, expected struct "))
        << r.error().text();
  }
  // An absent field and a field of the wrong type give different messages, and both arrive behind
  // the same "bad params" prefix.
  EXPECT_EQ(text("infer", R"({"model":"m"})"), "error: inference failed: bad params: missing field `prompt`");
  EXPECT_EQ(text("synthesize", R"({"text":5})"),
            "error: inference failed: bad params: invalid type: integer `5`, expected a string");
}

// The fake holds three replies for one route and gives them out in order: plain text, a tool call,
// then a classification. The calls below must keep that order, and a new request in between would
// shift the later replies.
TEST_F(Dispatcher, GenerationToolsThroughAFakeProvider) {
  testing::FakeProvider fake(
      R"({"routes":{"/v1/chat/completions":[)"
      R"({"body":"{\"choices\":[{\"message\":{\"content\":\"plain\"}}]}"},)"
      R"({"body":"{\"choices\":[{\"message\":{\"content\":\"\",\"tool_calls\":[{\"id\":\"c1\",\"type\":\"function\",)"
      R"(\"function\":{\"name\":\"search\",\"arguments\":\"{\\\"q\\\":\\\"x\\\"}\"}}]}}],)"
      R"(\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3,\"total_tokens\":10}}"},)"
      R"({"body":"{\"choices\":[{\"message\":{\"content\":\"Refund request\\n\"}}]}"}]}})");
  // The registry file sits beside the models folder and has to exist before the first call. The
  // temporary stream closes at the end of its statement, so the file is fully written by then.
  fs::create_directories(home_.models());
  std::ofstream(home_.models().parent_path() / "models.json")
      << R"([{"id":"m","name":"m-name","provider":"openai","family":"f","capabilities":["generate"],)"
      << R"("context_length":8192,"source":{"type":"remote_api","endpoint":")" << fake.base()
      << R"(","api_key_env":"VEK_GEN_KEY","protocol":"open_ai_compat"}}])";
  // The model entry names only the variable; the key is looked up through it, so this object must
  // live as long as the calls that reach the provider.
  ScopedEnv key("VEK_GEN_KEY", "sk-1");
  auto plain = call("infer", R"({"prompt":"hi","model":"m"})");
  ASSERT_TRUE(plain) << plain.error().text();
  // The latency differs from run to run, so only its type is checked and the member is erased
  // before the exact comparison.
  EXPECT_TRUE(plain->find("latency_ms")->is_u64());
  plain->as_object().erase("latency_ms");
  EXPECT_EQ(records::to_model_text(*plain), R"({"model_used":"m","text":"plain"})");
  // The same request now gets the second reply. The provider sends the arguments as a JSON string,
  // and the answer carries them as an object; the empty text stays in as "", and the total token
  // count is left out.
  auto tools = call("infer", R"({"prompt":"hi","model":"m"})");
  ASSERT_TRUE(tools) << tools.error().text();
  tools->as_object().erase("latency_ms");
  EXPECT_EQ(records::to_model_text(*tools),
            R"({"model_used":"m","text":"","tool_calls":[{"arguments":{"q":"x"},"id":"c1","name":"search"}],)"
            R"("usage":{"completion_tokens":3,"prompt_tokens":7}})");
  // The classify procedure scores the model's answer against the labels, best first.
  EXPECT_EQ(text("classify", R"({"text":"I want my money back","labels":["refund","refund request"],"model":"m"})"),
            R"({"classifications":[{"label":"refund request","score":0.5555555555555556},)"
            R"({"label":"refund","score":0.4444444444444445}]})");
  // The engine's own error comes back without the "inference failed" prefix. The lookup fails
  // first, so no fourth reply is needed from the fake.
  EXPECT_EQ(text("infer", R"({"prompt":"hi","model":"nope"})"), "error: model not found: nope");
  // "embed" reaches the engine's embeddings, which honour the model named.
  EXPECT_EQ(text("embed", R"({"texts":["a"],"model":"nope"})"), "error: model not found: nope");
}

// Builds the results by hand and checks the JSON conversion alone, with no engine or provider
// involved.
TEST(InferAnswer, MembersOnlyWhenPresent) {
  GenerateResult g;
  g.text = "hello";
  g.model_used = "Qwen3-0.6B";
  g.latency_ms = 12;
  EXPECT_EQ(records::to_model_text(generation_answer(g)), R"({"latency_ms":12,"model_used":"Qwen3-0.6B","text":"hello"})");
  // The second call has no id and no arguments: its "id" member is omitted, while "arguments" is
  // still written as {}.
  g.tool_calls = {{"c1", "search", json::Object{{"q", json::Value("x")}}}, {std::nullopt, "noop", {}}};
  // Of the four numbers only 7 and 3 reach the answer, as prompt and completion tokens; 10 and
  // 4096 do not appear.
  g.usage = records::InferenceUsage{7, 3, 10, 4096};
  EXPECT_EQ(records::to_model_text(generation_answer(g)),
            R"({"latency_ms":12,"model_used":"Qwen3-0.6B","text":"hello","tool_calls":[{"arguments":{"q":"x"},)"
            R"("id":"c1","name":"search"},{"arguments":{},"name":"noop"}],"usage":{"completion_tokens":3,"prompt_tokens":7}})");
}

TEST_F(Dispatcher, SpeechToolsAnswerInKeyOrderAndKeepTheirErrors) {
  testing::FakeProvider fake(
      R"({"routes":{"/v1/text-to-speech/v1":[{"body":"RIFF"}],"/v1/speech-to-text":[{"body":"{\"text\":\"hi\",\"language_code\":\"en\"}"}]}})");
  // The id "t/tts" selects the model in the request, but the answer reports its name, "tts_model".
  // The text tools differ: above, "infer" answered with the id "m" although the model's name was
  // "m-name".
  home_.add_user_model(testing::elevenlabs_schema("t/tts", "tts_model", ModelCapability::text_to_speech, fake.base(),
                                                  "VEK_TEST_KEY"));
  home_.add_user_model(testing::elevenlabs_schema("t/stt", "stt_model", ModelCapability::speech_to_text, fake.base(),
                                                  "VEK_TEST_KEY"));
  ScopedEnv key("VEK_TEST_KEY", "k");
  // The path is pasted into the JSON text without escaping, so it must contain no quotes or
  // backslashes.
  std::string out = (work_.path() / "a.wav").string();
  EXPECT_EQ(text("synthesize", R"({"text":"hi","model":"t/tts","voice":"v1","output_path":")" + out + R"("})"),
            R"({"audio_path":")" + out + R"(","media_type":"audio/wav","model_used":"tts_model","voice_used":"v1"})");
  // Takes the path that "synthesize" has just answered with as its input, so these two calls
  // belong in this order. The provider's "language_code" becomes "language".
  EXPECT_EQ(text("transcribe", R"({"audio_path":")" + out + R"(","model":"t/stt","timestamps":true})"),
            R"({"language":"en","model_used":"stt_model","text":"hi"})");
  // Hides the key set above for the rest of the test. The two objects are destroyed in reverse
  // order, so this one goes first and the outer one has the last word on the variable.
  ScopedEnv unset("VEK_TEST_KEY", nullptr);
  EXPECT_EQ(text("synthesize", R"({"text":"hi","model":"t/tts"})"),
            "error: inference failed: missing environment variable VEK_TEST_KEY");
}

TEST_F(Dispatcher, ImagesThroughTheExternalProgram) {
  testing::PathFront path(bin_.path());
  // The fake records its arguments and succeeds by default, so the test can check the exact
  // command line without generating an image.
  testing::write_fake_program(bin_.path(), "mflux-generate", testing::FakeBehaviour{});
  ScopedEnv backend("VEK_IMAGE_BACKEND", "external");
  EXPECT_EQ(text("generate_image", R"({"prompt":"a red fox"})"),
            R"({"image_path":"output.png","media_type":"image/png","model_used":"external:mlx-community/Flux-1.lite-8B-MLX-Q4"})");
  // A registry model with the capability becomes its repository; an unknown name is dropped;
  // another known name is passed as it is.
  EXPECT_TRUE(call("generate_image", R"({"prompt":"p","model":"mlx/flux-1-lite-8b:q4","format":"jpeg","seed":7})"));
  // On this road an unknown model is no error, whereas the in-process road answers the same name
  // with "model not found".
  EXPECT_TRUE(call("generate_image", R"({"prompt":"p","model":"nope"})"));
  EXPECT_EQ(text("generate_image", R"({"prompt":"p","model":"eleven_flash_v2_5"})"),
            R"({"image_path":"output.png","media_type":"image/png","model_used":"external:eleven_flash_v2_5"})");
  // Counts every run so far, in call order: the fox, the seeded request, the unknown model and the
  // speech model's name.
  auto calls = testing::fake_program_calls(bin_.path(), "mflux-generate");
  ASSERT_EQ(calls.size(), 4u);
  using Args = std::vector<std::string>;
  EXPECT_EQ(calls[0], (Args{"--base-model", "dev", "--model", "mlx-community/Flux-1.lite-8B-MLX-Q4", "--prompt",
                            "a red fox", "--output", "output.png"}));
  // The seed is passed on only when given. The requested "jpeg" changes nothing here: no format
  // argument appears and the output is still "output.png".
  EXPECT_EQ(calls[1], (Args{"--base-model", "dev", "--model", "mlx-community/Flux-1.lite-8B-MLX-Q4", "--prompt", "p",
                            "--output", "output.png", "--seed", "7"}));
  // Index 3 is the value after "--model". The unknown "nope" was dropped, so the default
  // repository stands in its place.
  EXPECT_EQ(calls[2][3], "mlx-community/Flux-1.lite-8B-MLX-Q4");
  EXPECT_EQ(testing::fake_program_probes(bin_.path(), "mflux-generate"), 0u);  // "external" does not probe

  // Replaces the program under the same name, after the runs above have been counted. Both the
  // exit status and the error output must show up in the message.
  testing::write_fake_program(bin_.path(), "mflux-generate", testing::FakeBehaviour{.exit_code = 2, .err = "boom"});
  EXPECT_EQ(text("generate_image", R"({"prompt":"p"})"),
            "error: inference failed: mflux-generate exited with status exit status: 2: stderr=boom");
}

TEST_F(Dispatcher, ImagesInProcessAndTheAutomaticChoice) {
  // The local road makes the model's files local first (the hub here is a closed port).
  EXPECT_EQ(text("generate_image", R"({"prompt":"p","model":"mlx/flux-1-lite-8b:q4"})").rfind(
                "error: model download failed: config.json: request to http://127.0.0.1:9/mlx-community/"
                "Flux-1.lite-8B-MLX-Q4/resolve/main/config.json failed",
                0),
            0u);
  // With no model named, the choice goes by capability, and the model named in the previous
  // request does not count towards it here.
  EXPECT_EQ(text("generate_image", R"({"prompt":"p"})"),
            "error: inference failed: no models registered for capability ImageGeneration");
  // A known model whose source the in-process road cannot serve. It separates "not implemented for
  // model source" from "model not found", and it shows below which road was taken.
  auto remote = testing::elevenlabs_schema("r/img", "remote_img", ModelCapability::image_generation, "http://127.0.0.1:9", "X");
  home_.add_user_model(remote);
  EXPECT_EQ(text("generate_image", R"({"prompt":"p","model":"r/img"})"),
            "error: inference failed: image generation not implemented for model source: r/img");
  EXPECT_EQ(text("generate_image", R"({"prompt":"p","model":"nope"})"), "error: model not found: nope");

  testing::PathFront::only(bin_.path());
  {
    // `bin_` is still empty, so the automatic choice finds no program and falls back to the
    // in-process road, whose error proves it. Once the fake is written, the same request succeeds.
    ScopedEnv backend("VEK_IMAGE_BACKEND", "auto-external");
    EXPECT_EQ(text("generate_image", R"({"prompt":"p","model":"r/img"})"),
              "error: inference failed: image generation not implemented for model source: r/img");
    testing::write_fake_program(bin_.path(), "mflux-generate", testing::FakeBehaviour{});
    EXPECT_TRUE(call("generate_image", R"({"prompt":"p","model":"r/img"})"));
    // One probe belongs to the second request; during the first there was no fake program to
    // record one.
    EXPECT_EQ(testing::fake_program_probes(bin_.path(), "mflux-generate"), 1u);
  }
  // Backend values are matched exactly: a different case, a leading space or an empty value leaves
  // the request on the in-process road, where this model fails even though the program is now
  // available.
  for (const char* other : {"native", "EXTERNAL", "", " external"}) {
    ScopedEnv backend("VEK_IMAGE_BACKEND", other);
    EXPECT_FALSE(call("generate_image", R"({"prompt":"p","model":"r/img"})")) << other;
  }
  // Still the single run from the "auto-external" block, so none of the values in the loop started
  // the program.
  EXPECT_EQ(testing::fake_program_calls(bin_.path(), "mflux-generate").size(), 1u);
}

TEST_F(Dispatcher, VideosAreValidatedFirst) {
  testing::PathFront path(bin_.path());
  // Available from the start, yet not to be used until the backend is set to "external" further
  // down.
  testing::write_fake_program(bin_.path(), "ltx-2-mlx", testing::FakeBehaviour{});
  // Before any model is looked up: an unknown model does not hide the validation message.
  EXPECT_EQ(text("generate_video", R"({"prompt":"p","model":"nope","retake_end_frame":3})"),
            "error: inference failed: retake_start_frame and retake_end_frame must be set together");
  // The same unknown model with valid parameters now gets as far as the lookup, which confirms
  // that the previous message came from the earlier step.
  EXPECT_EQ(text("generate_video", R"({"prompt":"p","model":"nope"})"), "error: model not found: nope");
  // The in-process road makes the LTX files local first (the hub here is a closed port).
  EXPECT_EQ(text("generate_video", R"({"prompt":"p","model":"mlx/ltx-2.3:q4"})")
                .rfind("error: model download failed: transformer-distilled.safetensors: request to "
                       "http://127.0.0.1:9/mlx-community/ltx-2.3-mlx-q4/resolve/main/transformer-distilled.safetensors "
                       "failed",
                       0),
            0u);
  {
    // Only the failure is checked, not its text. The fake program would have succeeded, so a
    // failure means the request was not handed to it.
    ScopedEnv backend("VEK_VIDEO_BACKEND", "native");
    EXPECT_FALSE(call("generate_video", R"({"prompt":"p"})"));
  }
  // A whole LTX folder (no config.json or tokenizer) is taken as it is and reaches the loader.
  const fs::path ltx = home_.models() / "ltx-2.3-mlx-q4";
  fs::create_directories(ltx);
  // The files exist but hold no weights, so the error moves from downloading to loading. The
  // transformer is the first one the loader complains about.
  for (const char* f : {"transformer-distilled", "connector", "vae_decoder", "audio_vae", "vocoder"})
    std::ofstream(ltx / (std::string(f) + ".safetensors")) << "not weights";
  EXPECT_EQ(text("generate_video", R"({"prompt":"p","model":"mlx/ltx-2.3:q4"})")
                .rfind("error: inference failed: load transformer-distilled.safetensors: ", 0),
            0u);
  // Removes the invalid files so that the requests below do not find them.
  fs::remove_all(ltx);
  // Neither the unset variable nor "native" looked for the program, even though it was there to be
  // found.
  EXPECT_EQ(testing::fake_program_probes(bin_.path(), "ltx-2-mlx"), 0u);

  ScopedEnv backend("VEK_VIDEO_BACKEND", "external");
  // No mode is given; the image path alone is enough to add "--image" to the command. The file
  // "first.png" is never created here, so its path is simply passed along.
  EXPECT_EQ(text("generate_video", R"({"prompt":"waves","image_path":"first.png","model":"mlx/ltx-2.3:q4"})"),
            R"({"media_type":"video/mp4","model_used":"external:mlx-community/ltx-2.3-mlx-q4","video_path":"output.mp4"})");
  // A video path without a mode is taken as "extend", which this backend refuses before starting
  // the program.
  EXPECT_EQ(text("generate_video", R"({"prompt":"p","video_path":"in.mp4"})"),
            "error: mode extend not implemented on backend external-ltx-2-mlx: not exposed by the upstream Python "
            "CLI's argparse surface");
  // Naming the mode does not replace its input: "i2v" without an image path is refused.
  EXPECT_EQ(text("generate_video", R"({"prompt":"p","mode":"i2v"})"), "error: inference failed: mode=i2v requires image_path");
  auto calls = testing::fake_program_calls(bin_.path(), "ltx-2-mlx");
  // Three requests were made on the external backend but only the first ran the program, so both
  // refusals came before any launch.
  ASSERT_EQ(calls.size(), 1u);
  // The registry id "mlx/ltx-2.3:q4" has become the repository name, and no option appears for
  // anything the request left out.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"generate", "--prompt", "waves", "--output", "output.mp4", "--model",
                                                "mlx-community/ltx-2.3-mlx-q4", "--image", "first.png"}));
}

}  // namespace
}  // namespace vek::inference
