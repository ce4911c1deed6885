// LTX loading and generation on the small folder written by tests/make_ltx_fixture.py, with its
// small Gemma 3 in a hub cache under HOME: what loads and what is left out, the denoised
// latents against the numpy reference, and the MP4 with its audio track read back by ffprobe,
// for text-to-video and image-to-video.
#include "vek-models/ltx/ltx.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "records/json/json.hpp"
#include "tests/fakes/scoped_env.hpp"
#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-models/ltx/detail/ltx_steps.hpp"
#include "vek-models/ltx/testing/mp4_probe.hpp"
#include "vek-models/common/testing/reference.hpp"

namespace fs = std::filesystem;
namespace ar = vek::array;
namespace probe = vek::backend::testing;
using namespace vek::backend;
using vek::records::GenerateVideoRequest;
using vek::testing::ScopedEnv;

namespace {

using vek::backend::testing::host;
using vek::backend::testing::expect_close;
using vek::backend::testing::read_floats;
using vek::backend::testing::run_fixture_script;

// Writes bare 4-byte floats in the machine's byte order, with no header or count; a reader gets
// the length from the file size.
void write_floats(const fs::path& p, const std::vector<float>& v) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

// Compares whole messages, so a line that merely contains the text does not count.
bool logged(const std::vector<vek::log::Record>& records, std::string_view message) {
  for (const auto& r : records)
    if (r.message == message) return true;
  return false;
}
bool logged(const vek::log::CaptureSink& sink, std::string_view message) { return logged(sink.records(), message); }

// Adds the comparison's bool as 0 or 1, for tests that must tell one log line from a repeated one.
size_t count_logged(const vek::log::CaptureSink& sink, std::string_view message) {
  size_t n = 0;
  for (const auto& r : sink.records()) n += r.message == message;
  return n;
}

// The key has to be present, since the result of find is dereferenced unchecked.
uint64_t u(const vek::json::Value& v, std::string_view k) { return static_cast<uint64_t>(v.find(k)->as_i64()); }

// The suite shares one fixture folder and one loaded model through static members, because
// building them is slow work for a single test. Tests that need another folder, environment or
// model load their own and leave backend_ as it is.
class Ltx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ltx-fixture-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The script runs twice. This first run writes the model and a reference.json holding the
    // latent shapes and the request, which are needed to draw the noise; only the second run,
    // given that noise, can produce latents to compare with.
    ASSERT_TRUE(run_fixture_script("make_ltx_fixture.py", {dir_.string()}));
    ref_ = read_meta();
    // The noise the pipeline draws for the request's seed, handed to the reference to denoise.
    const vek::json::Value& shapes = *ref_.find("shapes");
    const uint64_t seed = u(*ref_.find("request"), "seed");
    fs::create_directories(dir_ / "noise");
    // The audio noise uses the seed after the video's, as the pipeline does; with any other pair
    // the reference would denoise different noise and the latents could not agree.
    for (auto [name, s] : {std::pair{"noise_video", seed}, {"noise_audio", seed + 1}}) {
      ar::Shape shape;
      for (const auto& d : shapes.find(name)->as_array()) shape.push_back(d.as_i64());
      write_floats(dir_ / "noise" / (std::string(name) + ".bin"), host(ltx_seeded_noise(shape, s)));
    }
    // The same folder is passed again together with the noise, and reference.json is read anew
    // afterwards, since this run may rewrite it.
    ASSERT_TRUE(run_fixture_script("make_ltx_fixture.py", {dir_.string(), (dir_ / "noise").string()}));
    ref_ = read_meta();
    const vek::json::Value& c = *ref_.find("config");
    // The loader takes its sizes from here and not from the full model's defaults, so each one is
    // copied from what the script recorded for its small weights.
    sizes_.ltx.hidden = u(c, "hidden");
    sizes_.ltx.heads = u(c, "heads");
    sizes_.ltx.head_dim = u(c, "head_dim");
    sizes_.ltx.layers = u(c, "layers");
    sizes_.ltx.latent_channels = u(c, "latent_channels");
    sizes_.ltx.audio_hidden = u(c, "audio_hidden");
    sizes_.ltx.audio_heads = u(c, "audio_heads");
    sizes_.ltx.audio_head_dim = u(c, "audio_head_dim");
    sizes_.ltx.connector_blocks = u(c, "connector_blocks");
    sizes_.ltx.connector_heads = u(c, "connector_heads");
    sizes_.ltx.audio_latent_channels = u(c, "audio_latent_channels");
    const vek::json::Value& g = *ref_.find("gemma");
    sizes_.gemma.hidden = u(g, "hidden");
    sizes_.gemma.layers = u(g, "layers");
    sizes_.gemma.heads = u(g, "heads");
    sizes_.gemma.kv_heads = u(g, "kv_heads");
    sizes_.gemma.head_dim = u(g, "head_dim");
    sizes_.gemma.intermediate = u(g, "intermediate");
    // Derived from the layer count, so it must come after sizes_.gemma.layers is set.
    sizes_.gemma.global_layers = gemma3_global_layer_flags(sizes_.gemma.layers);
    // Both variables are set before the load, because the encoders are looked up in the caches
    // they name. They live on the heap to stay in force from here until TearDownTestSuite.
    home_ = new ScopedEnv("HOME", (dir_ / "home").c_str());
    hf_ = new ScopedEnv("HF_HOME", (dir_ / "no-hf").c_str());  // no Flux snapshot: no T5
    // The suite's model, whose load the loading test checks by its log.
    vek::log::CaptureSink sink;
    auto b = load_ltx_model(dir_ / "model", sizes_);
    // The records are copied out because the sink ends with this function, while the loading test
    // reads them later. Copying comes before the assertion, so they are kept even when the load
    // fails.
    load_log_ = sink.records();
    ASSERT_TRUE(b.has_value()) << b.error().text();
    backend_ = new LtxBackend(std::move(*b));
  }
  static void TearDownTestSuite() {
    // Releases in the reverse order of creation, the model first. If the setup stopped early the
    // pointers are still null, and deleting null does nothing.
    delete backend_;
    delete hf_;
    delete home_;
    // Setting VEK_KEEP_FIXTURE to any value leaves the folder on disk, so the weights, dumps and
    // videos can be looked at after a failure.
    if (!std::getenv("VEK_KEEP_FIXTURE")) fs::remove_all(dir_);
  }
  static vek::json::Value read_meta() {
    auto text = vek::file::read_all(dir_ / "reference.json");
    // EXPECT and not ASSERT, because ASSERT needs a function returning void; the fallback below
    // then hands back an empty value.
    EXPECT_TRUE(text.has_value());
    return text ? *vek::json::parse(*text) : vek::json::Value();
  }
  static std::vector<float> ref(std::string_view name) { return read_floats(dir_ / fmt::format("ref_{}.bin", name)); }

  // Builds the request from the values the script recorded, so the pipeline and the reference
  // denoise the same problem. Only the output name varies, which keeps the tests from overwriting
  // each other's videos.
  static GenerateVideoRequest request(const std::string& output) {
    const vek::json::Value& r = *ref_.find("request");
    GenerateVideoRequest q;
    q.prompt = ref_.find("prompt")->as_string();
    q.width = static_cast<uint32_t>(u(r, "width"));
    q.height = static_cast<uint32_t>(u(r, "height"));
    q.num_frames = static_cast<uint32_t>(u(r, "num_frames"));
    q.fps = static_cast<uint32_t>(u(r, "fps"));
    q.steps = static_cast<uint32_t>(u(r, "steps"));
    q.guidance = static_cast<float>(r.find("guidance")->as_f64());
    q.seed = u(r, "seed");
    q.output_path = (dir_ / output).string();
    return q;
  }

  // The MP4 as ffprobe reads it: H.264 at the request's size and frame count, and a stereo
  // AAC track at 16000 Hz as long as the video.
  static void expect_video_file(const fs::path& file) {
    const vek::json::Value& r = *ref_.find("request");
    auto streams = probe::probe_streams(file);
    auto video = probe::probed(streams, "video");
    auto audio = probe::probed(streams, "audio");
    // Both streams must exist before they are dereferenced below. This ASSERT ends only the
    // helper; the calling test goes on, marked as failed.
    ASSERT_TRUE(video && audio) << file;
    EXPECT_EQ((std::tuple{video->codec, video->width, video->height, video->frames}),
              (std::tuple{std::string("h264"), static_cast<int64_t>(u(r, "width")), static_cast<int64_t>(u(r, "height")),
                          static_cast<int64_t>(u(r, "num_frames"))}));
    EXPECT_EQ((std::tuple{audio->codec, audio->channels, audio->sample_rate}),
              (std::tuple{std::string("aac"), int64_t{2}, int64_t{16000}}));
    const double seconds = static_cast<double>(u(r, "num_frames")) / static_cast<double>(u(r, "fps"));
    EXPECT_NEAR(audio->duration, seconds, 0.05);  // within one audio latent frame (1/25 s)
  }

  static inline fs::path dir_;
  static inline vek::json::Value ref_;
  static inline LtxModelSizes sizes_;
  static inline LtxBackend* backend_ = nullptr;
  static inline std::vector<vek::log::Record> load_log_;
  static inline ScopedEnv* home_ = nullptr;
  static inline ScopedEnv* hf_ = nullptr;
};

