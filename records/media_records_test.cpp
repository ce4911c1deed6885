// Media requests and results: defaults, alternative spellings, integer widths, the video mode
// forms, the exact messages, and the written result keys.
#include <gtest/gtest.h>

#include <string>

#include "records/media.hpp"

#include <limits>
#include "records/model_json.hpp"

namespace vek::records {
namespace {

// Checks the media records from JSON text through to requests, and from results back to text, and
// then the video mode rules. Most tests go through the helpers below, which parse a text and hand
// the value to the `from_value` of the record type. Messages and written texts are mostly compared
// whole, so a change of wording, key order or field count shows up here. Text that does not parse
// is reported as a test failure and stands in as a default `json::Value`.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}
// A failed read is reported with the input and the reader's message, then a default record is
// returned, so the test runs on and later expectations may fail as a consequence.
template <class T>
T read_ok(const std::string& text) {
  auto r = T::from_value(parse(text));
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().message);
  return r ? *r : T{};
}
// A read that succeeds gives "<ok>", which matches none of the expected messages, so input that is
// wrongly accepted fails the comparison instead of being passed over.
template <class T>
std::string read_error(const std::string& text) {
  auto r = T::from_value(parse(text));
  return r ? std::string("<ok>") : r.error().message;
}

TEST(SynthesizeRequestRead, DefaultsAndAliases) {
  SynthesizeRequest plain;
  plain.text = "hello";
  EXPECT_EQ(plain.format, "wav");
  EXPECT_FALSE(plain.strict_capabilities);
  EXPECT_EQ(read_ok<SynthesizeRequest>(R"({"text":"hello"})"), plain);
  // An array is read by position, in the order of the record's field list. Elements left off the
  // end take their defaults, so one element is enough here.
  EXPECT_EQ(read_ok<SynthesizeRequest>(R"(["hello"])"), plain);
  // For an optional member, null means the same as leaving the key out. Members that are not
  // optional refuse null, as the error cases show.
  EXPECT_EQ(read_ok<SynthesizeRequest>(R"({"text":"hello","voice":null,"speed":null})"), plain);
  EXPECT_EQ(SynthesizeRequest{}.format, "wav");

  // Uses the short alternative keys. The speed is written as the integer 1, which a float member
  // accepts.
  SynthesizeRequest aliased = read_ok<SynthesizeRequest>(
      R"({"text":"t","ref_audio":"/r.wav","ref_text":"said","instruct":"calm","speed":1,"voice":""})");
  EXPECT_EQ(aliased.reference_audio_path, "/r.wav");
  EXPECT_EQ(aliased.reference_text, "said");
  EXPECT_EQ(aliased.voice_instruction, "calm");
  EXPECT_EQ(aliased.speed, 1.0f);
  EXPECT_EQ(aliased.voice, "");  // an empty string is a present value
  // The same request under the full key names must compare equal, so nothing records which
  // spelling was used.
  SynthesizeRequest spelled = read_ok<SynthesizeRequest>(
      R"({"text":"t","reference_audio_path":"/r.wav","reference_text":"said","voice_instruction":"calm","speed":1,"voice":""})");
  EXPECT_EQ(spelled, aliased);

  // All eleven positions are filled. The expected value is built in declaration order while the
  // array follows the field list, so this fails if the two orders drift apart.
  SynthesizeRequest full =
      read_ok<SynthesizeRequest>(R"(["t","m","v","en",0.5,"/o.mp3","mp3","/r.wav","said","calm",true])");
  EXPECT_EQ(full, (SynthesizeRequest{"t", "m", "v", "en", 0.5f, "/o.mp3", "mp3", "/r.wav", "said", "calm", true}));
}

TEST(TranscribeRequestRead, Forms) {
  EXPECT_EQ(read_ok<TranscribeRequest>(R"({"audio_path":"a.wav","timestamps":true})"),
            (TranscribeRequest{"a.wav", std::nullopt, std::nullopt, std::nullopt, true}));
  // The null holds the place of `model`, so that "de" lands in `language`, the third position. The
  // two missing elements leave `prompt` absent and `timestamps` false.
  EXPECT_EQ(read_ok<TranscribeRequest>(R"(["a.wav",null,"de"])"),
            (TranscribeRequest{"a.wav", std::nullopt, "de", std::nullopt, false}));
  EXPECT_EQ(read_ok<TranscribeRequest>(R"(["a.wav","m","de","p",false])"),
            (TranscribeRequest{"a.wav", "m", "de", "p", false}));
}

TEST(ImageAndVideoRequestRead, Forms) {
  // The height and the seed are the largest values of their 32-bit and 64-bit types and must
  // arrive without loss. Zero steps is accepted because the reader sets no range beyond that of
  // the type.
  GenerateImageRequest img = read_ok<GenerateImageRequest>(
      R"({"prompt":"cat","width":512,"height":4294967295,"guidance":4,"seed":18446744073709551615,"steps":0})");
  EXPECT_EQ(img.width, 512u);
  EXPECT_EQ(img.height, 4294967295u);
  EXPECT_EQ(img.guidance, 4.0f);
  EXPECT_EQ(img.seed, UINT64_MAX);
  EXPECT_EQ(img.steps, 0u);
  EXPECT_EQ(img.format, "png");
  EXPECT_EQ(read_ok<GenerateImageRequest>(R"(["cat"])").format, "png");
  // Eight nulls cover `model` to `output_path`, which puts "jpg" in the tenth position, `format`.
  EXPECT_EQ(read_ok<GenerateImageRequest>(R"(["cat",null,null,null,null,null,null,null,null,"jpg"])").format, "jpg");

  GenerateVideoRequest v = read_ok<GenerateVideoRequest>(R"({"prompt":"p"})");
  EXPECT_EQ(v.format, "mp4");
  EXPECT_FALSE(v.mode.has_value());
  // A mode can be written as a plain string or as an object whose single key is the name and whose
  // value is null.
  for (const char* t2v : {R"({"prompt":"p","mode":"t2v"})", R"({"prompt":"p","mode":{"t2v":null}})"})
    EXPECT_EQ(read_ok<GenerateVideoRequest>(t2v).mode, VideoMode::t2v) << t2v;
  // Null in place of the mode itself means no mode, unlike the null inside the object form above.
  EXPECT_FALSE(read_ok<GenerateVideoRequest>(R"({"prompt":"p","mode":null})").mode.has_value());
  // The mode is not checked against the other fields here.
  GenerateVideoRequest i2v = read_ok<GenerateVideoRequest>(R"({"prompt":"p","mode":"i2v"})");
  EXPECT_EQ(i2v.mode, VideoMode::i2v);
  EXPECT_FALSE(i2v.image_path.has_value());
  for (auto [name, mode] : {std::pair{"audio_video", VideoMode::audio_video}, std::pair{"extend", VideoMode::extend},
                            std::pair{"retake", VideoMode::retake}})
    EXPECT_EQ(read_ok<GenerateVideoRequest>(std::string(R"({"prompt":"p","mode":")") + name + "\"}").mode, mode);
  // Gives each of the twenty positions a value, so two swapped fields of the same type would be
  // noticed. `validate` would refuse this mix of retake, image and extend settings, yet the reader
  // takes it.
  GenerateVideoRequest arr = read_ok<GenerateVideoRequest>(
      R"(["p","m","n",640,480,97,30,3.5,1.25,7,24,"/o.mp4","webm","/i.png","/v.mp4",10,8,2,5,"retake"])");
  EXPECT_EQ(
      arr, (GenerateVideoRequest{"p", "m",      "n",    640u,     480u,     97u, 30u, 3.5f, 1.25f, 7u,
                                 24u, "/o.mp4", "webm", "/i.png", "/v.mp4", 10u, 8u,  2u,   5u,    VideoMode::retake}));
}

TEST(MediaRequestRead, Errors) {
  // The names are listed in the order of the `names` array, so adding or reordering a mode changes
  // these messages.
  const std::string modes = "one of `t2v`, `i2v`, `audio_video`, `extend`, `retake`";
  struct Case {
    std::string text;
    std::string message;
  };
  // Giving both spellings of a key is a duplicate, reported under the full name whichever comes
  // first. Keys are case-sensitive: "Text" does not fill `text`, and the error is about the
  // missing field. A default covers an absent key only, so null for `format` is an error. The
  // empty array's message counts the fields and must change when one is added.
  Case synth[] = {
      {R"({"text":"t","ref_text":"a","reference_text":"b"})", "duplicate field `reference_text`"},
      {R"({"text":"t","reference_audio_path":"a","ref_audio":"b"})", "duplicate field `reference_audio_path`"},
      {R"({"text":"t","instruct":"a","voice_instruction":"b"})", "duplicate field `voice_instruction`"},
      {R"({"Text":"t"})", "missing field `text`"},
      {R"({"text":"t","format":null})", "invalid type: null, expected a string"},
      {R"({"text":"t","strict_capabilities":null})", "invalid type: null, expected a boolean"},
      {R"({"text":"t","speed":"fast"})", "invalid type: string \"fast\", expected f32"},
      {R"({"text":null})", "invalid type: null, expected a string"},
      {"[]", "invalid length 0, expected struct SynthesizeRequest with 11 elements"},
      {R"(["t",null,null,null,null,null,"wav",null,null,null,false,1])",
       "invalid length 12, expected fewer elements in array"},
      {R"("speak")", "invalid type: string \"speak\", expected struct SynthesizeRequest"},
      {"5", "invalid type: integer `5`, expected struct SynthesizeRequest"},
  };
  for (const auto& c : synth) EXPECT_EQ(read_error<SynthesizeRequest>(c.text), c.message) << c.text;
  // `timestamps` is a plain boolean, so null is refused although the key may be left out. The last
  // array has six elements for five fields.
  Case transcribe[] = {
      {"{}", "missing field `audio_path`"},
      {R"({"audio_path":"a","timestamps":null})", "invalid type: null, expected a boolean"},
      {"[]", "invalid length 0, expected struct TranscribeRequest with 5 elements"},
      {R"(["a",null,null,null,false,1])", "invalid length 6, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct TranscribeRequest"},
  };
  for (const auto& c : transcribe) EXPECT_EQ(read_error<TranscribeRequest>(c.text), c.message) << c.text;
  // Integer members refuse every number in floating form, even a whole one such as 512.0. The seed
  // 1e19 would fit in 64 bits but is refused for the same reason. 4294967296 is one more than a
  // 32-bit width can hold.
  Case image[] = {
      {R"({"prompt":"p","width":512.0})", "invalid type: floating point `512.0`, expected u32"},
      {R"({"prompt":"p","width":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"prompt":"p","width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"prompt":"p","seed":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"prompt":"p","seed":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"prompt":"p","seed":1e19})", "invalid type: floating point `1e+19`, expected u64"},
      {R"({"prompt":"p","guidance":"4"})", "invalid type: string \"4\", expected f32"},
      {R"({"prompt":"p","format":null})", "invalid type: null, expected a string"},
      // Keys in byte order: "height" comes before "prompt".
      {R"({"prompt":5,"height":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"width":1})", "missing field `prompt`"},
      {"[]", "invalid length 0, expected struct GenerateImageRequest with 10 elements"},
      {"null", "invalid type: null, expected struct GenerateImageRequest"},
  };
  for (const auto& c : image) EXPECT_EQ(read_error<GenerateImageRequest>(c.text), c.message) << c.text;
  // Left open after the mode key, so each case adds the mode's value and the closing brace. In
  // "{}}" the first two braces are an empty object as the mode.
  const std::string video = R"({"prompt":"p","mode":)";
  // The object form needs exactly one key, and its value must be null: both 1 and an empty object
  // are refused. Variant names are case-sensitive. The long array has 21 elements, one more than
  // the record has fields.
  Case vid[] = {
      {video + R"("T2V"})", "unknown variant `T2V`, expected " + modes},
      {video + "{}}", "invalid value: map, expected map with a single key"},
      {video + R"({"t2v":null,"i2v":null}})", "invalid value: map, expected map with a single key"},
      {video + R"({"t2v":1}})", "invalid type: integer `1`, expected unit"},
      {video + R"({"t2v":{}}})", "invalid type: map, expected unit"},
      {video + R"({"x":null}})", "unknown variant `x`, expected " + modes},
      {video + "3}", "invalid type: integer `3`, expected string or map"},
      {R"({"prompt":"p","retake_end_frame":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"prompt":"p","audio_guidance":[]})", "invalid type: sequence, expected f32"},
      {"[]", "invalid length 0, expected struct GenerateVideoRequest with 20 elements"},
      {R"(["p",null,null,null,null,null,null,null,null,null,null,null,"mp4",null,null,null,null,null,null,null,0])",
       "invalid length 21, expected fewer elements in array"},
      {"1.5", "invalid type: floating point `1.5`, expected struct GenerateVideoRequest"},
  };
  for (const auto& c : vid) EXPECT_EQ(read_error<GenerateVideoRequest>(c.text), c.message) << c.text;
}

