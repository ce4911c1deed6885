// Flux loading and generation on the small checkpoint written by tests/make_flux_fixture.py:
// every stage against its numpy reference, the image file decoded back, and the refusals.
#include "vek-models/flux/flux.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "records/json/json.hpp"
#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-models/flux/flux_steps.hpp"
#include "vek-models/common/detail/image_io.hpp"
#include "vek-models/common/testing/reference.hpp"

namespace fs = std::filesystem;
namespace ar = vek::array;
using namespace vek::backend;

namespace {

using vek::backend::testing::host;
using vek::backend::testing::expect_close;
using vek::backend::testing::read_floats;
using vek::backend::testing::run_fixture_script;
using vek::backend::testing::log_field;

// The noise handed to the reference script, the noise drawn in the transformer test and the
// generation request all use this seed; if they differed, the comparisons would be between
// different images.
constexpr uint64_t kSeed = 7;

std::string message(const InferenceError& e) { return e.message(); }

std::vector<int64_t> ints(const vek::json::Value& v) {
  std::vector<int64_t> out;
  for (const auto& x : v.as_array()) out.push_back(x.as_i64());
  return out;
}

// The checkpoint, its references and one loaded backend are made once for the suite and shared.
// Tests treat them as read-only: those that change weights load a map of their own, and those that
// write files use names of their own under dir_.
class Flux : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the script reads noise.bin, reference.json comes
  // out of the script, and the model can be loaded only with the sizes found in that JSON. A
  // failed assertion leaves full_ null.
  static void SetUpTestSuite() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/flux-fixture-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The noise the pipeline draws for the seed, handed to the reference to denoise.
    ar::Array noise = ar::random::normal({1, 12, 64}, ar::Dtype::float32, 0.0f, 1.0f, ar::random::key(kSeed));
    // 12 tokens of 64 values make 768 floats, written as 3072 raw bytes without a header; the 12
    // are the 4 x 3 patches of an image 64 high and 48 wide at 16 pixels per patch.
    auto values = host(noise);
    std::ofstream(dir_ / "noise.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    ASSERT_TRUE(run_fixture_script("make_flux_fixture.py", {dir_.string(), (dir_ / "noise.bin").string()}));
    auto text = vek::file::read_all(dir_ / "reference.json");
    ASSERT_TRUE(text.has_value());
    ref_ = *vek::json::parse(*text);
    const vek::json::Value& c = *ref_.find("config");
    auto u = [&](std::string_view k) { return static_cast<uint32_t>(c.find(k)->as_i64()); };
    // Values are given by position and share one type, so a swapped pair would still compile and
    // show up only as a failed load or a wrong result.
    config_ = FluxConfig{u("hidden"),        u("head_dim"),   u("heads"),         u("mlp_hidden"),
                         u("double_blocks"), u("single_blocks"), u("clip_hidden"), u("clip_layers"),
                         u("clip_vocab"),    u("clip_max_positions"), u("t5_hidden"), u("t5_layers"),
                         u("t5_vocab"),      u("t5_ff"),      u("t5_heads"),      u("latent_channels")};
    auto full = flux_load_model(dir_ / "full", config_);
    ASSERT_TRUE(full.has_value()) << message(full.error());
    full_ = new FluxBackend(std::move(*full));
  }
  static void TearDownTestSuite() {
    // Deleting is harmless when the setup stopped early, since the pointer is then still null.
    delete full_;
    // The variable's presence is what counts, so even an empty value keeps the folder for
    // inspection.
    if (!std::getenv("VEK_KEEP_FIXTURE")) fs::remove_all(dir_);
  }

