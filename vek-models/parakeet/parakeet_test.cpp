// Loading, the conformer encoder and TDT decoding of the recogniser, on checkpoints written by
// tests/make_parakeet_fixture.py at the fixed widths: numbers against its numpy reference, and
// a transcription whose output is known by construction.
#include "vek-models/parakeet/parakeet.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <variant>

#include <gtest/gtest.h>

#include "vek-array/ops.hpp"
#include "vek-base/log.hpp"
#include "vek-models/common/detail/device.hpp"
#include "vek-models/parakeet/testing/parakeet_fixture.hpp"

namespace vek::backend {
namespace {

namespace fs = std::filesystem;
namespace ar = vek::array;
using testing::expect_close_absolute;
using testing::failure_text;

// The UTF-8 bytes of U+2581, which vocabulary pieces carry in front to mark the start of a word.
// It takes three bytes, so code that strips it must remove three chars, not one.
constexpr std::string_view kMark = "\xE2\x96\x81";

// The fixture folder and both models are made once for the suite and shared by its tests, so a
// test that altered a model would change what later tests see. "random" is compared with reference
// numbers, "designed" with an output fixed in advance.
class Parakeet : public ::testing::Test {
 protected:
  // A failed load leaves its pointer null instead of stopping here; SetUp then reports it as a
  // failure of each test.
  static void SetUpTestSuite() {
    fixture_ = new testing::ParakeetFixture(false);
    if (!fixture_->ok()) return;
    auto r = load_parakeet_model(fixture_->dir() / "random");
    if (r) random_ = new ParakeetBackend(std::move(*r));
    auto d = load_parakeet_model(fixture_->dir() / "designed");
    if (d) designed_ = new ParakeetBackend(std::move(*d));
  }
  // Deleting a model that never loaded is a no-op. Deleting the fixture also removes its folder
  // from disk, so no test may rely on those files afterwards.
  static void TearDownTestSuite() {
    delete random_;
    delete designed_;
    delete fixture_;
  }
  // A fatal failure here makes gtest skip the test body, which is why the bodies dereference the
  // models and the fixture without checks.
  void SetUp() override {
    ASSERT_TRUE(fixture_->ok());
    ASSERT_NE(random_, nullptr);
    ASSERT_NE(designed_, nullptr);
  }
  // The fixture reports dimensions as a plain int64 vector, which is copied into the array
  // library's shape type. Without `shape` the dimensions are not read at all.
  static std::vector<float> floats(const std::string& path, ar::Shape* shape = nullptr) {
    std::vector<int64_t> dims;
    auto v = fixture_->floats(path, shape ? &dims : nullptr);
    if (shape) shape->assign(dims.begin(), dims.end());
    return v;
  }
  static Array array(const std::string& path) {
    ar::Shape shape;
    auto v = floats(path, &shape);
    return Array::from_vector(std::move(v), shape);
  }
  // Each reference entry is a three-number array in the field order of TdtEmission: first encoder
  // frame, duration in frames, token id.
  static std::vector<TdtEmission> emissions(const std::string& path) {
    std::vector<TdtEmission> out;
    for (const auto& e : fixture_->at(path).as_array()) {
      const auto& a = e.as_array();
      out.push_back({a[0].as_u64(), a[1].as_u64(), static_cast<uint32_t>(a[2].as_u64())});
    }
    return out;
  }
  static inline testing::ParakeetFixture* fixture_ = nullptr;
  static inline ParakeetBackend* random_ = nullptr;
  static inline ParakeetBackend* designed_ = nullptr;
};

// A successful load yields a placeholder text, so comparing it with an expected error fails as an
// ordinary mismatch instead of reading an error that is not there.
std::string load_error(const fs::path& dir) {
  auto b = load_parakeet_model(dir);
  return b ? "(loaded)" : failure_text(b.error());
}

// Binary mode keeps line endings and control bytes as given, which the CRLF case and the WAV bytes
// depend on. The temporary stream closes at the end of the statement, so the file is complete on
// return.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// ---- loading ----

TEST_F(Parakeet, LoadsTheFixedLayersAndOptionalBiases) {
  const ParakeetBackend& b = *random_;
  ASSERT_EQ(b.encoder.layers.size(), 24u);
  ASSERT_EQ(b.prediction.lstm.size(), 2u);
  EXPECT_EQ(b.vocabulary.size(), 32u);
  EXPECT_EQ(b.vocabulary[0], "<unk>");
  EXPECT_EQ(b.encoder.layers[23].mhsa.q_proj.weight.shape(), (ar::Shape{1024, 1024}));
  EXPECT_FLOAT_EQ(b.encoder.layers[5].final_norm.eps, 1e-5f);
  EXPECT_TRUE(b.prediction.lstm[1].bias.has_value());
  EXPECT_TRUE(b.joint.duration_proj.bias.has_value());
  // The designed folder reads its files in path order: b.safetensors replaces a's tensors.
  EXPECT_EQ(*designed_->encoder.layers[0].final_norm.weight.to_vector<float>(), std::vector<float>(1024, 1.0f));

  // This checkpoint lacks the optional biases, and each absence must show as an empty optional
  // rather than as a load error.
  auto no_optional = load_parakeet_model(fixture_->dir() / "no_optional");
  ASSERT_TRUE(no_optional) << no_optional.error().message();
  EXPECT_FALSE(no_optional->prediction.proj.bias.has_value());
  EXPECT_FALSE(no_optional->prediction.lstm[0].bias.has_value());
  EXPECT_FALSE(no_optional->joint.encoder_proj.bias.has_value());
  // The layer norm's bias is required, unlike those above. It is missing from the last layer,
  // index 23, and the error must name the full tensor path.
  EXPECT_EQ(load_error(fixture_->dir() / "missing_bias"),
            "inference failed: missing tensor: encoder.layers.23.final_norm.bias");
}

TEST_F(Parakeet, LoadingEventsAndTheDevice) {
  vek::log::CaptureSink sink;
  vek::log::set_min_level(vek::log::Level::info);
  // The load reads this variable, so it has to be set before the call.
  setenv("VEK_MLX_DEVICE", "cpu", 1);
  ASSERT_TRUE(load_parakeet_model(fixture_->dir() / "no_optional"));
  EXPECT_EQ(default_device(), Device::cpu);
  std::vector<std::string> messages;
  for (const auto& r : sink.records()) {
    if (r.target != "vek_inference::backend::mlx_parakeet") continue;
    std::string line = r.message;
    // The folder differs from run to run and the tensor count is not under test, so both values
    // are masked; the other fields must match exactly.
    for (const auto& f : r.fields) line += " " + f.key + "=" + (f.key == "model_dir" || f.key == "tensors" ? "*" : f.value);
    messages.push_back(line);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"loading Parakeet-TDT model via MLX model_dir=*", "vocabulary loaded vocab_size=2",
                                                "loading safetensors weights", "tensors loaded tensors=*",
                                                "conformer encoder loaded layers=24",
                                                "prediction network loaded lstm_layers=2 hidden=640",
                                                "joint network loaded", "Parakeet-TDT model loaded successfully"}));
  // The value is compared case-sensitively: "cpu" selected the CPU above, while "CPU" does not and
  // gives the GPU. The change from one to the other is what proves that the failed load set the
  // device.
  setenv("VEK_MLX_DEVICE", "CPU", 1);
  (void)load_parakeet_model(fixture_->dir() / "no_such_folder");
  EXPECT_EQ(default_device(), Device::gpu);  // set anew even by a failed load
  // The variable belongs to the whole process, so leaving it set would steer the device choice of
  // every later load in this binary.
  unsetenv("VEK_MLX_DEVICE");
}