// ---- loading ----

TEST_F(Ltx, AWholeFolderLoadsWithTheCachesEncoders) {
  const LtxBackend& b = *backend_;
  EXPECT_TRUE(b.vae_encoder.has_value());
  EXPECT_TRUE(b.gemma.has_value());
  // HF_HOME names a folder without a Flux snapshot, so T5 is left out; the load still counts as
  // full, as the last of the log lines shows.
  EXPECT_FALSE(b.t5.has_value());
  EXPECT_EQ(b.transformer.transformer_blocks.size(), sizes_.ltx.layers);
  for (std::string_view line :
       {"3D causal VAE encoder loaded (i2v available)", "Gemma 3 12B text encoder loaded (text conditioning active)",
        "Flux model not found in HF cache — T5 encoder unavailable for LTX",
        "FULL LTX-2.3 model loaded successfully (all generation modes)"})
    EXPECT_TRUE(logged(load_log_, line)) << line;
}

TEST_F(Ltx, WhatAFolderLacksOrRepeats) {
  const fs::path model = dir_ / "model";
  // Makes a copy of the model folder out of symbolic links, leaving out the named files, so a
  // variant costs no space and the shared weights stay in one place.
  auto variant = [&](const std::string& name, std::initializer_list<std::string_view> skip) {
    const fs::path d = dir_ / name;
    fs::create_directories(d);
    for (const auto& e : fs::directory_iterator(model))
      if (std::ranges::find(skip, e.path().filename().string()) == skip.end())
        fs::create_symlink(e.path(), d / e.path().filename());
    return d;
  };
  {
    vek::log::CaptureSink sink;
    // The encoder file is optional at load time: its absence turns off image-to-video and nothing
    // else, so the load succeeds and the refusal waits for a request with an image.
    auto b = load_ltx_model(variant("no-encoder", {"vae_encoder.safetensors"}), sizes_);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_FALSE(b->vae_encoder.has_value());
    EXPECT_FALSE(logged(sink, "3D causal VAE encoder loaded (i2v available)"));
    // Image-to-video needs the encoder; the refusal comes before anything is computed.
    GenerateVideoRequest r = request("never.mp4");
    r.image_path = (dir_ / "reference.png").string();
    auto v = generate_ltx_video(*b, r);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(),
              "inference failed: image-to-video requires the VAE encoder, which is not available in this checkpoint "
              "(missing vae_encoder.safetensors)");
  }
  const fs::path no_connector = variant("no-connector", {"connector.safetensors"});
  // The connector, by contrast, is required, and the error names the full path that was looked
  // for.
  EXPECT_EQ(load_ltx_model(no_connector, sizes_).error().text(),
            "inference failed: missing weight file: " + (no_connector / "connector.safetensors").string());
  // The vocoder has to be skipped when linking: were the link there, the write below would go
  // through it and destroy the shared model's file.
  const fs::path broken = variant("broken", {"vocoder.safetensors"});
  std::ofstream(broken / "vocoder.safetensors") << "not a safetensors file";
  EXPECT_TRUE(load_ltx_model(broken, sizes_).error().text().starts_with("inference failed: load vocoder.safetensors: "));
  // A tensor in two files: the later file's copy is the one the components take.
  auto b = load_ltx_model(dir_ / "model_override", sizes_);
  ASSERT_TRUE(b) << b.error().text();
  // The overriding copy holds 7 in every element, so a single value from the other file would
  // show.
  for (float v : host(b->transformer.scale_shift_table)) ASSERT_EQ(v, 7.0f);
}