// The results pass through a `json::Value`, so keys come out sorted. For the image that happens to
// be the declaration order; for the video "media_type" moves ahead of "video_path".
TEST(MediaResultWrite, KeysInByteOrderModelOnlyWhenPresent) {
  EXPECT_EQ(to_model_text(image_result_to_json({"/out/a.png", "image/png", "flux"})),
            R"({"image_path":"/out/a.png","media_type":"image/png","model_used":"flux"})");
  EXPECT_EQ(to_model_text(image_result_to_json({"/out/a.png", "image/png", std::nullopt})),
            R"({"image_path":"/out/a.png","media_type":"image/png"})");
  EXPECT_EQ(to_model_text(video_result_to_json({"/out/v.mp4", "video/mp4", std::nullopt})),
            R"({"media_type":"video/mp4","video_path":"/out/v.mp4"})");
  EXPECT_EQ(to_model_text(video_result_to_json({"/out/v.mp4", "video/mp4", "ltx"})),
            R"({"media_type":"video/mp4","model_used":"ltx","video_path":"/out/v.mp4"})");
}

TEST(MediaRoundTrip, FullExamplesReadBackTheSame) {
  // Requests are only read; written by the layer they read back whole.
  SynthesizeRequest s{"t", "m", "v", "en", 1.25f, "/o", "mp3", "/r", "said", "calm", true};
  TranscribeRequest t{"a.wav", "m", "en", "p", true};
  GenerateImageRequest i{"cat", "m", "dog", 512u, 768u, 30u, 3.5f, 42u, "/o.png", "png"};
  // A video path together with `audio_video` would not pass `validate`; only reading and writing
  // matter here. The small `audio_guidance` is there to test the float digits.
  GenerateVideoRequest v{"p", "m",      "n",   640u,     480u,     97u, 30u, 3.5f, 1e-7f, 7u,
                         24u, "/o.mp4", "mp4", "/i.png", "/v.mp4", 10u, 8u,  2u,   5u,    VideoMode::audio_video};
  // Compares the record read back and also its second writing, so a value that changes on the way
  // is caught in either form. The text is returned for checks on its exact content.
  auto check = [](const auto& rec) {
    using T = std::decay_t<decltype(rec)>;
    std::string text = to_model_text(rec);
    T back = read_ok<T>(text);
    EXPECT_EQ(back, rec) << text;
    EXPECT_EQ(to_model_text(back), text);
    return text;
  };
  // Written from the record directly, so the keys follow the field list, and the full key names
  // are used rather than the short alternatives.
  EXPECT_EQ(
      check(s),
      R"({"text":"t","model":"m","voice":"v","language":"en","speed":1.25,"output_path":"/o","format":"mp3",)"
      R"("reference_audio_path":"/r","reference_text":"said","voice_instruction":"calm","strict_capabilities":true})");
  check(t);
  check(i);
  std::string vt = check(v);
  // The float nearest to 1e-7 is written with the digits of its value as a double, which is why
  // more than "1e-7" appears. `check` has already shown that it reads back to the same float.
  EXPECT_NE(vt.find(R"("audio_guidance":1.0000000116860974e-7)"), std::string::npos) << vt;
  EXPECT_NE(vt.find(R"("mode":"audio_video")"), std::string::npos);
}