TEST(ParakeetVocabulary, FilesAndTheirRules) {
  const fs::path root = fs::path(::testing::TempDir()) / "parakeet-vocab";
  // Clears what an interrupted earlier run may have left, since a stray tokenizer.vocab would
  // change which file a case reads.
  fs::remove_all(root);
  // In the object case the ids only give the order: b=1, a=0, c=5 becomes a, b, c with no filler
  // for ids 2 to 4, while -1 and 1.5 are dropped. An empty tokenizer.vocab is an error even beside
  // a usable tokenizer.json, so there is no falling back.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;
    // A token list means the load must succeed with exactly these entries; a string means it must
    // fail with a message that begins this way.
    std::variant<std::vector<std::string>, std::string> want;
  } cases[] = {
      {"crlf", {{"tokenizer.vocab", "a\r\nb"}}, std::vector<std::string>{"a", "b"}},
      {"empty lines", {{"tokenizer.vocab", "a\n\nb\n"}}, std::vector<std::string>{"a", "", "b"}},
      {"whole lines", {{"tokenizer.vocab", std::string(kMark) + "x\t-1.5\n"}}, std::vector<std::string>{std::string(kMark) + "x\t-1.5"}},
      {"vocab first", {{"tokenizer.vocab", ""}, {"tokenizer.json", R"({"model":{"vocab":{"a":0}}})"}}, "empty vocabulary file"},
      {"object by id", {{"tokenizer.json", R"({"model":{"vocab":{"b":1,"a":0,"c":5,"n":-1,"f":1.5}}})"}},
       std::vector<std::string>{"a", "b", "c"}},
      {"equal ids in key order", {{"tokenizer.json", R"({"model":{"vocab":{"z":0,"y":0}}})"}}, std::vector<std::string>{"y", "z"}},
      {"array of strings", {{"tokenizer.json", R"({"model":{"vocab":["a",1,"b"]}})"}}, std::vector<std::string>{"a", "b"}},
      {"only negative", {{"tokenizer.json", R"({"model":{"vocab":{"x":-1}}})"}}, "could not extract vocabulary from tokenizer.json"},
      {"pairs", {{"tokenizer.json", R"({"model":{"vocab":[["a",0.5],["b",-1]]}})"}}, "could not extract vocabulary from tokenizer.json"},
      {"no model", {{"tokenizer.json", R"({"vocab":["a"]})"}}, "could not extract vocabulary from tokenizer.json"},
      {"bad json", {{"tokenizer.json", "{"}}, "parse tokenizer.json: "},
      {"neither", {{"config.json", "{}"}}, "neither tokenizer.vocab nor tokenizer.json found"},
  };
  for (const Case& c : cases) {
    const fs::path dir = root / c.name;
    for (const auto& [file, text] : c.files) write(dir / file, text);
    auto got = load_parakeet_vocabulary(dir);
    if (const auto* tokens = std::get_if<std::vector<std::string>>(&c.want)) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *tokens) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // Only the start is compared, because the JSON case's message goes on with the parser's own
      // wording after "parse tokenizer.json: ".
      EXPECT_TRUE(got.error().message().starts_with(std::get<std::string>(c.want))) << c.name << ": " << got.error().message();
      // The model load fails the same way before any weight file is looked for.
      EXPECT_EQ(load_error(dir), "inference failed: " + got.error().message()) << c.name;
    }
  }
  fs::remove_all(root);
}

