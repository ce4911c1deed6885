// Speech synthesis and transcription through an engine: the ElevenLabs roads against a fake
// server on 127.0.0.1 (paths, headers, bodies, answers and refusals), the in-process roads on
// the fixture checkpoints, the candidate walk, private output folders and format conversion.
#include "vek-inference/speech.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "records/json/json.hpp"
#include "tests/fakes/provider_fake.hpp"
#include "tests/fakes/scoped_env.hpp"
#include "tests/fakes/speech_fixtures.hpp"
#include "vek-base/async/runtime.hpp"
#include "vek-base/async/task.hpp"
#include "vek-base/async/timer.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-base/text.hpp"

namespace vek::inference {
namespace {

namespace fs = std::filesystem;
using records::ModelCapability;
using records::SynthesizeRequest;
using records::TranscribeRequest;
using testing::ScopedEnv;

// The schemas carry this variable's name, not the key, so a test can unset the variable to provoke
// the missing-key error.
constexpr const char* kKeyVar = "VEK_TEST_ELEVEN_KEY";
// Expected in the xi-api-key header of the requests and nowhere in an error text.
constexpr const char* kKey = "sk-test-secret-0042";

// An unreadable file gives a marker text, so a comparison fails with a visible reason instead of
// an exception.
std::string read(const fs::path& p) { return file::read_all(p).value_or("<unreadable>"); }

// Returns request i, counted from 0 in order of arrival. Asking for one that was not sent throws,
// which fails the test.
json::Value request_log(const testing::FakeProvider& fake, size_t i) {
  auto lines = fake.requests();
  if (i >= lines.size()) throw std::runtime_error("no request " + std::to_string(i));
  return *json::parse(lines[i]);
}

std::string header(const json::Value& logged, std::string_view name) {
  for (const auto& h : logged.find("headers")->as_array())
    if (strcasecmp(h.as_array()[0].as_string().c_str(), std::string(name).c_str()) == 0)
      return h.as_array()[1].as_string();
  return "<none>";
}

// One engine over a private home with two ElevenLabs models at the fake server.
class ElevenLabsSpeech : public ::testing::Test {
 protected:
  explicit ElevenLabsSpeech(std::string routes) : fake_(routes) {}
  // Both models share one endpoint and one key variable and differ in capability, so a test can
  // also ask for the wrong one.
  void add_models(const std::string& endpoint) {
    home_.add_user_model(testing::elevenlabs_schema("test/tts", "eleven_test_tts", ModelCapability::text_to_speech,
                                                    endpoint, kKeyVar));
    home_.add_user_model(testing::elevenlabs_schema("test/stt", "scribe_test", ModelCapability::speech_to_text,
                                                    endpoint, kKeyVar));
  }
  // The models are added here rather than in the constructor so that a derived fixture can add
  // others. The two slashes at the end check that the endpoint is trimmed.
  void SetUp() override { add_models(fake_.base() + "//"); }
  // The local handle keeps the engine alive until block_on returns, as synthesize only holds a
  // reference to it.
  InferenceResult<records::SynthesizeResult> speak(SynthesizeRequest r) {
    auto engine = home_.engine();
    return async::block_on(synthesize(*engine, std::move(r)));
  }
  InferenceResult<records::TranscribeResult> hear(TranscribeRequest r) {
    auto engine = home_.engine();
    return async::block_on(transcribe(*engine, std::move(r)));
  }
  ScopedEnv key_{kKeyVar, kKey};
  // A null value unsets the variable, so the built-in ElevenLabs entry cannot pick up a real key
  // from the machine running the tests.
  ScopedEnv builtin_key_{"ELEVENLABS_API_KEY", nullptr};
  // Points the model hub at the local machine, so that no test reaches the real one.
  ScopedEnv hub_{"HF_ENDPOINT", "http://127.0.0.1:9"};
  testing::EngineHome home_;
  testing::FakeProvider fake_;
};

// Names the model explicitly, which keeps the built-in entries out of the walk; a test that wants
// them resets it.
SynthesizeRequest tts(std::string text, std::string format = "wav") {
  SynthesizeRequest r;
  r.text = std::move(text);
  r.model = "test/tts";
  r.format = std::move(format);
  return r;
}

// The voice is the last part of the request path, so a test picks its answer by voice: the default
// voice gets a real WAV tone, "denied" a 401 and "odd" a status without a standard name. A route
// with one answer can be asked repeatedly.
class ElevenLabsTts : public ElevenLabsSpeech {
 protected:
  ElevenLabsTts()
      : ElevenLabsSpeech(R"({"routes":{"/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb":[{"body_b64":")" +
                         base64_encode(testing::tone_wav()) + R"("}],"/v1/text-to-speech/denied":[{"status":401,)" +
                         R"("body":"{\"detail\":\"invalid api key\"}"}],"/v1/text-to-speech/odd":[{"status":599,"body":"x"}]}})") {}
};