// Several inputs break more than one rule, so the expected message also fixes the order in which
// `validate` tests them.
TEST(VideoRequestValidate, FirstRuleThatAppliesInOrder) {
  struct Case {
    std::string params;
    std::optional<std::string> message;
  };
  // Each entry leaves out the prompt, which the loop adds; no message means a consistent request.
  // Bounds 10 and 10 are refused because the start must be strictly below the end, while 1 and 5
  // pass. Mode retake with both bounds but no video gets the general `video_path` message, because
  // that rule runs before the mode is looked at.
  const std::vector<Case> cases = {
      {R"({})", std::nullopt},
      {R"({"image_path":"i.png"})", std::nullopt},
      {R"({"video_path":"v.mp4"})", std::nullopt},  // an extend request
      // The pairing rule comes before everything, whatever the mode.
      {R"({"retake_end_frame":4,"mode":"t2v","image_path":"i"})",
       "retake_start_frame and retake_end_frame must be set together"},
      {R"({"retake_start_frame":4})", "retake_start_frame and retake_end_frame must be set together"},
      {R"({"extend_after_frame":3})", "extend_after_frame requires video_path (set mode=extend)"},
      {R"({"extend_context_frames":3})", "extend_context_frames requires video_path (set mode=extend)"},
      {R"({"retake_start_frame":1,"retake_end_frame":2})",
       "retake_{start,end}_frame requires video_path (set mode=retake)"},
      {R"({"video_path":"v","retake_start_frame":10,"retake_end_frame":10})",
       "mode=retake requires retake_start_frame < retake_end_frame"},
      {R"({"video_path":"v","retake_start_frame":1,"retake_end_frame":5})", std::nullopt},
      {R"({"video_path":"v","retake_start_frame":1,"retake_end_frame":5,"image_path":"i"})",
       "mode=retake does not accept image_path; retake is video-conditioned"},
      {R"({"video_path":"v","image_path":"i"})", "mode=extend does not accept image_path; extend is video-conditioned"},
      {R"({"mode":"t2v","image_path":"i","video_path":"v"})",
       "mode=t2v set explicitly but image_path was also provided; omit mode or set mode=i2v"},
      {R"({"mode":"t2v","video_path":"v"})", "mode=t2v does not accept video_path; set mode=extend or mode=retake"},
      {R"({"mode":"i2v"})", "mode=i2v requires image_path"},
      {R"({"mode":"i2v","image_path":"i","video_path":"v"})",
       "mode=i2v does not accept video_path; use mode=extend or mode=retake"},
      {R"({"mode":"audio_video","image_path":"i"})",
       "mode=audio_video does not accept image_path; image conditioning is not wired for joint audio+video synthesis"},
      {R"({"mode":"audio_video","video_path":"v"})", "mode=audio_video does not accept video_path"},
      {R"({"mode":"audio_video"})", std::nullopt},
      {R"({"mode":"extend"})", "mode=extend requires video_path"},
      {R"({"mode":"extend","video_path":"v","retake_start_frame":1,"retake_end_frame":2})",
       "mode=extend does not accept retake_start_frame / retake_end_frame; use mode=retake"},
      {R"({"mode":"extend","video_path":"v","extend_after_frame":8})", std::nullopt},
      {R"({"mode":"retake","retake_start_frame":1,"retake_end_frame":2})",
       "retake_{start,end}_frame requires video_path (set mode=retake)"},
      {R"({"mode":"retake","video_path":"v"})", "mode=retake requires both retake_start_frame and retake_end_frame"},
      {R"({"mode":"retake","video_path":"v","retake_start_frame":1,"retake_end_frame":2,"extend_after_frame":1})",
       "mode=retake does not accept extend_after_frame; use mode=extend"},
      {R"({"mode":"retake","video_path":"v","retake_start_frame":1,"retake_end_frame":2,"extend_context_frames":1})",
       "mode=retake does not accept extend_context_frames; use mode=extend"},
  };
  for (const auto& c : cases) {
    // Dropping the first brace splices the parameters in behind the prompt: {"mode":"i2v"} becomes
    // {"prompt":"p","mode":"i2v"}.
    std::string text = R"({"prompt":"p",)" + c.params.substr(1);
    // The splice would turn {} into {"prompt":"p",}, whose trailing comma is not valid JSON, so
    // this case gets its own text.
    if (c.params == "{}") text = R"({"prompt":"p"})";
    auto r = read_ok<GenerateVideoRequest>(text);
    EXPECT_EQ(r.validate(), c.message) << c.params;
  }
}