// ---- encoder ----

TEST_F(Parakeet, EncoderStepsMatchTheReference) {
  // The first two stages are checked on reference inputs rather than on each other's output, so an
  // error in subsampling cannot also show up as a failure of the conformer layer.
  const ConformerEncoder& enc = random_->encoder;
  // Adds the batch axis in front; -1 lets the frame count follow from the 128 values per frame.
  Array features = ar::reshape(array("random.features"), {1, -1, 128});
  Array sub = conv_subsampling_forward(enc.subsampling, features);
  ASSERT_TRUE(sub.ok()) << sub.error().message;
  expect_close_absolute(*sub.to_vector<float>(), floats("random.subsampled"), 2e-5f, "subsampling");

  Array subsampled = ar::expand_dims(array("random.subsampled"), 0);
  Array layer0 = conformer_layer_forward(enc.layers[0], subsampled);
  ASSERT_TRUE(layer0.ok()) << layer0.error().message;
  expect_close_absolute(*layer0.to_vector<float>(), floats("random.layer0"), 2e-5f, "one conformer layer");
  // Attention in blocks of two query rows gives the same as the whole sequence at once.
  Array whole = conformer_attention_forward(enc.layers[3].mhsa, subsampled);
  // The last argument is the number of query rows per block. Splitting may change the rounding,
  // hence a tolerance instead of equality.
  Array blocked = conformer_attention_forward(enc.layers[3].mhsa, subsampled, 2);
  expect_close_absolute(*blocked.to_vector<float>(), *whole.to_vector<float>(), 1e-5f, "blocked attention");

  // The whole encoder runs from the features here, so rounding differences build up through all 24
  // layers and the tolerance is wider than for a single step.
  auto encoded = conformer_encoder_forward(*random_, features);
  ASSERT_TRUE(encoded) << encoded.error().message();
  ar::Shape shape;
  auto want = floats("random.encoded", &shape);
  EXPECT_EQ(encoded->shape(), (ar::Shape{1, shape[0], 1024}));
  expect_close_absolute(*encoded->to_vector<float>(), want, 1e-4f, "24 layers");

  expect_close_absolute(*relative_position_bias(enc.layers[0].mhsa, 5).to_vector<float>(), floats("random.pos_bias"), 1e-6f,
               "position bias");
}