  static std::vector<float> ref(std::string_view name) { return read_floats(dir_ / fmt::format("ref_{}.bin", name)); }
  // The .bin files are bare floats, so the shape is looked up in reference.json under the same
  // name.
  static ar::Array ref_array(std::string_view name) {
    std::vector<int64_t> shape = ints(*ref_.find("shapes")->find(name));
    return ar::Array::from_vector(ref(name), ar::Shape(shape.begin(), shape.end()));
  }
  static std::string prompt() { return ref_.find("prompt")->as_string(); }
  // Size, steps and seed belong to the reference: 48 x 64 pixels give the 12 tokens of the shared
  // noise, and the expected pixels hold for two steps. A test that changes them can no longer
  // compare against the reference files.
  static vek::records::GenerateImageRequest request(const fs::path& out) {
    vek::records::GenerateImageRequest r;
    r.prompt = prompt();
    r.width = 48;
    r.height = 64;
    r.steps = 2;
    r.seed = kSeed;
    r.output_path = out.string();
    return r;
  }
  // Reads the files anew on each call, so a test may erase entries without touching another's map.
  // A failed read is recorded as a test failure and yields an empty map.
  static ar::WeightMap weights() {
    auto w = ar::load_safetensors_weights(dir_ / "full");
    EXPECT_TRUE(w.has_value());
    return w ? *w : ar::WeightMap{};
  }
  // A model folder sharing the fixture's weight files, with tokenizer folders of its own.
  static fs::path folder_with_weights(const std::string& name) {
    const fs::path d = dir_ / name;
    fs::create_directories(d / "tokenizer");
    fs::create_directories(d / "tokenizer_2");
    for (const char* part : {"text_encoder", "text_encoder_2", "transformer", "vae"})
      fs::create_directory_symlink(dir_ / "full" / part, d / part);
    return d;
  }

  // Static because the suite setup runs without a test object, and inline so that the definitions
  // can stay inside the class.
  static inline fs::path dir_;
  static inline vek::json::Value ref_;
  static inline FluxConfig config_;
  static inline FluxBackend* full_ = nullptr;
};

// ---- loading ----

TEST_F(Flux, LoadingBuildsEveryComponentFromTheCheckpointNames) {
  // The fixture mixes quantized and plain layers, and present and absent optional tensors, so
  // these checks show that each choice is made per layer from the checkpoint and not once for the
  // whole model.
  const FluxBackend& b = *full_;
  ASSERT_EQ(b.clip.layers.size(), 2u);
  EXPECT_EQ(b.clip.layers[0].heads, 1u);
  EXPECT_TRUE(b.clip.token_embedding.quantized);
  EXPECT_EQ(b.clip.token_embedding.group_size, 64);
  EXPECT_EQ(b.clip.token_embedding.bits, 4);
  EXPECT_TRUE(b.clip.layers[0].q_proj.quantized);
  // Same attention layer as the quantized q_proj above: one setting per block would get one of the
  // two wrong.
  EXPECT_FALSE(b.clip.layers[0].k_proj.quantized);
  EXPECT_TRUE(b.clip.final_layer_norm.bias.has_value());
  EXPECT_FALSE(b.clip.layers[1].layer_norm2.bias.has_value());
  ASSERT_EQ(b.t5.blocks.size(), 2u);
  // Only the first T5 block carries the bias table; the second must load without it and not be
  // refused.
  EXPECT_TRUE(b.t5.blocks[0].relative_attention_bias.has_value());
  EXPECT_FALSE(b.t5.blocks[1].relative_attention_bias.has_value());
  EXPECT_EQ(b.t5.blocks[0].heads, 1u);
  EXPECT_TRUE(b.t5.blocks[0].wi_0.quantized);
  ASSERT_EQ(b.transformer.transformer_blocks.size(), 2u);
  ASSERT_EQ(b.transformer.single_transformer_blocks.size(), 2u);
  EXPECT_TRUE(b.transformer.transformer_blocks[0].attn.to_q.quantized);
  EXPECT_FALSE(b.transformer.transformer_blocks[1].attn.to_q.quantized);
  // The image and text feed-forwards of one block carry different gelu values, so exchanging the
  // two loaders would be noticed here.
  EXPECT_EQ(b.transformer.transformer_blocks[0].ff.gelu, 0);
  EXPECT_EQ(b.transformer.transformer_blocks[0].ff_context.gelu, 1);
  EXPECT_EQ(b.transformer.transformer_blocks[0].norm1.chunks, 6u);
  EXPECT_EQ(b.transformer.single_transformer_blocks[0].norm.chunks, 3u);
  EXPECT_TRUE(b.transformer.single_transformer_blocks[1].proj_mlp.quantized);
  EXPECT_EQ(b.transformer.norm_out.chunks, 2u);
  // Up blocks: two, one, one and one residual blocks; the last without an upsampler.
  ASSERT_EQ(b.vae.up_blocks.size(), 4u);
  // Collected into one list so that a mismatch prints the counts of all blocks together.
  std::vector<size_t> resnets;
  for (const auto& u : b.vae.up_blocks) resnets.push_back(u.resnets.size());
  EXPECT_EQ(resnets, (std::vector<size_t>{2, 1, 1, 1}));
  EXPECT_TRUE(b.vae.up_blocks[2].upsampler.has_value());
  EXPECT_FALSE(b.vae.up_blocks[3].upsampler.has_value());
  EXPECT_TRUE(b.vae.up_blocks[1].resnets[0].conv_shortcut.has_value());
  EXPECT_FALSE(b.vae.up_blocks[0].resnets[0].conv_shortcut.has_value());
  EXPECT_TRUE(b.vae.mid_attention.to_q.quantized);
}