TEST_F(Ltx, WithoutGemmaOnlyTheEmptyPromptRenders) {
  // A HOME without a hub cache hides the fixture's Gemma from this load; the suite's own model,
  // loaded earlier, keeps its encoder.
  ScopedEnv home("HOME", (dir_ / "nobody").c_str());
  vek::log::CaptureSink sink;
  auto b = load_ltx_model(dir_ / "model", sizes_);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(b->gemma.has_value());
  // Counted and not just looked for: the warning must appear once per load, even if the cache is
  // looked up more than once.
  EXPECT_EQ(count_logged(sink,
                         "Gemma 3 12B cache not found — text prompt will be ignored. Run `huggingface-cli download "
                         "mlx-community/gemma-3-12b-it-4bit` to enable text conditioning."),
            1u);
  GenerateVideoRequest r = request("unconditioned.mp4");
  auto refused = generate_ltx_video(*b, r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("inference failed: the prompt cannot be encoded: no Gemma 3 text "
                                                 "encoder is loaded"))
      << refused.error().text();
  // The refusal comes before any output is written. Clearing the prompt on the same request then
  // lets it through, since an empty prompt needs no encoder.
  EXPECT_FALSE(fs::exists(r.output_path.value()));
  r.prompt.clear();
  auto v = generate_ltx_video(*b, r);
  ASSERT_TRUE(v) << v.error().text();
  expect_video_file(v->video_path);
}