TEST(ParakeetEncoder, PositionBiasIsLinearInTheDistance) {
  ConformerAttention a;
  // Only head 2 gets a slope and an offset; the others stay zero, so values taken from the wrong
  // head would show as zeros.
  std::vector<float> w(8, 0.0f), b(8, 0.0f);
  w[2] = 2.0f;
  b[2] = 0.5f;
  a.pos_bias = {Array::from_vector(w, {8, 1}), Array::from_vector(b, {8})};
  Array bias = relative_position_bias(a, 3);
  ASSERT_EQ(bias.shape(), (ar::Shape{1, 8, 3, 3}));
  auto head = *ar::slice_axis(bias, 1, 2, 3).to_vector<float>();
  // The entry at row i, column j is 2 * (i - j) + 0.5: the diagonal gives 0.5, (0, 2) gives -3.5
  // and (2, 0) gives 4.5. The sign matters, so swapping rows and columns would fail here.
  EXPECT_EQ(head, (std::vector<float>{0.5f, -1.5f, -3.5f, 2.5f, 0.5f, -1.5f, 4.5f, 2.5f, 0.5f}));
}

TEST_F(Parakeet, ShortInputsGiveOneEncoderFrame) {
  // Subsampling halves the frame count three times, rounding up each time, so any count from 1 to
  // 8 ends as one frame and never as zero.
  for (size_t n : {1u, 400u}) {
    auto f = log_mel_spectrogram(std::vector<float>(n, 0.25f));
    ASSERT_TRUE(f);
    auto e = conformer_encoder_forward(*random_, *f);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->shape(), (ar::Shape{1, 1, 1024}));
  }
  auto f = log_mel_spectrogram(std::vector<float>(16000, 0.0f));
  EXPECT_EQ(conformer_encoder_forward(*random_, *f)->dim(1), 13);  // 99 -> 50 -> 25 -> 13
}

// ---- decoding ----

TEST_F(Parakeet, PredictionAndJointStepsMatchTheReference) {
  const PredictionNetwork& net = random_->prediction;
  // The caller carries the LSTM state: each step takes one and returns the next, so the sequence
  // 5, 7 is two calls with the first call's state passed on.
  auto first = prediction_step(net, 5, initial_lstm_state(net));
  ASSERT_TRUE(first) << first.error().message();
  expect_close_absolute(*first->output.to_vector<float>(), floats("random.pred_5"), 1e-5f, "prediction on 5");
  auto second = prediction_step(net, 7, first->state);
  ASSERT_TRUE(second);
  expect_close_absolute(*second->output.to_vector<float>(), floats("random.pred_5_7"), 1e-5f, "prediction on 5 then 7");
  // The states of the two LSTM layers are joined along the first axis, layer 0 first, to line up
  // with the reference array.
  auto h = *ar::concatenate({second->state[0].h, second->state[1].h}, 0).to_vector<float>();
  auto c = *ar::concatenate({second->state[0].c, second->state[1].c}, 0).to_vector<float>();
  expect_close_absolute(h, floats("random.h_5_7"), 1e-5f, "hidden states");
  expect_close_absolute(c, floats("random.c_5_7"), 1e-5f, "cell states");

  Array encoded = ar::expand_dims(array("random.encoded"), 0);
  // Takes encoder frame 2 alone, as the joint network works on one frame and one prediction output
  // at a time.
  Array e = ar::reshape(ar::slice_axis(encoded, 1, 2, 3), {1, 1024});
  auto logits = joint_step(random_->joint, e, second->output);
  ASSERT_TRUE(logits);
  expect_close_absolute(logits->token, floats("random.token_logits"), 2e-5f, "token logits");
  expect_close_absolute(logits->duration, floats("random.duration_logits"), 2e-5f, "duration logits");

  // A fed-back token outside the embedding table is refused, not read from elsewhere.
  auto outside = prediction_step(net, 33, initial_lstm_state(net));
  // The table's 33 rows make 0 to 32 the valid ids, so 33 is the first one refused.
  ASSERT_FALSE(outside);
  EXPECT_EQ(failure_text(outside.error()),
            "inference failed: prediction network: token id 33 is outside the embedding table of 33 rows");
}

