// The LTX transformer on the small checkpoint of tests/make_ltx_dit_fixture.py: loading, the
// outputs for a per-sample and a per-token timestep, with and without audio, and the stage
// dumps, each against the numpy reference; the refusals.
#include "vek-models/ltx/ltx_transformer.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-models/ltx/testing/ltx_dit_fixture.hpp"

namespace fs = std::filesystem;
namespace ar = vek::array;
using namespace vek::backend;
using vek::backend::testing::expect_close;
using vek::backend::testing::LtxDitFixture;

namespace {

// The fixture's weights are float32 and the entry casts to bfloat16 are reproduced by the
// reference, so what is left is float32 against float64 arithmetic.
constexpr float kTol = 1e-4f;

// Reads a dump's raw float32 values. The shape is the caller's expectation and is not taken from
// the .meta file, so it must match the number of values: [1, 12, 128] needs 1536 floats, or 6144
// bytes.
ar::Array read_dump(const fs::path& dir, const std::string& name, ar::Shape shape) {
  auto bytes = vek::file::read_all(dir / (name + ".bin"));
  // A missing dump becomes a failed array that names it, so the helper needs no assertion of its
  // own.
  if (!bytes) return ar::Array::failed(vek::Error("no dump " + name));
  std::vector<float> v(bytes->size() / 4);
  std::memcpy(v.data(), bytes->data(), v.size() * 4);
  return ar::Array::from_vector(std::move(v), std::move(shape));
}

// The fixture, the loaded model, the rotary tables and one forward result are built once for the
// suite and shared. Tests must treat them as read-only and copy what they want to change, as the
// weight map and the block parameters are copied below.
class LtxTransformerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new LtxDitFixture;
    // A failed ASSERT returns from this function at once, leaving the later pointers null;
    // teardown still works, because deleting a null pointer does nothing.
    ASSERT_TRUE(fixture_->ok());
    config_ = fixture_->config();
    auto t = load_ltx_transformer(fixture_->weights(), config_);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    transformer_ = new LtxTransformer(std::move(*t));
    const auto& g = fixture_->meta("grid").as_array();
    auto rope = build_ltx_rope_tables(g[0].as_i64(), g[1].as_i64(), g[2].as_i64(),
                                      fixture_->meta("audio_frames").as_i64(), config_.heads, config_.head_dim,
                                      config_.audio_heads, config_.audio_head_dim,
                                      static_cast<float>(fixture_->meta("fps").as_f64()));
    ASSERT_TRUE(rope.has_value()) << rope.error().message();
    rope_ = new LtxRopeTables(std::move(*rope));
    // The first forward call of the process writes the stage dumps.
    char tmpl[] = "/tmp/ltx-dumps-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    dumps_ = mkdtemp(tmpl);
    setenv("VEK_DUMP_LTX_STAGE", dumps_.c_str(), 1);
    // This must stay the first forward call of the process, made while the variable is set: the
    // dump test reads the files it writes, and the scalar test compares its outputs.
    scalar_ = new LtxTransformerOutput(forward(sigma(), true));
    unsetenv("VEK_DUMP_LTX_STAGE");
  }
  static void TearDownTestSuite() {
    delete scalar_;
    delete rope_;
    delete transformer_;
    delete fixture_;
    fs::remove_all(dumps_);
  }

  // A single-element array, the [N] form of the timestep with N = 1.
  static ar::Array sigma() {
    return ar::Array::from_vector(std::vector<float>{static_cast<float>(fixture_->meta("sigma").as_f64())});
  }
  // audio_context matters only together with audio. Passing true and false gives audio latents
  // without a context, the case in which the blocks skip the audio path.
  static LtxTransformerOutput forward(const ar::Array& timestep, bool audio, bool audio_context = true,
                                      const std::optional<ar::Array>& sample = std::nullopt) {
    const LtxDitFixture& f = *fixture_;
    std::optional<ar::Array> al, ac;
    if (audio) al = f.input("audio_latents");
    if (audio && audio_context) ac = f.input("audio_context");
    return ltx_transformer_forward(*transformer_, f.input("latents"), f.input("context"), timestep, al, ac, *rope_,
                                   sample);
  }

  static inline LtxDitFixture* fixture_ = nullptr;
  static inline LtxConfig config_;
  static inline LtxTransformer* transformer_ = nullptr;
  static inline LtxRopeTables* rope_ = nullptr;
  static inline LtxTransformerOutput* scalar_ = nullptr;
  static inline fs::path dumps_;
};