// ---- generation ----

TEST_F(Ltx, TextToVideoMatchesTheReferenceAndWritesTheMp4) {
  const fs::path dumps = dir_ / "dumps-t2v";
  // Makes the pipeline write its stages to this folder; the final latent is read back from there,
  // as the result itself carries only the video's path, type and model name.
  ScopedEnv dump("VEK_DUMP_LTX_STAGE", dumps.c_str());
  GenerateVideoRequest r = request("t2v.mp4");
  auto v = generate_ltx_video(*backend_, r);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, (vek::records::VideoGenerationResult{r.output_path.value(), "video/mp4", "ltx-2.3-mlx-q4"}));
  // Float32 against the float64 reference on the same bfloat16 noise and 4-bit weights (every
  // quantized layer meets more than 8 rows, so none takes the int8 path): within 1e-3.
  expect_close(read_floats(dumps / "final_video_latent_patched.bin"), ref("t2v_latent"), 1e-3f, "t2v latent");
  expect_video_file(v->video_path);
}

TEST_F(Ltx, ImageToVideoKeepsTheAnchoredFirstFrame) {
  const fs::path dumps = dir_ / "dumps-i2v";
  ScopedEnv dump("VEK_DUMP_LTX_STAGE", dumps.c_str());
  GenerateVideoRequest r = request("i2v.mp4");
  // The mode stays unset, so the image path alone selects image-to-video.
  r.image_path = (dir_ / "reference.png").string();
  auto v = generate_ltx_video(*backend_, r);
  ASSERT_TRUE(v) << v.error().text();
  std::vector<float> latent = read_floats(dumps / "final_video_latent_patched.bin");
  expect_close(latent, ref("i2v_latent"), 1e-3f, "i2v latent");
  const std::vector<float> anchor = ref("anchor");
  // The patched latent lists its tokens frame by frame, so the first frame is the leading stretch,
  // as long as the anchor. It must come through the denoising unchanged.
  expect_close(std::vector<float>(latent.begin(), latent.begin() + static_cast<int64_t>(anchor.size())), anchor, 1e-3f,
               "anchored first frame");
  expect_video_file(v->video_path);
}