TEST_F(Parakeet, GreedyDecodingMatchesTheReference) {
  // The margin is far above the 2e-5 tolerance allowed for the logits, so small numeric
  // differences between platforms cannot flip a greedy choice and change the emissions.
  ASSERT_GT(fixture_->at("random.smallest_margin").as_f64(), 0.05);  // decisions far from ties
  // Decoding starts from the reference encoding, which keeps encoder differences out of this
  // comparison.
  Array encoded = ar::expand_dims(array("random.encoded"), 0);
  auto d = parakeet_tdt_decode(encoded, random_->prediction, random_->joint, random_->vocabulary);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->emissions, emissions("random.emissions"));
}

TEST_F(Parakeet, NoFramesHitTheStepCap) {
  vek::log::CaptureSink sink;
  vek::log::set_min_level(vek::log::Level::info);
  // With zero frames the step cap is also zero, so the cap counts as reached before any step. That
  // gives a warning and an empty result, not an error.
  auto d = parakeet_tdt_decode(ar::zeros({1, 0, 1024}), random_->prediction, random_->joint, random_->vocabulary);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, "");
  auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, vek::log::Level::warn);
  EXPECT_EQ(records[0].message, "parakeet TDT decode hit step cap — transcription may be truncated");
  std::vector<std::string> fields;
  for (const auto& f : records[0].fields) fields.push_back(f.key + "=" + f.value);
  EXPECT_EQ(fields, (std::vector<std::string>{"num_frames=0", "max_steps=0", "emitted_tokens=0"}));
}

// The first of equal maxima wins and NaN entries are passed over, even at index 0: {nan, 1, nan,
// 2} gives 3. With nothing comparable, or no entries, the result is 0. In {-inf, -5} the finite
// value must still win.
TEST(ParakeetDecode, ArgmaxTiesNanAndInfinity) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> v;
    uint64_t want;
  } cases[] = {{{1, 3, 3, 2}, 1}, {{nan, 1, nan, 2}, 3}, {{nan, nan}, 0}, {{-inf, -inf}, 0}, {{-inf, -5}, 1}, {{}, 0}};
  for (const Case& c : cases) EXPECT_EQ(tdt_argmax(c.v), c.want);
}

TEST(ParakeetDecode, WordsFromPieces) {
  const std::string m(kMark);
  // The ids are the positions in this list, 0 to 6, so 7 below is the first id outside it. In the
  // last piece both leading markers are stripped but the inner one stays, giving "x▁y".
  const std::vector<std::string> vocab = {"<blk>", m + "the", m + "c", "at", m, "cat", m + m + "x" + m + "y"};
  auto words = [&](std::vector<TdtEmission> e) { return group_word_timings(e, vocab); };
  // Emissions are {frame, duration, id} and a frame lasts 0.08 s. "cat" joins "▁c" at frame 5 and
  // "at" at frame 6 lasting 2, so it runs from 5 * 0.08 = 0.40 to (6 + 2) * 0.08 = 0.64.
  EXPECT_EQ(words({{3, 1, 1}, {5, 1, 2}, {6, 2, 3}}),
            (std::vector<WordTiming>{{0.24f, 0.32f, "the"}, {0.40f, 0.64f, "cat"}}));
  // A marker alone splits nothing and moves no end time.
  EXPECT_EQ(words({{3, 1, 1}, {4, 9, 4}, {5, 1, 5}}), (std::vector<WordTiming>{{0.24f, 0.48f, "thecat"}}));
  // A duration of zero is valid and makes the word end where it starts, at 7 * 0.08 = 0.56.
  EXPECT_EQ(words({{7, 0, 2}}), (std::vector<WordTiming>{{0.56f, 0.56f, "c"}}));
  // Unmarked first piece starts a word; ids outside the vocabulary are left out.
  EXPECT_EQ(words({{2, 1, 3}, {3, 1, 7}, {4, 1, 6}}),
            (std::vector<WordTiming>{{0.16f, 0.24f, "at"}, {0.32f, 0.40f, "x" + m + "y"}}));
  // The end saturates instead of wrapping.
  auto far = words({{UINT64_MAX - 1, 5, 1}});
  ASSERT_EQ(far.size(), 1u);
  // Wrapping would turn UINT64_MAX - 1 + 5 into 3 and end the word at 0.24, before its start. The
  // product is formed in double and then narrowed, so the comparison can be exact.
  EXPECT_EQ(far[0].end, static_cast<float>(static_cast<double>(UINT64_MAX) * 0.08));
}