TEST_F(LtxTransformerTest, LoadsEveryModuleUnderTheCheckpointNames) {
  const LtxTransformer& t = *transformer_;
  ASSERT_EQ(t.transformer_blocks.size(), 3u);
  EXPECT_TRUE(t.patchify_proj.quantized);
  EXPECT_EQ(t.patchify_proj.group_size, 64);
  EXPECT_EQ(t.patchify_proj.bits, 4);
  // Quantization is decided per module: the same projection is quantized in block 0 and dense in
  // block 1, so a loader that applied one setting to the whole model would fail here.
  EXPECT_TRUE(t.transformer_blocks[0].attn1.to_q.quantized);
  EXPECT_FALSE(t.transformer_blocks[1].attn1.to_q.quantized);
  EXPECT_TRUE(t.transformer_blocks[0].audio_attn1.to_q.quantized);
  EXPECT_FALSE(t.adaln_single.linear.quantized);
  EXPECT_FALSE(t.transformer_blocks[1].audio_ff.proj_in.quantized);
  // A bias is optional per layer; of the two audio projections only the input one has it in this
  // checkpoint.
  EXPECT_TRUE(t.audio_patchify_proj.bias.has_value());
  EXPECT_FALSE(t.audio_proj_out.bias.has_value());
  const LtxTransformerBlock& b = t.transformer_blocks[2];
  EXPECT_EQ(b.attn2.heads, config_.heads);
  EXPECT_EQ(b.attn2.head_dim, config_.head_dim);
  // Both cross-modal directions use the audio head geometry, including the one whose queries are
  // video.
  EXPECT_EQ(b.audio_to_video_attn.heads, config_.audio_heads);
  EXPECT_EQ(b.video_to_audio_attn.head_dim, config_.audio_head_dim);
  // Five rows: four for the scales and shifts of the two directions and one for the gate.
  EXPECT_EQ(b.scale_shift_table_a2v_ca_video.shape(), (ar::Shape{5, 128}));
}

TEST_F(LtxTransformerTest, AMissingTensorFailsTheLoadWithItsName) {
  struct Case {
    std::string drop, want;
  };
  // The cases reach different loaders: a block table, an attention norm, a quantizable linear
  // layer, a dense layer and a timestep embedding. The wording differs between them: quantizable
  // layers say "missing" and the name, the others "missing tensor:" and the name.
  for (const Case& c :
       {Case{"transformer.transformer_blocks.2.scale_shift_table_a2v_ca_video",
             "missing tensor: transformer.transformer_blocks.2.scale_shift_table_a2v_ca_video"},
        Case{"transformer.transformer_blocks.1.audio_attn2.k_norm.weight",
             "missing tensor: transformer.transformer_blocks.1.audio_attn2.k_norm.weight"},
        Case{"transformer.transformer_blocks.0.attn1.to_gate_logits.weight",
             "missing transformer.transformer_blocks.0.attn1.to_gate_logits.weight"},
        Case{"transformer.audio_patchify_proj.weight", "missing tensor: transformer.audio_patchify_proj.weight"},
        Case{"transformer.av_ca_v2a_gate_adaln_single.linear.weight",
             "missing transformer.av_ca_v2a_gate_adaln_single.linear.weight"}}) {
    // A fresh copy per case, so that just one tensor is absent each time and the shared fixture
    // keeps its weights.
    ar::WeightMap w = fixture_->weights();
    // Exactly one removal proves that the name exists in the checkpoint; a mistyped name would
    // leave the map complete.
    ASSERT_EQ(w.erase(c.drop), 1u) << c.drop;
    auto t = load_ltx_transformer(w, config_);
    ASSERT_FALSE(t.has_value()) << c.drop;
    EXPECT_EQ(t.error().message(), c.want);
  }
}

TEST_F(LtxTransformerTest, AFolderOfOtherSizesThanTheConfigurationSaysSo) {
  LtxConfig c = config_;
  // The checkpoint has 3 blocks, so this asks for 49. The expected message is about the count,
  // which shows that the check runs before a missing block is looked up.
  c.layers = config_.layers + 46;
  auto t = load_ltx_transformer(fixture_->weights(), c);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(),
            fmt::format("the model folder's configuration does not match the model: transformer.transformer_blocks has "
                        "{} layers, the model has {}",
                        config_.layers, c.layers));
}