TEST_F(Flux, LoadingLogsItsStepsInOrder) {
  vek::log::CaptureSink sink;
  ASSERT_TRUE(flux_load_model(dir_ / "full", config_).has_value());
  std::vector<std::string> got;
  for (const auto& r : sink.records())
    if (r.target == "vek_inference::backend::mlx_flux") got.push_back(r.message);
  EXPECT_EQ(got, (std::vector<std::string>{"loading Flux model via MLX", "loading safetensors weights for Flux",
                                           "Flux tensors loaded", "CLIP text encoder loaded", "T5 text encoder loaded",
                                           "Flux transformer loaded", "VAE decoder loaded", "CLIP tokenizer loaded",
                                           "T5 tokenizer loaded", "Flux model loaded successfully"}));
}

// Removes one tensor at a time from an otherwise complete map. The single-block case drops a name
// of index 1 while other names of that block stay, so the layer count still matches and the
// refusal names the tensor itself.
TEST_F(Flux, ACheckpointWithoutTheGuidanceEmbedderOrTheVaeInputIsRefused) {
  struct Case {
    std::string drop;
    std::string want;
  };
  for (const Case& c : {Case{"transformer.time_text_embed.guidance_embedder.0.weight",
                             "missing transformer.time_text_embed.guidance_embedder.0.weight"},
                        Case{"vae.decoder.conv_in.weight", "missing tensor: vae.decoder.conv_in.weight"},
                        Case{"transformer.single_transformer_blocks.1.attn.norm_k.weight",
                             "missing tensor: transformer.single_transformer_blocks.1.attn.norm_k.weight"}}) {
    ar::WeightMap w = weights();
    // Exactly one erased entry proves that the name existed; with a misspelt name the case would
    // be run on an intact checkpoint.
    ASSERT_EQ(w.erase(c.drop), 1u) << c.drop;
    auto b = build_flux_backend(w, config_);
    ASSERT_FALSE(b.has_value()) << c.drop;
    EXPECT_EQ(b.error().kind(), InferenceError::Kind::inference_failed);
    EXPECT_EQ(message(b.error()), c.want);
  }
  ar::WeightMap w = weights();
  // The counter-case: a convolution's bias is optional, so its absence must load and leave the
  // member empty.
  w.erase("vae.decoder.conv_in.bias");
  auto b = build_flux_backend(w, config_);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->vae.conv_in.bias.has_value());
}

// A folder of other sizes than the configuration names both layer counts, not one missing tensor.
TEST_F(Flux, AFolderOfOtherSizesThanTheConfigurationSaysSo) {
  const ar::WeightMap w = weights();
  // Each entry pairs a configuration field with the name prefix its layers have in the weights.
  // One field is changed per round, so the error can come only from that stack.
  for (auto [field, stack] : {std::pair{&FluxConfig::single_blocks, "transformer.single_transformer_blocks"},
                              {&FluxConfig::double_blocks, "transformer.transformer_blocks"},
                              {&FluxConfig::t5_layers, "text_encoders.t5.transformer.t5_blocks"},
                              {&FluxConfig::clip_layers, "text_encoders.clip.transformer.text_model.encoder.layers"}}) {
    // Both directions matter. With two layers in the folder, 3 asks for tensors that do not exist,
    // while 1 would find everything it needs and quietly ignore a layer if the counts were not
    // compared.
    for (uint32_t expected : {config_.*field + 1, config_.*field - 1}) {
      FluxConfig c = config_;
      c.*field = expected;
      auto b = build_flux_backend(w, c);
      ASSERT_FALSE(b.has_value()) << stack;
      EXPECT_EQ(message(b.error()),
                fmt::format("the model folder's configuration does not match the model: {} has {} layers, the model has {}",
                            stack, config_.*field, expected));
    }
  }
}