TEST_F(Ltx, AReferenceLatentReplacesTheDenoisedOne) {
  GenerateVideoRequest r = request("ref-latent.mp4");
  // One step is enough, because the denoised latent is thrown away in favour of the one from the
  // file.
  r.steps = 1;
  {
    // The connector file is a readable safetensors file without a 'latent' tensor, so this reaches
    // the missing key error and not a parse error.
    ScopedEnv ref("VEK_LTX_REF_LATENT", (dir_ / "model" / "connector.safetensors").c_str());
    auto missing = generate_ltx_video(*backend_, r);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "inference failed: ref latent safetensors missing 'latent' key: " +
                                          (dir_ / "model" / "connector.safetensors").string());
    EXPECT_FALSE(fs::exists(r.output_path.value()));
  }
  const fs::path dumps = dir_ / "dumps-ref";
  ScopedEnv dump("VEK_DUMP_LTX_STAGE", dumps.c_str());
  ScopedEnv ref("VEK_LTX_REF_LATENT", (dir_ / "ref_latent.safetensors").c_str());
  auto v = generate_ltx_video(*backend_, r);
  ASSERT_TRUE(v) << v.error().text();
  // The reference latent is 0.25 throughout, and the comparison is exact: the dump is taken after
  // the replacement, with nothing of the denoised latent left in it.
  for (float x : read_floats(dumps / "final_video_latent_patched.bin")) ASSERT_EQ(x, 0.25f);
  expect_video_file(v->video_path);
}

TEST_F(Ltx, AFailedMuxLeavesNoVideo) {
  // ffmpeg encodes the frames but refuses the audio: the half-made MP4 is removed.
  const fs::path bin = dir_ / "mux-fails";
  fs::create_directories(bin);
  // The arguments tell the two calls apart: f32le, the raw audio format, occurs only when the
  // sound is added. Other calls go to the real ffmpeg by its full path, since a bare name would
  // find this script again. The braces keep exit in the script's own shell.
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = f32le ] && { echo no audio >&2; exit 1; }; "
                                   "done\nexec /usr/bin/ffmpeg \"$@\"\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  GenerateVideoRequest r = request("no-audio.mp4");
  r.steps = 1;
  auto v = generate_ltx_video(*backend_, r);
  ASSERT_FALSE(v);
  // The text from ffmpeg's stderr has to reach the caller, which also proves that the audio step
  // failed and not the encoding of the frames.
  EXPECT_NE(v.error().text().find("no audio"), std::string::npos) << v.error().text();
  EXPECT_FALSE(fs::exists(r.output_path.value()));
}

// ---- the T5 encoder of a Flux snapshot ----