// Covers the plainest request: no voice, no language and no output path, so every default shows in
// the request and the result.
TEST_F(ElevenLabsTts, RequestAndDefaultPrivateOutput) {
  auto r = speak(tts("Hello there"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->media_type, "audio/wav");
  EXPECT_EQ(r->model_used, "eleven_test_tts");
  // The default voice is reported although the request named none.
  EXPECT_EQ(r->voice_used, "JBFqnCBsd6RMkjVDRZzb");
  fs::path out = r->audio_path;
  EXPECT_EQ(out.filename(), "speech.wav");
  // The file lies exactly one folder below the system's temporary folder.
  EXPECT_EQ(out.parent_path().parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(out.parent_path().filename().string().starts_with("vek-inference-audio-out-"));
  struct stat st{};
  ASSERT_EQ(stat(out.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // a folder of this request alone
  // WAV needs no conversion, so the file must match the server's bytes exactly.
  EXPECT_EQ(read(out), testing::tone_wav());

  auto sent = request_log(fake_, 0);
  EXPECT_EQ(sent.find("method")->as_string(), "POST");
  // The endpoint's trailing "//" is gone before "/v1".
  EXPECT_EQ(sent.find("path")->as_string(), "/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb?output_format=wav_44100");
  // Compares the whole text, which also proves that no language_code is sent when the request has
  // no language.
  EXPECT_EQ(sent.find("body")->as_string(), R"({"model_id":"eleven_test_tts","text":"Hello there"})");
  EXPECT_EQ(header(sent, "xi-api-key"), kKey);
  EXPECT_EQ(header(sent, "Content-Type"), "application/json");

  // A second request gets a folder of its own.
  auto again = speak(tts("Hello there"));
  ASSERT_TRUE(again);
  // Two requests of the same format share the file name, so only separate folders keep one from
  // overwriting the other.
  EXPECT_NE(fs::path(again->audio_path).parent_path(), out.parent_path());
}

// The requests run one after another and are looked up by index, so a new call near the top shifts
// the indices below it.
TEST_F(ElevenLabsTts, LanguageFormatsAndExplicitPath) {
  // In upper case, to show that the format is recognised in any case while the file name keeps the
  // spelling.
  auto req = tts("Hola", "MP3");
  // Empty but present, so it has to reach the server.
  req.language = "";
  auto mp3 = speak(req);
  ASSERT_TRUE(mp3) << mp3.error().text();
  EXPECT_EQ(mp3->media_type, "audio/mpeg");
  EXPECT_EQ(fs::path(mp3->audio_path).filename(), "speech.MP3");
  auto sent = request_log(fake_, 0);
  EXPECT_EQ(sent.find("path")->as_string(), "/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb?output_format=mp3_44100_128");
  // The road adds language_code last, yet it is expected first: the body is written with its keys
  // in sorted order.
  EXPECT_EQ(sent.find("body")->as_string(), R"({"language_code":"","model_id":"eleven_test_tts","text":"Hola"})");

  // FLAC is asked for as WAV and converted, so the bytes are what the name and type say; a
  // missing parent folder of an explicit path is created.
  auto flac_req = tts("Hi", "flac");
  // Neither "new" nor "dir" exists yet.
  flac_req.output_path = (home_.path() / "new" / "dir" / "out.flac").string();
  auto flac = speak(flac_req);
  ASSERT_TRUE(flac) << flac.error().text();
  EXPECT_EQ(flac->audio_path, *flac_req.output_path);
  EXPECT_EQ(flac->media_type, "audio/flac");
  EXPECT_EQ(request_log(fake_, 1).find("path")->as_string(),
            "/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb?output_format=wav_44100");
  // A FLAC stream starts with these four bytes, which a renamed WAV would not.
  EXPECT_EQ(read(flac->audio_path).substr(0, 4), "fLaC");

  auto m4a = speak(tts("Hi", "m4a"));
  ASSERT_TRUE(m4a) << m4a.error().text();
  EXPECT_EQ(m4a->media_type, "audio/mp4");
  // An MP4 file starts with a four-byte box size, so the type "ftyp" stands at bytes 4 to 7.
  EXPECT_EQ(read(m4a->audio_path).substr(4, 4), "ftyp");

  // Any other format is WAV at 44.1 kHz; the file name keeps the format as given.
  for (const char* other : {"ogg", "OPUS"}) {
    auto got = speak(tts("Hi", other));
    ASSERT_TRUE(got) << other << ": " << got.error().text();
    EXPECT_EQ(got->media_type, "audio/wav") << other;
    // Takes the newest request, so the check does not depend on how many came before.
    EXPECT_EQ(request_log(fake_, fake_.requests().size() - 1).find("path")->as_string(),
              "/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb?output_format=wav_44100") << other;
    EXPECT_TRUE(got->audio_path.ends_with(std::string("speech.") + other)) << got->audio_path;
    // The content is WAV even though the file is named after the unknown format.
    EXPECT_EQ(read(got->audio_path).substr(0, 4), "RIFF") << other;
  }
}

TEST_F(ElevenLabsTts, RefusalsKeepTheirTextsAndNeverTheKey) {
  auto req = tts("x");
  // Chooses the route that answers 401.
  req.voice = "denied";
  auto denied = speak(req);
  ASSERT_FALSE(denied);
  // The status is shown with its standard name, followed by the body exactly as the server sent
  // it.
  EXPECT_EQ(denied.error().text(),
            R"(inference failed: ElevenLabs TTS returned 401 Unauthorized: {"detail":"invalid api key"})");
  req.voice = "odd";
  // 599 has no standard name, so the placeholder takes its place.
  EXPECT_EQ(speak(req).error().text(), "inference failed: ElevenLabs TTS returned 599 <unknown status code>: x");

  // Strict controls fail at the first step; lenient ones only warn.
  auto strict = tts("x");
  // Empty on purpose: a control counts as soon as it is present, so it must appear in the list.
  strict.reference_text = "";
  strict.voice_instruction = "calm";
  strict.strict_capabilities = true;
  EXPECT_EQ(speak(strict).error().text(),
            "inference failed: ElevenLabs backend does not support Qwen3-TTS advanced controls [\"reference_text\", "
            "\"voice_instruction\"]; route to a Qwen3-TTS model or set strict_capabilities = false");
  strict.strict_capabilities = false;
  {
    // Collects the log records while this block runs; the minimum level must let warnings through
    // or there is nothing to find.
    log::CaptureSink sink;
    log::set_min_level(log::Level::warn);
    // The same controls that were refused above now let the request succeed.
    EXPECT_TRUE(speak(strict));
    bool warned = false;
    for (const auto& rec : sink.records()) {
      // Other records may be logged during the request, so only the one with the expected text is
      // examined.
      if (rec.message != "Qwen3-TTS advanced controls ignored by ElevenLabs backend") continue;
      // The fields are checked by position: the model first, then the list of ignored controls.
      warned = rec.level == log::Level::warn && rec.target == "vek_inference" && rec.fields.size() == 2 &&
               rec.fields[0].value == "eleven_test_tts" && rec.fields[1].value == R"(["reference_text", "voice_instruction"])";
    }
    EXPECT_TRUE(warned);
  }

  {
    // Unset for this block only. It works because the key is read when the request runs, not when
    // the model is added.
    ScopedEnv unset(kKeyVar, nullptr);
    auto missing = speak(tts("x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "inference failed: missing environment variable VEK_TEST_ELEVEN_KEY");
  }
  // The same provider with another kind of authentication: the walk still sends it to the
  // ElevenLabs road, where the lookup of the key refuses it.
  auto bearer = testing::elevenlabs_schema("test/bearer", "b", ModelCapability::text_to_speech, fake_.base(), kKeyVar);
  std::get<records::ModelSource::Proprietary>(bearer.source.kind).auth.kind =
      records::ProprietaryAuth::BearerTokenEnv{kKeyVar};
  // Added after SetUp; speak asks the home for an engine on each call, so the next request can
  // find the model.
  home_.add_user_model(bearer);
  auto req_b = tts("x");
  req_b.model = "test/bearer";
  EXPECT_EQ(speak(req_b).error().text(), "inference failed: model test/bearer is not an ElevenLabs proprietary model");
  for (const auto& t : {denied.error().text()}) EXPECT_EQ(t.find(kKey), std::string::npos);
}

// These errors come from the choice of candidates, before either road starts.
TEST_F(ElevenLabsTts, SelectionErrorsComeFirst) {
  auto req = tts("x");
  req.model = "no-such-model";
  auto unknown = speak(req);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), InferenceError::Kind::model_not_found);
  // The model exists but only transcribes. The message shows its name, scribe_test, not the id
  // that was asked for.
  req.model = "test/stt";
  EXPECT_EQ(speak(req).error().text(), "inference failed: model scribe_test does not support TextToSpeech");
}

// All answers sit on one route and are handed out in order, one per call, so the calls in a test
// must follow the list. In the last answer each é travels as the two UTF-8 bytes C3 A9 while the
// header declares ISO-8859-1; decoded by that charset, each byte becomes a character of its own,
// which gives Ã followed by ©.
class ElevenLabsStt : public ElevenLabsSpeech {
 protected:
  ElevenLabsStt()
      : ElevenLabsSpeech(
            R"({"routes":{"/v1/speech-to-text":[{"body":"{\"text\":\"hello world\",\"language_code\":\"en\",\"words\":[{\"text\":\"hello\"}]}"},)"
            R"({"body":"{\"text\":\"bonjour\",\"language_code\":null}"},)"
            R"({"status":401,"body":"no key"},{"body":"{\"text\":3}"},{"body":"not json"},)"
            R"({"body":"\u00e9t\u00e9","headers":[["Content-Type","text/plain; charset=iso-8859-1"]],"status":500}]}})") {}
  // Writes the clip on first use and returns the same path afterwards.
  fs::path audio() {
    fs::path p = home_.path() / "clip.wav";
    if (!fs::exists(p)) std::ofstream(p, std::ios::binary) << testing::tone_wav();
    return p;
  }
};

// Walks through the fixture's answers in order, two successes and then four failures; inserting a
// call would shift every later expectation.
TEST_F(ElevenLabsStt, UploadAndAnswers) {
  // The request says "fr" while the server answers "en", so the result shows which of the two is
  // reported.
  TranscribeRequest r{audio().string(), "test/stt", "fr", "ignored prompt", true};
  auto first = hear(r);
  ASSERT_TRUE(first) << first.error().text();
  // The response's language, never the request's; no words on this road even when asked.
  EXPECT_EQ(first->serialize(), R"({"text":"hello world","model_used":"scribe_test","language":"en"})");
  auto sent = request_log(fake_, 0);
  EXPECT_EQ(sent.find("path")->as_string(), "/v1/speech-to-text");
  EXPECT_EQ(header(sent, "xi-api-key"), kKey);
  // Only the start is compared, since the boundary is not known in advance.
  EXPECT_TRUE(header(sent, "Content-Type").starts_with("multipart/form-data; boundary="));
  const std::string& body = sent.find("body")->as_string();
  // Gives npos for a missing part. As npos is the largest value, the order checks below mean
  // something only after the assertions that each part was found.
  auto at = [&](std::string_view s) { return body.find(s); };
  ASSERT_NE(at("name=\"model_id\"\r\n\r\nscribe_test\r\n"), std::string::npos) << body;
  ASSERT_NE(at("name=\"file\"; filename=\"clip.wav\""), std::string::npos) << body;
  ASSERT_NE(at("name=\"language_code\"\r\n\r\nfr\r\n"), std::string::npos) << body;
  // Together with the next check this fixes the order of the parts: model_id, file, language_code.
  EXPECT_LT(at("model_id"), at("name=\"file\""));
  EXPECT_LT(at("name=\"file\""), at("language_code"));
  // The prompt is accepted in the request but not uploaded.
  EXPECT_EQ(body.find("ignored prompt"), std::string::npos);

  // Without a language the part must be left out altogether, not sent empty.
  r.language.reset();
  auto second = hear(r);
  ASSERT_TRUE(second);
  // A null language_code in the answer leaves the language out of the result.
  EXPECT_EQ(second->serialize(), R"({"text":"bonjour","model_used":"scribe_test"})");
  EXPECT_EQ(request_log(fake_, 1).find("body")->as_string().find("language_code"), std::string::npos);

  EXPECT_EQ(hear(r).error().text(), "inference failed: ElevenLabs STT returned 401 Unauthorized: no key");
  // The answer holds the number 3 as its text; a value that is not a string counts as missing.
  EXPECT_EQ(hear(r).error().text(), "inference failed: ElevenLabs STT response missing text");
  // Compares only the beginning, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(hear(r).error().text().starts_with("inference failed: parse ElevenLabs STT response: "));
  // The body is decoded by the charset its type names.
  EXPECT_EQ(hear(r).error().text(), "inference failed: ElevenLabs STT returned 500 Internal Server Error: \u00c3\u00a9t\u00c3\u00a9");
}

TEST_F(ElevenLabsStt, UploadNameAndUnreadableFile) {
  fs::path odd = home_.path() / "sub";
  fs::create_directories(odd);
  // The byte FF never occurs in valid UTF-8, so this file name cannot be sent as text.
  std::ofstream(odd / "\xff.wav", std::ios::binary) << testing::tone_wav();
  TranscribeRequest r{(odd / "\xff.wav").string(), "test/stt", std::nullopt, std::nullopt, false};
  ASSERT_TRUE(hear(r));
  // The upload falls back to a fixed name, while the file itself is still read from its real path.
  EXPECT_NE(request_log(fake_, 0).find("body")->as_string().find("filename=\"audio.wav\""), std::string::npos);

  TranscribeRequest missing{(home_.path() / "none.wav").string(), "test/stt", std::nullopt, std::nullopt, false};
  EXPECT_EQ(hear(missing).error().text(), "io error: No such file or directory");
  // Only the first transcription reached the server: an unreadable file fails before anything is
  // sent.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// The candidate walk over two ElevenLabs models: the first refuses, the second answers.
class ElevenLabsFallback : public ElevenLabsSpeech {
 protected:
  // The prefixes /a and /b tell the two models apart in the request log. The first always answers
  // 500; the second succeeds once and then answers 503, so the same request can be seen to succeed
  // and then to fail.
  ElevenLabsFallback()
      : ElevenLabsSpeech(R"({"routes":{"/a/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb":[{"status":500,"body":"down"}],)"
                         R"("/b/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb":[{"body":"RIFFfake"},{"status":503,"body":"busy"}]}})") {}
  // Replaces the base version, so test/tts and test/stt do not exist here. The tests depend on
  // test/a being tried before test/b.
  void SetUp() override {
    home_.add_user_model(testing::elevenlabs_schema("test/a", "a", ModelCapability::text_to_speech, fake_.base() + "/a",
                                                    kKeyVar, 1));
    home_.add_user_model(testing::elevenlabs_schema("test/b", "b", ModelCapability::text_to_speech, fake_.base() + "/b",
                                                    kKeyVar, 2));
  }
};

TEST_F(ElevenLabsFallback, SecondCandidateAnswersOrItsErrorIsShown) {
  auto req = tts("x");
  // Without a model every text-to-speech candidate is walked; the one set by tts() would leave no
  // fallback.
  req.model.reset();
  auto r = speak(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->model_used, "b");
  // The body is no real WAV. It is stored unchanged because a WAV answer is written without being
  // parsed.
  EXPECT_EQ(read(r->audio_path), "RIFFfake");
  // When every candidate fails the last one's error is shown: here the built-in ElevenLabs
  // entry, tried after both, without its key variable.
  auto failed = speak(req);
  ASSERT_FALSE(failed);
  // The 503 of test/b is replaced by the error of the candidate after it, since only the last
  // error is kept.
  EXPECT_EQ(failed.error().text(), "inference failed: missing environment variable ELEVENLABS_API_KEY");
  std::vector<std::string> paths;
  for (size_t i = 0; i < fake_.requests().size(); ++i) paths.push_back(request_log(fake_, i).find("path")->as_string());
  const std::string a = "/a/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb?output_format=wav_44100";
  const std::string b = "/b/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb?output_format=wav_44100";
  // Two requests, each trying a and then b. The built-in entry leaves no trace because it stops at
  // the missing key, before sending.
  EXPECT_EQ(paths, (std::vector<std::string>{a, b, a, b}));
}

// ---- the in-process roads on the fixture checkpoints ----

class NativeSpeech : public ::testing::Test {
 protected:
  // Installs the models before the engine is made and keeps that one engine for the whole test, so
  // several requests can share its loaded models.
  void SetUp() override {
    if (!testing::SpeechModelFixtures::get().ok()) GTEST_FAIL() << "fixture scripts failed";
    // A copy with the default voice, so requests without a voice speak too.
    fs::path kokoro = home_.models() / "Kokoro-82M-6bit";
    // The models folder must exist first, because fs::copy does not create missing parents of its
    // target.
    fs::create_directories(home_.models());
    fs::copy(testing::SpeechModelFixtures::get().kokoro(), kokoro, fs::copy_options::recursive);
    // Copies the fixture's test voice under the name that native_road falls back to.
    fs::copy_file(kokoro / "voices" / "test.npy", kokoro / "voices" / "af_heart.npy");
    home_.install_model("Parakeet-TDT-0.6B-v3-MLX", testing::SpeechModelFixtures::get().parakeet());
    engine_ = home_.engine();
  }
  // Sets neither format nor voice, so the record's default format and the road's default voice
  // apply.
  SynthesizeRequest kokoro(std::string text) {
    SynthesizeRequest r;
    r.text = std::move(text);
    r.model = "Kokoro-82M-6bit";
    return r;
  }
  ScopedEnv hub_{"HF_ENDPOINT", "http://127.0.0.1:9"};
  testing::EngineHome home_;
  std::shared_ptr<InferenceEngine> engine_;
};

// Goes through the in-process road with default output, an explicit path, a conversion and a
// strict refusal.
TEST_F(NativeSpeech, KokoroWritesWavAndReportsTheRequestVoice) {
  auto plain = async::block_on(synthesize(*engine_, kokoro("Hi there")));
  ASSERT_TRUE(plain) << plain.error().text();
  // On this road the default voice is not reported; the field is missing from the JSON altogether.
  EXPECT_EQ(plain->serialize().find("voice_used"), std::string::npos);
  EXPECT_EQ(plain->model_used, "Kokoro-82M-6bit");
  EXPECT_EQ(fs::path(plain->audio_path).filename(), "speech.wav");
  EXPECT_EQ(read(plain->audio_path).substr(0, 4), "RIFF");
  EXPECT_TRUE(fs::path(plain->audio_path).parent_path().filename().string().starts_with("vek-inference-audio-out-"));

  auto voiced = kokoro("Hi there");
  // A voice named by the request is reported back, as checked below.
  voiced.voice = "test";
  voiced.output_path = (home_.path() / "hi.wav").string();
  auto r = async::block_on(synthesize(*engine_, voiced));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->audio_path, *voiced.output_path);
  EXPECT_EQ(r->voice_used, "test");

  // An explicit path whose folder is missing fails with the synthesiser's write error.
  voiced.output_path = (home_.path() / "missing" / "hi.wav").string();
  auto missing = async::block_on(synthesize(*engine_, voiced));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("inference failed: native TTS: inference failed: write WAV: "))
      << missing.error().text();

  auto mp3 = kokoro("Hi there");
  mp3.format = "mp3";
  auto m = async::block_on(synthesize(*engine_, mp3));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->media_type, "audio/mpeg");
  std::string bytes = read(m->audio_path);
  // An MP3 file starts with an ID3 tag or directly with a frame, whose first byte is FF. The cast
  // is needed because char may be signed, and FF would then compare as -1.
  EXPECT_TRUE(bytes.starts_with("ID3") || (bytes.size() > 1 && uint8_t(bytes[0]) == 0xff)) << bytes.substr(0, 8);

  auto strict = kokoro("Hi");
  strict.reference_text = "";
  strict.strict_capabilities = true;
  // The model's repository is not a Qwen3-TTS one, so the refusal is the wording for other models.
  EXPECT_EQ(async::block_on(synthesize(*engine_, strict)).error().text(),
            "inference failed: model Kokoro-82M-6bit does not support Qwen3-TTS advanced controls "
            "[\"reference_text\"]; route to a Qwen3-TTS model or set strict_capabilities = false to degrade");
}