TEST_F(Flux, UpBlocksAreCountedFromTheLargestIndexInTheNames) {
  // The names hold the indices 0, +2 and x. The sign is accepted, so the largest is 2 and the
  // count 3; x is no number and is passed over. The gap at 1 does not lower the count.
  ar::WeightMap w;
  w.emplace("vae.decoder.up_blocks.0.resnets.0.conv1.weight", ar::zeros({1}));
  w.emplace("vae.decoder.up_blocks.+2.upsamplers.0.conv.weight", ar::zeros({1}));
  w.emplace("vae.decoder.up_blocks.x.resnets.7.conv1.weight", ar::zeros({1}));
  EXPECT_EQ(ar::count_weight_indices(w, "vae.decoder.up_blocks."), 3u);
  // Block 1 is inside the count above although it has no names, so its own residual blocks number
  // zero.
  EXPECT_EQ(ar::count_weight_indices(w, "vae.decoder.up_blocks.1.resnets."), 0u);
  EXPECT_EQ(ar::count_weight_indices(ar::WeightMap{}, "vae.decoder.up_blocks."), 0u);
}

TEST_F(Flux, TheClipTokenizerIsWrittenFromVocabAndMergesOnce) {
  const fs::path json = dir_ / "bootstrap" / "tokenizer" / "tokenizer.json";
  // If the file were already there, the load would read it and the comparison below would say
  // nothing about the synthesis.
  ASSERT_FALSE(fs::exists(json));
  auto b = flux_load_model(dir_ / "bootstrap", config_);
  ASSERT_TRUE(b.has_value()) << message(b.error());
  auto written = vek::file::read_all(json);
  auto expected = vek::file::read_all(dir_ / "expected_clip_tokenizer.json");
  ASSERT_TRUE(written && expected);
  // Compared byte for byte with the file made by the fixture script, so a change of key order or
  // spacing fails as well.
  EXPECT_EQ(*written, *expected);
  auto ids = tokenize_flux_prompt(*b, prompt());
  ASSERT_TRUE(ids.has_value());
  const auto want = ints(*ref_.find("clip_ids"));
  // The reference list has no filling, so it goes through fit_clip_ids before it is compared with
  // the 77 ids.
  EXPECT_EQ(ids->clip_list, fit_clip_ids({want.begin(), want.end()}));
}

TEST_F(Flux, MissingTokenizersAreNamedInTheError) {
  const fs::path only_vocab = folder_with_weights("only_vocab");
  // The content does not matter: with merges.txt absent the load stops before vocab.json is
  // opened. The value() call makes a failed write throw, so it cannot pass for the expected
  // refusal.
  vek::file::write_all(only_vocab / "tokenizer" / "vocab.json", "{}").value();
  auto a = flux_load_model(only_vocab, config_);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(message(a.error()), "CLIP tokenizer missing — neither " + (only_vocab / "tokenizer" / "tokenizer.json").string() +
                                    " nor (vocab.json + merges.txt) present");

  const fs::path spiece = folder_with_weights("spiece");
  // A valid CLIP tokenizer is needed to get as far as the T5 one, which is loaded after it.
  fs::copy_file(dir_ / "full" / "tokenizer" / "tokenizer.json", spiece / "tokenizer" / "tokenizer.json");
  vek::file::write_all(spiece / "tokenizer_2" / "spiece.model", "x").value();
  auto b = flux_load_model(spiece, config_);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(message(b.error()),
            "T5 tokenizer: only tokenizer.json format is supported; spiece.model requires conversion to tokenizer.json first");
  // The same folder goes through three states: spiece.model alone, neither file, then a broken
  // tokenizer.json. Each must give its own message.
  fs::remove(spiece / "tokenizer_2" / "spiece.model");
  auto c = flux_load_model(spiece, config_);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(message(c.error()), "T5 tokenizer not found: expected tokenizer_2/tokenizer.json");

  vek::file::write_all(spiece / "tokenizer_2" / "tokenizer.json", "{not json").value();
  auto d = flux_load_model(spiece, config_);
  ASSERT_FALSE(d.has_value());
  // Only the prefix is fixed here; what follows is the message of the tokenizer reader.
  EXPECT_TRUE(message(d.error()).starts_with("T5 tokenizer: ")) << message(d.error());
}

// ---- stages against the reference ----

