// An executor with an inference engine attached runs a proposal whose actions call the engine's
// speech tools, served by a fake ElevenLabs on 127.0.0.1; the tool errors reach the results.
#include "vek-engine/detail/inference_engine_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/fakes/provider_fake.hpp"
#include "tests/fakes/scoped_env.hpp"
#include "tests/fakes/speech_fixtures.hpp"
#include "vek-engine/executor.hpp"
#include "vek-engine/registry.hpp"
#include "vek-engine/testing/executor.hpp"

namespace vek::engine {
namespace {

using records::ModelCapability;
using vek::testing::ScopedEnv;

// One proposal calls three tools through the executor. The fake provider answers the two speech
// calls, and `classify` fails on its own parameters, so the test also shows that a tool error
// becomes a failed result and leaves the other two alone.
TEST(EngineInferenceTools, ProposalCallsTheSpeechTools) {
  // The last segment of the speech path is the voice. The proposal names no voice, so this route
  // answers only if the engine picks the one later reported as `voice_used`.
  vek::testing::FakeProvider fake(R"({"routes":{"/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb":[{"body":"RIFF-audio"}],)"
                             R"("/v1/speech-to-text":[{"body":"{\"text\":\"hello\"}"}]}})");
  vek::testing::EngineHome home;
  home.add_user_model(vek::testing::elevenlabs_schema("t/tts", "tts_model", ModelCapability::text_to_speech, fake.base(),
                                                 "VEK_TEST_KEY"));
  home.add_user_model(vek::testing::elevenlabs_schema("t/stt", "stt_model", ModelCapability::speech_to_text, fake.base(),
                                                 "VEK_TEST_KEY"));
  // Both schemas name this variable, so it is set before the proposal runs.
  ScopedEnv key("VEK_TEST_KEY", "k");
  std::string clip = (home.path() / "clip.wav").string();
  std::ofstream(clip) << vek::testing::tone_wav();
  // The test does not make the folder `out` itself.
  std::string spoken = (home.path() / "out" / "hi.wav").string();

  Runtime rt;
  // These are bare entries and no tool callback is set, so the answers have to come from the
  // engine attached on the next line.
  for (const char* name : {"synthesize", "transcribe", "classify"}) testing::run(register_tool(rt, name));
  rt.inference = std::make_shared<EngineInferenceTools>(home.engine());
  // The paths are spliced into the JSON text unescaped, so they must hold no quotes or
  // backslashes.
  auto p = testing::proposal_of(R"({"id":"p1","actions":[)"
                                R"({"id":"say","type":"tool_call","tool":"synthesize","parameters":{"text":"hi","model":"t/tts","output_path":")" +
                                spoken + R"("}},)"
                                R"({"id":"hear","type":"tool_call","tool":"transcribe","parameters":{"audio_path":")" + clip +
                                R"(","model":"t/stt"}},)"
                                R"({"id":"bad","type":"tool_call","tool":"classify","parameters":{"text":"x"}}]})");
  auto run = testing::run(execute_proposal(rt, p));
  ASSERT_EQ(run.result.results.size(), 3u);
  // The map points into `run.result.results`, so `run` has to stay alive and unchanged while it is
  // used.
  std::map<std::string, const ir::ActionResult*> by_id;
  for (const auto& r : run.result.results) by_id[r.action_id] = &r;
  // This has to be an assertion that stops the test, because the output is dereferenced next; on
  // failure the action's error is printed.
  ASSERT_EQ(by_id["say"]->status, ir::ActionStatus::succeeded) << by_id["say"]->error.value_or("");
  EXPECT_EQ(json::to_text(*by_id["say"]->output),
            R"({"audio_path":")" + spoken + R"(","media_type":"audio/wav","model_used":"tts_model","voice_used":"JBFqnCBsd6RMkjVDRZzb"})");
  EXPECT_EQ(file::read_all(spoken).value_or(""), "RIFF-audio");
  ASSERT_EQ(by_id["hear"]->status, ir::ActionStatus::succeeded) << by_id["hear"]->error.value_or("");
  EXPECT_EQ(json::to_text(*by_id["hear"]->output), R"({"model_used":"stt_model","text":"hello"})");
  EXPECT_EQ(by_id["bad"]->status, ir::ActionStatus::failed);
  EXPECT_EQ(by_id["bad"]->error, "inference failed: bad params: missing field `labels`");
}

}  // namespace
}  // namespace vek::engine