TEST_F(LtxTransformerTest, RotaryTablesMatchTheReference) {
  // The four tables are optional, so their presence is asserted before they are dereferenced.
  ASSERT_TRUE(rope_->video && rope_->audio && rope_->video_cross && rope_->audio_cross);
  // Angles reach 10000·π/2 in float32, so a last-place difference of the power moves them by
  // about 1e-3 radians.
  expect_close(rope_->video->first, fixture_->reference("rope_video_cos"), 2e-3f, "video cos");
  // 10000·π/2 is about 15708, and float32 values between 8192 and 16384 lie 2^-10, about 0.00098,
  // apart. The bound of 2e-3 leaves room for roughly two such steps, as sine and cosine change no
  // faster than their angle.
  expect_close(rope_->video->second, fixture_->reference("rope_video_sin"), 2e-3f, "video sin");
  expect_close(rope_->audio_cross->second, fixture_->reference("rope_audio_cross_sin"), 2e-3f, "audio cross sin");
}

TEST_F(LtxTransformerTest, AScalarTimestepMatchesTheReference) {
  // The result comes from the suite's setup. Its status is asserted first, so a failed operation
  // shows its own message and not a mismatch of values.
  ASSERT_TRUE(scalar_->status().has_value()) << scalar_->status().error().message;
  expect_close(scalar_->video, fixture_->reference("video_scalar"), kTol, "video");
  ASSERT_TRUE(scalar_->audio.has_value());
  expect_close(*scalar_->audio, fixture_->reference("audio_scalar"), kTol, "audio");
}

// Conditioning frames sit at noise level 0 while the rest is at σ: the per-token levels
// modulate the video tokens, while the text contexts and the audio stream (whose lengths differ
// from the video's) take σ.
TEST_F(LtxTransformerTest, PerTokenTimestepsReachOnlyTheVideoTokens) {
  const ar::Array tokens = fixture_->input("timestep_tokens");
  // No sample level is passed, so the forward call derives it as the maximum over the tokens.
  LtxTransformerOutput out = forward(tokens, true);
  ASSERT_TRUE(out.status().has_value()) << out.status().error().message;
  expect_close(out.video, fixture_->reference("video_tokens"), kTol, "video");
  ASSERT_TRUE(out.audio.has_value());
  expect_close(*out.audio, fixture_->reference("audio_tokens"), kTol, "audio");

  // The per-sample level given explicitly is the same as the one taken from the tokens.
  LtxTransformerOutput given = forward(tokens, true, true, sigma());
  // The bound is much tighter than kTol because two runs of the same model are compared, not the
  // model with the reference.
  expect_close(given.video, out.video, 1e-6f, "explicit sample level");

  // Every token at σ is the per-sample timestep.
  const int64_t n = tokens.dim(1);
  // With σ on all n tokens the maximum is σ as well, so the text and audio modulation must agree
  // with the per-sample run, not only the video's.
  LtxTransformerOutput flat = forward(ar::full({1, n}, sigma(), ar::Dtype::float32), true);
  expect_close(flat.video, scalar_->video, 1e-6f, "uniform per-token video");
  expect_close(*flat.audio, *scalar_->audio, 1e-6f, "uniform per-token audio");
}

TEST_F(LtxTransformerTest, WithoutAudioOnlyTheVideoStreamRuns) {
  LtxTransformerOutput none = forward(sigma(), false);
  ASSERT_TRUE(none.status().has_value()) << none.status().error().message;
  EXPECT_FALSE(none.audio.has_value());
  expect_close(none.video, fixture_->reference("video_only"), kTol, "no audio latents");
  // Audio latents without an audio context: the blocks skip the audio path.
  LtxTransformerOutput no_context = forward(sigma(), true, false);
  // The latents were projected, but the first block returns no audio state without a context, so
  // there is nothing to project at the end.
  EXPECT_FALSE(no_context.audio.has_value());
  // The unused audio latents must leave no trace in the video.
  expect_close(no_context.video, none.video, 1e-6f, "no audio context");
}