TEST_F(Flux, PromptTokensAreCutOrFilledToTheEncoderLengths) {
  auto ids = tokenize_flux_prompt(*full_, prompt());
  ASSERT_TRUE(ids.has_value()) << message(ids.error());
  auto clip_ref = ints(*ref_.find("clip_ids"));
  auto t5_ref = ints(*ref_.find("t5_ids"));
  ASSERT_EQ(ids->clip_list.size(), 77u);
  for (size_t i = 0; i < 77; ++i)
    EXPECT_EQ(ids->clip_list[i], i < clip_ref.size() ? clip_ref[i] : 49407) << i;
  // The ids are converted because the comparison is done in floats; float32 holds whole numbers up
  // to 2^24 exactly, so no id of this size is rounded.
  auto t5 = host(ar::astype(ids->t5_ids, ar::Dtype::float32));
  ASSERT_EQ(t5.size(), 512u);
  for (size_t i = 0; i < 512; ++i) EXPECT_EQ(t5[i], i < t5_ref.size() ? t5_ref[i] : 0) << i;
  EXPECT_EQ(ids->clip_ids.shape(), (ar::Shape{1, 77}));
  EXPECT_EQ(ids->t5_ids.shape(), (ar::Shape{1, 512}));

  // Longer than either encoder takes: 100 ids are cut to 77 and 600 to 512. The last CLIP id stays
  // 5, which shows that the cut keeps the front of the list and puts nothing in its place.
  std::vector<uint32_t> long_ids(100, 5);
  EXPECT_EQ(fit_clip_ids(long_ids).size(), 77u);
  EXPECT_EQ(fit_clip_ids(long_ids).back(), 5u);  // cut: no end token
  EXPECT_EQ(fit_t5_ids(std::vector<uint32_t>(600, 3)).size(), 512u);
  // An empty prompt is valid and still gives the start id 49406, directly followed by 49407.
  auto empty = tokenize_flux_prompt(*full_, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->clip_list[0], 49406u);
  EXPECT_EQ(empty->clip_list[1], 49407u);
}

TEST_F(Flux, ClipPooledVectorAndT5StatesMatchTheReference) {
  auto ids = tokenize_flux_prompt(*full_, prompt());
  ASSERT_TRUE(ids.has_value());
  // The id list goes along with the array because the pooled position is searched in it. For
  // 49406, a, b, 49407, 49407 and so on, the first largest id is at position 3, so the filling
  // behind it does not move the result.
  auto pooled = encode_clip_text(full_->clip, ids->clip_ids, ids->clip_list);
  ASSERT_TRUE(pooled.has_value()) << message(pooled.error());
  EXPECT_EQ(pooled->shape(), (ar::Shape{1, 64}));
  expect_close(host(*pooled), ref("clip_pooled"), 2e-4f, "clip pooled");
  auto hidden = encode_t5_text(full_->t5, ids->t5_ids);
  ASSERT_TRUE(hidden.has_value()) << message(hidden.error());
  EXPECT_EQ(hidden->shape(), (ar::Shape{1, 512, 64}));
  expect_close(host(*hidden), ref("t5_hidden"), 2e-4f, "t5 hidden");
}

TEST_F(Flux, TransformerPredictionOfTheFirstStepMatchesTheReference) {
  const std::vector<float> sigmas = flux_sigmas(2);
  // Same shape, seed and key as the draw written to noise.bin, so the reference prediction started
  // from these very values.
  ar::Array noise = ar::random::normal({1, 12, 64}, ar::Dtype::float32, 0.0f, 1.0f, ar::random::key(kSeed));
  // 512 text positions and 4 x 3 patches give the 524 rows checked below; text and image share one
  // table.
  RopeTables tables = build_flux_position_tables(512, 4, 3);
  EXPECT_EQ(tables.first.shape(), (ar::Shape{1, 1, 524, 64}));
  // The text states are the reference's own and not this backend's, so a difference here comes
  // from the transformer or its embeddings and not from the encoders. The sigma and the guidance
  // of 3.5 are both scaled by 1000 before embedding.
  ar::Array pred = flux_transformer_forward(full_->transformer, noise, ref_array("t5_hidden"), ref_array("clip_pooled"),
                                            flux_timestep_embedding(sigmas[0] * 1000.0f),
                                            flux_timestep_embedding(3.5f * 1000.0f), tables);
  ASSERT_TRUE(pred.ok()) << pred.error().message;
  EXPECT_EQ(pred.shape(), (ar::Shape{1, 12, 64}));
  expect_close(host(pred), ref("noise_pred_step0"), 2e-4f, "noise prediction");
}

TEST_F(Flux, VaeDecodeOfTheReferenceLatentsMatches) {
  // Unpacking only rearranges: 12 tokens of 64 values are 768, the same as 16 channels of 8 x 6.
  // Decoding then enlarges each side eightfold, to 64 x 48.
  ar::Array z = flux_unpack_latents(ref_array("latents_final"), 16, 4, 3);
  EXPECT_EQ(z.shape(), (ar::Shape{1, 16, 8, 6}));
  ar::Array image = flux_vae_decode(full_->vae, z);
  ASSERT_TRUE(image.ok()) << image.error().message;
  EXPECT_EQ(image.shape(), (ar::Shape{1, 64, 48, 3}));
  expect_close(host(image), ref("image"), 2e-4f, "decoded image");
}