// The folders of a cancelled request must disappear, and the synthesiser must not write into them
// afterwards.
TEST_F(NativeSpeech, ACancelledSynthesisStopsAndLeavesNoFolderBehind) {
  const fs::path tmp = home_.path() / "tmp";
  fs::create_directories(tmp);
  // Sends temporary folders to a place of this test's own, so that an empty folder proves nothing
  // was left behind.
  ScopedEnv private_tmp{"TMPDIR", tmp.c_str()};
  // The time limit cancels the wait for the synthesiser, which then stops before it writes.
  auto cut = async::block_on(async::with_timeout(std::chrono::milliseconds(0), synthesize(*engine_, kokoro("Hi there"))));
  EXPECT_FALSE(cut);
  // Looks three times, at about 0, 100 and 200 ms, because the pool job may still be running after
  // the caller has given up and could write late.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(fs::is_empty(tmp));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(async::block_on(synthesize(*engine_, kokoro("Hi there"))));  // the backend is as it was
}

// Several syntheses on one engine must not mix up their audio. Each text is first spoken alone,
// and the concurrent results are compared with those files byte for byte.
TEST_F(NativeSpeech, ConcurrentSynthesesKeepTheirOwnAudio) {
  const std::vector<std::string> texts = {"Hi there", "Hello you", "A cat", "Good day"};
  std::vector<std::string> alone;
  for (const auto& t : texts) {
    auto r = async::block_on(synthesize(*engine_, kokoro(t)));
    ASSERT_TRUE(r) << r.error().text();
    alone.push_back(read(r->audio_path));
  }
  // If two texts gave the same audio, a swap between them would go unnoticed, so the references
  // are first shown to differ.
  ASSERT_NE(alone[0], alone[1]);
  ASSERT_NE(alone[2], alone[3]);
  std::vector<boost::asio::awaitable<InferenceResult<records::SynthesizeResult>>> works;
  // Only creates the coroutines; they do not start until join_all awaits them, which is what makes
  // them overlap.
  for (const auto& t : texts) works.push_back(synthesize(*engine_, kokoro(t)));
  auto together = async::block_on(async::join_all(std::move(works)));
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(together[i]) << together[i].error().text();
    // Results are matched to texts by index, so join_all must return them in the order the work
    // was given.
    EXPECT_EQ(read(together[i]->audio_path), alone[i]) << texts[i];
  }
}