TEST_F(LtxTransformerTest, TheFirstCallDumpsItsStagesAndLaterCallsNothing) {
  // One sample, 12 video tokens, width 128. The same shape serves the final output below.
  const ar::Shape video{1, 12, 128};
  // With 3 blocks the middle is 3 / 2 = 1 and the last is 2. Block 2 is also in the fixed list of
  // dumped indices, so it appears under two names.
  for (const char* name : {"latents_input", "latents_bf16", "timestep_adaln_params", "timestep_embedded",
                           "block02_out", "block_mid01_out", "block_last02_out"}) {
    EXPECT_TRUE(fs::exists(dumps_ / (std::string(name) + ".bin"))) << name;
    EXPECT_TRUE(fs::exists(dumps_ / (std::string(name) + ".meta"))) << name;
  }
  // Block 1 is not in the fixed list and is written only under its middle name.
  EXPECT_FALSE(fs::exists(dumps_ / "block01_out.bin"));
  EXPECT_EQ(*vek::file::read_all(dumps_ / "final_output_video.meta"), "[1, 12, 128]\n");
  expect_close(read_dump(dumps_, "patchify_out", video), fixture_->reference("patchify_out"), kTol, "patchify_out");
  expect_close(read_dump(dumps_, "block00_out", video), fixture_->reference("block00_out"), kTol, "block00_out");
  expect_close(read_dump(dumps_, "final_output_video", video), fixture_->reference("video_scalar"), kTol, "final");

  char tmpl[] = "/tmp/ltx-dumps-again-XXXXXX";
  const fs::path again = mkdtemp(tmpl);
  setenv("VEK_DUMP_LTX_STAGE", again.c_str(), 1);
  // The call has to succeed; otherwise an empty folder could merely mean that it stopped before
  // its dumps.
  ASSERT_TRUE(forward(sigma(), true).status().has_value());
  unsetenv("VEK_DUMP_LTX_STAGE");
  EXPECT_TRUE(fs::is_empty(again));
  fs::remove_all(again);
}

TEST_F(LtxTransformerTest, RefusesTimestepsAndEmbeddingsOfOtherRanks) {
  // Rank 3 is neither per sample nor per token. The forward call returns the error in the video
  // output, and status() reports it from there.
  LtxTransformerOutput out = forward(ar::zeros({1, 12, 1}), true);
  ASSERT_FALSE(out.status().has_value());
  EXPECT_EQ(out.status().error().message, "timestep must be [N] or [B, T], got 3 dimensions");
  // The table is the model's own and valid, so the refusal can only come from the embedding's
  // fourth dimension.
  ar::Array bad = ltx_output_shift_scale(transformer_->scale_shift_table, ar::zeros({1, 1, 1, 128}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "embedded_ts unexpected rank 4");
  // The sizes 3, 5, 2 and 4 are all different, so a result with its axes mixed up could not pass.
  ar::Array sum = ltx_output_shift_scale(ar::ones({2, 4}), ar::ones({3, 5, 4}));
  EXPECT_EQ(sum.shape(), (ar::Shape{3, 5, 2, 4}));
}

// The audio path needs all of its parameters; ltx_transformer_forward always supplies them.
TEST_F(LtxTransformerTest, ABlockRefusesTheAudioPathWithoutItsParameters) {
  const LtxDitFixture& f = *fixture_;
  const LtxTransformer& t = *transformer_;
  // The block is called directly here, so the cast that ltx_transformer_forward makes on the
  // timestep has to be done by hand.
  const ar::Array s = ar::astype(sigma(), ar::Dtype::bfloat16);
  const LtxBlockParams full = ltx_modulation(t, s, s, true).blocks;
  const ar::Array x = ar::qlinear_forward(t.patchify_proj, f.input("latents"));
  const ar::Array xa = dense_linear_forward(t.audio_patchify_proj, f.input("audio_latents"));
  struct Case {
    // A pointer to member lets one loop clear a different optional field in each case.
    std::optional<ar::Array> LtxBlockParams::*member;
    std::string want;
  };
  for (const Case& c : {Case{&LtxBlockParams::audio_prompt, "audio_prompt_emb required when audio is active"},
                        Case{&LtxBlockParams::v2a_gate, "av_ca_v2a_gate_emb required when audio is active"},
                        Case{&LtxBlockParams::audio_cross, "av_ca_audio_emb required when audio is active"}}) {
    // Starting again from the full set leaves exactly one parameter missing per case, so the
    // message must belong to that one.
    LtxBlockParams p = full;
    p.*c.member = std::nullopt;
    auto [v, a] = ltx_transformer_block(t.transformer_blocks[0], x, f.input("context"), xa, f.input("audio_context"),
                                        p, *rope_);
    // The block puts an audio-path error into the video result too, which is why checking v is
    // enough.
    ASSERT_FALSE(v.ok()) << c.want;
    EXPECT_EQ(v.error().message, c.want);
  }
  // The same call with the full set succeeds, so the refusals above come from the cleared fields
  // and not from the inputs.
  auto [v, a] = ltx_transformer_block(t.transformer_blocks[0], x, f.input("context"), xa, f.input("audio_context"),
                                      full, *rope_);
  EXPECT_TRUE(v.ok() && a && a->ok());
}

}  // namespace