TEST_F(Flux, ProfilingSwitchesAddTimingEventsPerBlockAndStep) {
  auto count = [](const vek::log::CaptureSink& sink, std::string_view msg) {
    size_t n = 0;
    for (const auto& r : sink.records())
      if (r.message == msg) ++n;
    return n;
  };
  // Keeps the order of the records, so the sequence of the profiled steps can be checked and not
  // just their number.
  auto labels = [](const vek::log::CaptureSink& sink, std::string_view msg) {
    std::vector<std::string> out;
    for (const auto& r : sink.records())
      if (r.message == msg) out.push_back(log_field(r, "label"));
    return out;
  };
  RopeTables tables = build_flux_position_tables(512, 4, 3);
  // Only the shapes matter for this call. The stored prediction has the shape of the latents, [1,
  // 12, 64], and stands in for them.
  auto forward = [&] {
    return flux_transformer_forward(full_->transformer, ref_array("noise_pred_step0"), ref_array("t5_hidden"),
                                    ref_array("clip_pooled"), flux_timestep_embedding(1.0f), flux_timestep_embedding(2.0f),
                                    tables);
  };
  {
    // The run without the switch comes first: if the setting were read once and kept, the next run
    // would log nothing and fail. Each scope has its own sink, so the counts start from zero.
    vek::log::CaptureSink sink;
    ASSERT_TRUE(forward().ok());
    EXPECT_EQ(count(sink, "flux double block timing") + count(sink, "flux single block timing"), 0u);
  }
  // An empty value already switches profiling on. Two events of each kind are expected because the
  // fixture has two double and two single blocks.
  setenv("VEK_FLUX_PROFILE", "", 1);
  {
    vek::log::CaptureSink sink;
    ASSERT_TRUE(forward().ok());
    EXPECT_EQ(count(sink, "flux double block timing"), 2u);
    EXPECT_EQ(count(sink, "flux single block timing"), 2u);
  }
  // The environment belongs to the process, so switches are cleared after use to keep later tests
  // from logging extra records.
  unsetenv("VEK_FLUX_PROFILE");
  setenv("VEK_T5_SUBPROFILE", "1", 1);
  setenv("VEK_T5_FFN_PROFILE", "1", 1);
  {
    vek::log::CaptureSink sink;
    auto ids = tokenize_flux_prompt(*full_, prompt());
    ASSERT_TRUE(encode_t5_text(full_->t5, ids->t5_ids).has_value());
    const std::vector<std::string> block = {"norm1", "self_attn", "residual1", "norm2", "ffn", "residual2"};
    // The six labels appear once per T5 block, and the fixture has two blocks, so the list is
    // repeated in full.
    std::vector<std::string> want = block;
    want.insert(want.end(), block.begin(), block.end());
    EXPECT_EQ(labels(sink, "t5 sub"), want);
    // Ten events are five per block; the index 2 checked next is therefore still inside the first
    // block.
    EXPECT_EQ(labels(sink, "t5 ffn sub").size(), 10u);
    EXPECT_EQ(labels(sink, "t5 ffn sub")[2], "wi_1");
  }
  unsetenv("VEK_T5_SUBPROFILE");
  unsetenv("VEK_T5_FFN_PROFILE");
}

TEST_F(Flux, TheTokenHeadsAreLoggedWhileStageDumpsAreAsked) {
  setenv("VEK_DUMP_FLUX_STAGE", "", 1);  // no dump runs here, so the dump folder stays unread
  vek::log::CaptureSink sink;
  ASSERT_TRUE(tokenize_flux_prompt(*full_, prompt()).has_value());
  unsetenv("VEK_DUMP_FLUX_STAGE");
  bool seen = false;
  for (const auto& r : sink.records()) {
    // Other records may be captured too, so the flag makes the test fail when the wanted one never
    // appears and the checks in the loop were never reached.
    if (r.message != "CLIP/T5 first-15 token IDs") continue;
    seen = true;
    EXPECT_EQ(r.level, vek::log::Level::warn);
    EXPECT_TRUE(log_field(r, "clip_head").starts_with("[49406, "));
  }
  EXPECT_TRUE(seen);
}

// ---- the whole generation ----