// Runs the same clip twice, first for the text alone and then with word times.
TEST_F(NativeSpeech, ParakeetTranscribesWithAndWithoutTimings) {
  auto wav = testing::SpeechModelFixtures::get().parakeet_wav("bursts").string();
  TranscribeRequest r{wav, "Parakeet-TDT-0.6B-v3-MLX", "de", "unused", false};
  auto text_only = async::block_on(transcribe(*engine_, r));
  ASSERT_TRUE(text_only) << text_only.error().text();
  // This road reports the language of the request, unlike the ElevenLabs road, which reports that
  // of the answer. The two spaces after "cat" are part of the expected text.
  EXPECT_EQ(text_only->serialize(), R"({"text":"the cat  sit down","model_used":"Parakeet-TDT-0.6B-v3-MLX","language":"de"})");
  r.timestamps = true;
  r.language.reset();
  auto timed = async::block_on(transcribe(*engine_, r));
  ASSERT_TRUE(timed) << timed.error().text();
  // Word times are filled in only when asked for, with one entry for each of the four words.
  ASSERT_EQ(timed->words.size(), 4u);
  EXPECT_EQ(timed->words[0].text, "the");
  EXPECT_FLOAT_EQ(timed->words[3].start, 1.44f);
  // With no language in the request there is none to report.
  EXPECT_FALSE(timed->language);

  fs::path tiny = home_.path() / "tiny.wav";
  // Four bytes look like the start of a WAV file but are too few for its header, so the reader has
  // to refuse them.
  std::ofstream(tiny) << "RIFF";
  r.audio_path = tiny.string();
  EXPECT_EQ(async::block_on(transcribe(*engine_, r)).error().text(),
            "inference failed: native STT: inference failed: WAV file too short");
}

// Shows that a failing in-process candidate does not end the walk.
TEST_F(NativeSpeech, NoCandidateOfTheRightKind) {
  // Without a model every speech-to-text schema is tried; the built-in ElevenLabs one comes last
  // and fails without its key variable, so that is the error shown.
  ScopedEnv no_key("ELEVENLABS_API_KEY", nullptr);
  // The file does not exist, so the in-process candidates fail as well and the walk runs to its
  // end.
  TranscribeRequest r{(home_.path() / "none.wav").string(), std::nullopt, std::nullopt, std::nullopt, false};
  auto e = async::block_on(transcribe(*engine_, r));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "inference failed: missing environment variable ELEVENLABS_API_KEY");
}

}  // namespace
}  // namespace vek::inference