TEST(VideoRequestValidate, EffectiveMode) {
  // The request is a temporary, but the returned view points into the static `names` array and so
  // stays valid after it is gone.
  auto mode_of = [](std::string_view params) {
    return video_mode_name(read_ok<GenerateVideoRequest>(std::string(params)).effective_mode());
  };
  EXPECT_EQ(mode_of(R"({"prompt":"p"})"), "t2v");
  EXPECT_EQ(mode_of(R"({"prompt":"p","image_path":"i"})"), "i2v");
  // Video outranks image when the mode is inferred. `validate` refuses this pair, so the answer
  // only shows the precedence.
  EXPECT_EQ(mode_of(R"({"prompt":"p","video_path":"v","image_path":"i"})"), "extend");
  // One bound is enough to infer retake, although `validate` asks for both.
  EXPECT_EQ(mode_of(R"({"prompt":"p","video_path":"v","retake_end_frame":3})"), "retake");
  // A mode that is set wins over what the inputs suggest; without it the video would give
  // "extend".
  EXPECT_EQ(mode_of(R"({"prompt":"p","video_path":"v","mode":"audio_video"})"), "audio_video");
}

TEST(SpeechResultWrite, TextInDeclarationOrderValuesInKeyOrder) {
  TranscribeResult bare{"hello", std::nullopt, std::nullopt, {}};
  // An empty word list is left out just like the absent optionals, so a transcript without timings
  // is only its text.
  EXPECT_EQ(bare.serialize(), R"({"text":"hello"})");
  EXPECT_EQ(to_model_text(transcribe_result_to_json(bare)), R"({"text":"hello"})");
  // Covers escaping of the quotes and the newline, while the accented letter is written unescaped.
  // The infinite start becomes null, and its key stays in the word object.
  TranscribeResult full{"a \"b\"\n\u00e9", "Parakeet", "en",
                        {{0.5f, 1.25f, "a"}, {std::numeric_limits<float>::infinity(), 2.0f, "b"}}};
  EXPECT_EQ(full.serialize(),
            "{\"text\":\"a \\\"b\\\"\\n\u00e9\",\"model_used\":\"Parakeet\",\"language\":\"en\",\"words\":"
            R"([{"start":0.5,"end":1.25,"text":"a"},{"start":null,"end":2.0,"text":"b"}]})");
  // Sorting reaches the nested objects too: each word now has "end" before "start". The words
  // themselves keep their order.
  EXPECT_EQ(to_model_text(transcribe_result_to_json(full)),
            "{\"language\":\"en\",\"model_used\":\"Parakeet\",\"text\":\"a \\\"b\\\"\\n\u00e9\",\"words\":"
            R"([{"end":1.25,"start":0.5,"text":"a"},{"end":2.0,"start":null,"text":"b"}]})");

  SynthesizeResult plain{"/t/speech.wav", "audio/wav", std::nullopt, std::nullopt};
  EXPECT_EQ(plain.serialize(), R"({"audio_path":"/t/speech.wav","media_type":"audio/wav"})");
  SynthesizeResult named{"/t/s.mp3", "audio/mpeg", "eleven", "JBF"};
  EXPECT_EQ(named.serialize(), R"({"audio_path":"/t/s.mp3","media_type":"audio/mpeg","model_used":"eleven","voice_used":"JBF"})");
  // The two texts agree only because the declaration order of this record is also the byte order
  // of its keys. A new member declared out of that order, when present, would break the equality.
  EXPECT_EQ(to_model_text(synthesize_result_to_json(named)), named.serialize());
}

}  // namespace
}  // namespace vek::records