TEST_F(Flux, GenerationWritesThePngOfTheAskedSizeWithTheReferencePixels) {
  const fs::path out = dir_ / "cat.png";
  // Created after loading, so the order compared below begins with the generation's own first
  // message.
  vek::log::CaptureSink sink;
  auto r = flux_generate_image(*full_, request(out));
  ASSERT_TRUE(r.has_value()) << message(r.error());
  EXPECT_EQ(r->image_path, out.string());
  EXPECT_EQ(r->media_type, "image/png");
  EXPECT_EQ(r->model_used, "mlx-community/Flux-1.lite-8B-MLX-Q4");
  auto img = read_rgb_image(out);
  ASSERT_TRUE(img.has_value()) << img.error().message;
  EXPECT_EQ(img->width, 48u);
  EXPECT_EQ(img->height, 64u);
  EXPECT_EQ(img->source_channels, 3);
  // Truncation to 8 bits may put a value right at an integer on the other side.
  const std::vector<float> want = ref("pixels");
  // Must hold before the loop, which indexes both arrays by the same i.
  ASSERT_EQ(img->pixels.size(), want.size());
  // Two limits work together: no sample may differ by more than 1, and at most 1 in 100 may differ
  // at all. For 48 x 64 x 3 = 9216 samples that allows 92.
  size_t off = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const float d = std::abs(img->pixels[i] - want[i]);
    EXPECT_LE(d, 1.0f) << i;
    off += d != 0;
  }
  EXPECT_LE(off, want.size() / 100);

  std::vector<std::string> got;
  for (const auto& rec : sink.records())
    if (rec.target == "vek_inference::backend::mlx_flux") got.push_back(rec.message);
  // The denoising pair appears twice because the request asks for two steps; another step count
  // changes this list.
  const std::vector<std::string> want_order = {
      "generating image with Flux", "tokenization complete", "starting CLIP text encode", "CLIP text encode complete",
      "starting T5 text encode", "T5 text encode complete", "noise latents initialized (packed)", "built Flux RoPE",
      "starting denoising step", "denoising step complete", "starting denoising step", "denoising step complete",
      "VAE decode complete", "converting decoded pixels to u8", "pixel buffer materialized", "saving PNG", "image saved"};
  EXPECT_EQ(got, want_order);
  for (const auto& rec : sink.records()) {
    if (rec.message == "built Flux RoPE") {
      EXPECT_EQ(log_field(rec, "cos_shape"), "[1, 1, 524, 64]");
      EXPECT_EQ(log_field(rec, "h_patches"), "4");
      EXPECT_EQ(log_field(rec, "w_patches"), "3");
    }
    if (rec.message == "pixel buffer materialized") EXPECT_EQ(log_field(rec, "pixel_count"), "9216");
  }
}