TEST_F(Parakeet, TranscribesAKnownOutput) {
  vek::log::CaptureSink sink;
  vek::log::set_min_level(vek::log::Level::info);
  auto r = transcribe_parakeet(*designed_, fixture_->wav("bursts"));
  ASSERT_TRUE(r) << r.error().message();
  // Pieces ▁the ▁c at ▁ ▁s it <31: outside the vocabulary> ▁down, on the frames of sound.
  EXPECT_EQ(r->text, "the cat  sit down");
  // The lone marker shows in the text as a second space but makes no word of its own, and the id
  // outside the vocabulary adds nothing, which leaves four words.
  EXPECT_EQ(r->words, (std::vector<WordTiming>{{0.32f, 0.40f, "the"},
                                               {0.40f, 0.56f, "cat"},
                                               {1.04f, 1.12f, "sit"},
                                               {1.44f, 1.52f, "down"}}));
  std::vector<std::string> lines;
  for (const auto& rec : sink.records()) {
    if (rec.target != "vek_inference::backend::mlx_parakeet") continue;
    std::string line = rec.message;
    for (const auto& f : rec.fields) line += " " + f.key + "=" + (f.key == "path" ? "*" : f.value);
    lines.push_back(line);
  }
  // The numbers follow from one another: 26880 samples at 16 kHz are 1.68 s, and 167 mel frames
  // halve to 84, 42 and 21 encoder frames. The vocabulary's 31 entries end at id 30, so the
  // emitted 31 is counted once as outside.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "transcribing audio (detailed) path=*", "audio loaded samples=26880 duration_secs=1.68",
                       "mel spectrogram computed mel_frames=167", "encoder forward complete encoder_frames=21",
                       "parakeet: emitted token id outside vocab range — model/vocab mismatch oov_count=1 vocab_size=31",
                       "transcription complete text_len=17 word_count=4"}));
  // The emissions themselves, by construction.
  auto samples = read_wav_samples(fixture_->wav("bursts"));
  // Repeats the transcription's stages by hand, because its result carries only text and words,
  // not the emissions.
  auto encoded = conformer_encoder_forward(*designed_, *log_mel_spectrogram(*samples));
  auto d = parakeet_tdt_decode(*encoded, designed_->prediction, designed_->joint, designed_->vocabulary);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->emissions, emissions("designed.emissions"));
  EXPECT_EQ(*transcribe_parakeet_text(*designed_, fixture_->wav("bursts")), "the cat  sit down");
}

TEST_F(Parakeet, AudioWithoutSamplesAndBadFiles) {
  // One byte of 16-bit audio: no samples, no model computation, no further events.
  const fs::path one = fixture_->dir() / "one_byte.wav";
  // The explicit length of 45 is needed because the literal contains zero bytes, at which a plain
  // C string would end. It covers a 44-byte header for 16 kHz mono 16-bit PCM and one data byte,
  // half a sample.
  std::string bytes("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x01\0\0\0z", 45);
  write(one, bytes);
  vek::log::CaptureSink sink;
  vek::log::set_min_level(vek::log::Level::info);
  auto r = transcribe_parakeet(*designed_, one);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "");
  EXPECT_TRUE(r->words.empty());
  EXPECT_EQ(sink.records().size(), 1u);
  // This file holds float samples, format tag 3, and must be refused rather than have its bytes
  // read as 16-bit integers.
  auto bad = transcribe_parakeet(*designed_, fixture_->wav("speech_float"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(failure_text(bad.error()), "inference failed: unsupported WAV format 3, only PCM (1) supported");
}

}  // namespace
}  // namespace vek::backend