TEST(LtxT5, TheSnapshotRefsMainNamesElseTheNewest) {
  char tmpl[] = "/tmp/ltx-t5-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  // The script wants a noise file as its second argument; zeros will do, as this test uses only
  // the T5 weights and the tokenizer.
  write_floats(dir / "noise.bin", std::vector<float>(12 * 64, 0.0f));
  ASSERT_TRUE(run_fixture_script("make_flux_fixture.py", {(dir / "flux").string(), (dir / "noise.bin").string()}));
  auto meta = *vek::json::parse(*vek::file::read_all(dir / "flux" / "reference.json"));
  const vek::json::Value& c = *meta.find("config");
  // Only the T5 fields are set to the small fixture's sizes; the rest of the config keeps its
  // defaults.
  FluxConfig config;
  config.t5_hidden = static_cast<uint32_t>(u(c, "t5_hidden"));
  config.t5_layers = static_cast<uint32_t>(u(c, "t5_layers"));
  config.t5_vocab = static_cast<uint32_t>(u(c, "t5_vocab"));
  config.t5_ff = static_cast<uint32_t>(u(c, "t5_ff"));
  config.t5_heads = static_cast<uint32_t>(u(c, "t5_heads"));

  // The hub cache layout: one folder per repository, with snapshots/ holding the revisions and
  // refs/main naming the current one.
  const fs::path repo = dir / "hf" / "hub" / "models--mlx-community--Flux-1.lite-8B-MLX-Q4";
  const fs::path full = dir / "flux" / "full";
  auto snapshot = [&](const std::string& name, bool tokenizer, int hours_ago) {
    const fs::path s = repo / "snapshots" / name;
    fs::create_directories(s);
    fs::create_directory_symlink(full / "text_encoder_2", s / "text_encoder_2");
    if (tokenizer) fs::create_directory_symlink(full / "tokenizer_2", s / "tokenizer_2");
    // The time is set last, because creating links inside the folder would move its modification
    // time to now and spoil the order.
    fs::last_write_time(s, fs::file_time_type::clock::now() - std::chrono::hours(hours_ago));
  };
  ScopedEnv hf("HF_HOME", (dir / "hf").c_str());
  {
    vek::log::CaptureSink sink;
    EXPECT_FALSE(load_flux_t5_for_ltx(config));
    EXPECT_TRUE(logged(sink, "Flux model not found in HF cache — T5 encoder unavailable for LTX"));
  }
  // Only the older snapshot has a tokenizer, so the presence of a tokenizer in the result tells
  // which of the two was chosen.
  snapshot("older", true, 2);
  snapshot("newer", false, 1);
  auto has_tokenizer = [&] {
    auto t5 = load_flux_t5_for_ltx(config);
    EXPECT_TRUE(t5.has_value());
    if (t5) EXPECT_EQ(t5->encoder.blocks.size(), config.t5_layers);
    return t5 && t5->tokenizer.has_value();
  };
  {
    vek::log::CaptureSink sink;
    EXPECT_FALSE(has_tokenizer());  // the newest, which has none
    EXPECT_TRUE(logged(sink, "T5 tokenizer not found at " + (repo / "snapshots" / "newer" / "tokenizer_2" /
                                                             "tokenizer.json").string()));
  }
  fs::create_directories(repo / "refs");
  // The name ends with a newline, which must be trimmed before it is used as a folder name. The
  // ref then beats the newer snapshot.
  std::ofstream(repo / "refs" / "main", std::ios::trunc) << "older\n";
  EXPECT_TRUE(has_tokenizer());
  for (const char* ref : {"gone", "../../../../flux/full"}) {  // a vanished snapshot; a whole one outside the folder
    std::ofstream(repo / "refs" / "main", std::ios::trunc) << ref;
    // Both refs fall back to the newest snapshot. Seen from snapshots/, the second path climbs
    // four levels to the test folder and reaches a complete model with a tokenizer, so following
    // it would return true here.
    EXPECT_FALSE(has_tokenizer()) << ref;
  }
  // The newest entry without weights: logged, no encoder.
  fs::create_directories(repo / "snapshots" / "empty");
  // With the ref gone, age alone decides; the folder just created is newer than the one dated an
  // hour back, so it is chosen despite being empty.
  fs::remove(repo / "refs" / "main");
  vek::log::CaptureSink sink;
  EXPECT_FALSE(load_flux_t5_for_ltx(config));
  EXPECT_TRUE(logged(sink, "failed to load Flux tensors for T5: inference failed: no safetensors weights found in " +
                               (repo / "snapshots" / "empty").string()));
  fs::remove_all(dir);
}

}  // namespace