TEST_F(Flux, TheSameSeedDrawsTheSameImageAndTheExtensionChoosesTheFormat) {
  // Equal files need the same noise, the same sampling and an encoder whose output depends on the
  // pixels alone, so this covers the whole path and not just the random draw.
  auto a = flux_generate_image(*full_, request(dir_ / "a.png"));
  auto b = flux_generate_image(*full_, request(dir_ / "b.png"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*vek::file::read_all(dir_ / "a.png"), *vek::file::read_all(dir_ / "b.png"));
  EXPECT_EQ(a->media_type, "image/png");
  // The media type is that of the bytes written.
  for (auto [name, type, magic] : {std::tuple{"c.JPG", "image/jpeg", std::string_view("\xFF\xD8\xFF")},
                                   {"d.webp", "image/webp", std::string_view("RIFF")}}) {
    // The upper-case extension of c.JPG must select JPEG as well.
    auto r = flux_generate_image(*full_, request(dir_ / name));
    ASSERT_TRUE(r.has_value()) << message(r.error());
    EXPECT_EQ(r->media_type, type) << name;
    auto bytes = vek::file::read_all(dir_ / name);
    ASSERT_TRUE(bytes.has_value());
    // Looks at the file's opening bytes, so a right media type on a file of another format would
    // still fail.
    EXPECT_EQ(bytes->substr(0, magic.size()), magic) << name;
  }
}

TEST_F(Flux, SizesAndStepsThePipelineCannotRenderAreRefusedBeforeAnyWork) {
  struct Case {
    std::optional<uint32_t> width, height, steps;
    std::string want;
  };
  // The order of the checks shows in the messages: 8 is no multiple of 16 and 0 is one, yet both
  // are refused as too small. 4294967280 is 2^32 - 16; its square fits 64 bits but would wrap to
  // 256 in 32. 8192 x 8192 has exactly the permitted 67108864 pixels, so only the memory limit
  // refuses it.
  const std::vector<Case> cases = {
      {8, 64, 2, "image width 8 is below the minimum of 16 pixels"},
      {48, 0, 2, "image height 0 is below the minimum of 16 pixels"},
      {50, 64, 2, "image width 50 is not a multiple of 16 pixels"},
      {48, 500, 2, "image height 500 is not a multiple of 16 pixels"},
      {48, 64, 0, "steps must be at least 1"},
      // Past the pixels an image may have, or the working memory a generation may use (the
      // VAE's attention over 512 x 512 latent positions alone is 512 GiB).
      {100000, 100000, 2, "image 100000 x 100000 has 10000000000 pixels, more than the 67108864 an image may have"},
      {4294967280u, 4294967280u, 2,
       "image 4294967280 x 4294967280 has 18446743936270598400 pixels, more than the 67108864 an image may have"},
      {4096, 4096, 2,
       "image 4096 x 4096 would need about 512.0 GiB of working memory, more than the 16.0 GiB a generation may use"},
      {8192, 8192, 2,
       "image 8192 x 8192 would need about 8192.0 GiB of working memory, more than the 16.0 GiB a generation may use"},
      {2048, 2048, 2,
       "image 2048 x 2048 would need about 32.0 GiB of working memory, more than the 16.0 GiB a generation may use"},
  };
  for (const Case& c : cases) {
    auto req = request(dir_ / "refused.png");
    req.width = c.width;
    req.height = c.height;
    req.steps = c.steps;
    // The check is called alone and then through the generation, which must return the same
    // message.
    EXPECT_EQ(message(flux_check_request(req).error()), c.want);
    vek::log::CaptureSink sink;
    auto r = flux_generate_image(*full_, req);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(message(r.error()), c.want);
    // The generation logs as it starts, so an empty sink shows that the refusal came before any of
    // its work.
    EXPECT_TRUE(sink.records().empty()) << c.want;
    EXPECT_FALSE(fs::exists(dir_ / "refused.png"));
  }
  auto fits = request(dir_ / "fits.png");
  fits.width = 1024, fits.height = 1024;
  EXPECT_TRUE(flux_check_request(fits).has_value());
  // 1024 / 8 = 128, so there are 16384 latent positions; squared, that is 2^28 entries, and two
  // float32 tables of them take 2^31 bytes, or 2 GiB.
  EXPECT_EQ(flux_working_bytes(1024, 1024), uint64_t{2} << 30);
  // The square of the position count is far beyond 64 bits here. It must stop at the maximum,
  // since a wrapped result could be small enough to pass the limit.
  EXPECT_EQ(flux_working_bytes(UINT32_MAX, UINT32_MAX), UINT64_MAX);
}

TEST_F(Flux, AnImageThatCannotBeWrittenFailsWithoutAPartialFile) {
  // A format that cannot be written is refused before anything is generated.
  for (std::string_view name : {"out.gif", "out.bmp", "out"}) {
    // No record and no file may appear: the extension is judged before the generation begins, and
    // a name without one is refused like an unknown one.
    vek::log::CaptureSink sink;
    auto r = flux_generate_image(*full_, request(dir_ / name));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(message(r.error()), fmt::format("the image format of {} is not supported (png, jpg, jpeg, webp)",
                                              (dir_ / name).string()));
    EXPECT_TRUE(sink.records().empty()) << name;
    EXPECT_FALSE(fs::exists(dir_ / name));
  }
  // A write that fails is named by the format written.
  for (auto [name, prefix] : {std::pair{"x.png", "save PNG: "}, {"x.jpeg", "save JPEG: "}, {"x.webp", "save WebP: "}}) {
    // The extension is valid, so the image is generated in full and the failure comes only when
    // the file is written into a folder that does not exist.
    auto missing = flux_generate_image(*full_, request(dir_ / "no-such-folder" / name));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(message(missing.error()).starts_with(prefix)) << message(missing.error());
  }
  size_t left = 0;
  // Leftovers are recognised by a leading dot. The iterator skips the entries . and .. and does
  // not descend, so this counts real entries directly in dir_, those of earlier tests included.
  for (const auto& e : fs::directory_iterator(dir_))
    left += e.path().filename().string().starts_with(".");
  EXPECT_EQ(left, 0u) << "a temporary file was left behind";
}

}  // namespace
