// Flux image generation: the request's sizes checked, the prompt encoded, seeded noise in the
// packed layout, the rotary tables, the Euler loop over the transformer, the VAE decode and the
// image file. Also the sampler's small operations.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "vek-array/ops.hpp"
#include "vek-base/async/stop.hpp"
#include "vek-base/log.hpp"
#include "vek-models/flux/detail/flux_errors.hpp"
#include "vek-models/flux/flux_steps.hpp"
#include "vek-models/common/detail/image_io.hpp"
#include "vek-models/common/detail/native_frame.hpp"

namespace vek::backend {

namespace ar = vek::array;
namespace fe = flux_errors;

namespace {

constexpr std::string_view kTarget = "vek_inference::backend::mlx_flux";
constexpr uint32_t kPatch = 16;

using Clock = std::chrono::steady_clock;

// The steady clock never runs backwards, so a change of the system time cannot turn an elapsed
// time negative.
int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The message goes in as an argument of "{}", so braces inside it are printed and not parsed as a
// format.
void info(std::string_view message, std::vector<log::Field> fields = {}) {
  log::write(log::Level::info, kTarget, std::move(fields), "{}", message);
}

// fmt prints the shortest text that reads back as the same float: 3.5 gives "3.5", where
// std::to_string would give "3.500000".
std::string number(float v) { return fmt::format("{}", v); }

// Forces the lazy graph behind the array to run now. An operation that fails returns a failed
// array instead of throwing, so this is where such a failure becomes an error the caller can
// return.
InferenceResult<void> evaluated(const Array& a) {
  if (auto s = ar::eval(a); !s) return fe::failed(s.error());
  return {};
}

// A side the pipeline can render: at least one patch, whole patches only.
InferenceResult<void> check_side(std::string_view side, uint32_t v) {
  // The minimum has to be checked as well as the remainder: a side of 0 has remainder 0 and would
  // pass the next test.
  if (v < kPatch) return fe::failed(fe::size_too_small(side, v));
  if (v % kPatch != 0) return fe::failed(fe::size_not_multiple(side, v));
  return {};
}

struct Settings {
  std::string prompt;
  uint32_t width, height, steps;
  float guidance;
  uint64_t seed;
  std::string path;
};

// Fills in the defaults and refuses what cannot be rendered, before the prompt is encoded. The
// pre-check and the generation both go through here, so they cannot disagree about a request.
InferenceResult<Settings> resolve(const records::GenerateImageRequest& r) {
  Settings s{r.prompt,         r.width.value_or(512), r.height.value_or(512), r.steps.value_or(20),
             r.guidance.value_or(3.5f), r.seed.value_or(42), r.output_path.value_or("output.png")};
  if (auto c = check_side("width", s.width); !c) return std::unexpected(c.error());
  if (auto c = check_side("height", s.height); !c) return std::unexpected(c.error());
  if (s.steps == 0) return fe::failed(std::string(fe::zero_steps));
  // One factor is widened first, since a 32-bit product can wrap: 65536 x 65536 would become 0 and
  // pass the limit.
  if (uint64_t{s.width} * s.height > kMaxImagePixels) {
    return fe::failed(fe::too_many_pixels(s.width, s.height, kMaxImagePixels));
  }
  // An estimate from the sizes alone; nothing is allocated to find out whether the image would
  // fit.
  if (const uint64_t need = flux_working_bytes(s.width, s.height); need > kMaxGenerationBytes) {
    return fe::failed(fe::too_much_memory(fmt::format("image {} x {}", s.width, s.height), need, kMaxGenerationBytes));
  }
  // Checked this early so that an unusable file name is refused before the denoising and not after
  // it.
  if (!image_format_for(s.path)) return fe::failed(fe::unsupported_format(s.path));
  return s;
}

struct TextConditioning {
  Array pooled;  // [1, 768]
  Array hidden;  // [1, 512, 4096]
};

// Tokenizes once for both encoders and stops at the first failure, so a prompt that cannot be
// tokenized never reaches an encoder.
InferenceResult<TextConditioning> encode_prompt(const FluxBackend& b, std::string_view prompt) {
  auto ids = tokenize_flux_prompt(b, prompt);
  if (!ids) return std::unexpected(ids.error());
  auto pooled = encode_clip_text(b.clip, ids->clip_ids, ids->clip_list);
  if (!pooled) return std::unexpected(pooled.error());
  auto hidden = encode_t5_text(b.t5, ids->t5_ids);
  if (!hidden) return std::unexpected(hidden.error());
  mlx_flux::dump_stage("clip_pooled", *pooled);
  mlx_flux::dump_stage("t5_hidden", *hidden);
  return TextConditioning{std::move(*pooled), std::move(*hidden)};
}

// Walks the packed latents from pure noise down to sigma 0. The schedule holds steps + 1 values,
// so sigma i + 1 exists for each step of the loop.
InferenceResult<Array> denoise(const FluxBackend& b, const Settings& s, const TextConditioning& text, Array latents,
                               const RopeTables& tables) {
  const std::vector<float> sigmas = flux_sigmas(s.steps);
  for (uint32_t i = 0; i < s.steps; ++i) {
    // Polled once per step: a stop request takes effect after the step already running, not inside
    // it.
    if (async::stop_requested()) return inference::stopped_on_request();
    const auto start = Clock::now();
    info("starting denoising step",
         {{"step", std::to_string(i + 1)}, {"total_steps", std::to_string(s.steps)}, {"sigma", number(sigmas[i])}});
    // Sigma is scaled before embedding: the first step's 1.0 becomes 1000, and the default
    // guidance of 3.5 becomes 3500 on the next line.
    Array t_emb = flux_timestep_embedding(sigmas[i] * 1000.0f);
    Array g_emb = flux_timestep_embedding(s.guidance * 1000.0f);
    if (i == 0) {
      mlx_flux::dump_stage("patches_step0", latents);
      mlx_flux::dump_stage("t_emb_step0", t_emb);
      mlx_flux::dump_stage("g_emb_step0", g_emb);
    }
    Array prediction = flux_transformer_forward(b.transformer, latents, text.hidden, text.pooled, t_emb, g_emb, tables);
    if (i == 0) mlx_flux::dump_stage("noise_pred_step0", prediction);
    latents = flux_euler_step(sigmas, prediction, i, latents);
    // Evaluating inside the loop keeps the lazy graph from growing over all steps. It also makes
    // the elapsed time below cover the real work and lets the stop check come round between steps.
    if (auto e = evaluated(latents); !e) return std::unexpected(e.error());
    info("denoising step complete", {{"elapsed_ms", std::to_string(ms_since(start))}, {"step", std::to_string(i + 1)}});
  }
  return latents;
}

// Here h and w count patches, not pixels: 32 x 32 patches unpack to 64 x 64 latents. The size of
// the finished image is read from the decoder's output instead of being computed.
InferenceResult<RgbImage> decode_pixels(const FluxBackend& b, const Array& latents, int64_t h, int64_t w) {
  const auto start = Clock::now();
  Array z = flux_unpack_latents(latents, b.config.latent_channels, h, w);
  Array image = flux_vae_decode(b.vae, z);
  if (auto e = evaluated(image); !e) return std::unexpected(e.error());
  info("VAE decode complete", {{"elapsed_ms", std::to_string(ms_since(start))}});
  // The rank is checked before axes 1 and 2 are read as height and width; the channels come last.
  if (image.ndim() != 4) return fe::failed(fe::bad_rank("the decoded image", 4, image.ndim()));
  const int64_t H = image.dim(1), W = image.dim(2);
  info("converting decoded pixels to u8");
  // The conversion to float32 makes the buffer readable as float whatever type the decoder worked
  // in. Values outside 0 to 255 are still possible here and are clamped in flux_pixels_u8.
  auto values = ar::astype(image * Array(255.0f), ar::Dtype::float32).to_vector<float>();
  if (!values) return fe::failed(values.error());
  info("pixel buffer materialized", {{"pixel_count", std::to_string(values->size())}});
  return RgbImage{static_cast<uint32_t>(W), static_cast<uint32_t>(H), flux_pixels_u8(*values, H, W), 3};
}

}  // namespace

// Runs the same checks as a real generation and drops the settings, so a request can be refused
// without a loaded model.
InferenceResult<void> flux_check_request(const records::GenerateImageRequest& request) {
  if (auto s = resolve(request); !s) return std::unexpected(s.error());
  return {};
}

// Takes the largest of three estimates, not their sum. At 512 x 512 the attention needs 128 MiB,
// the features 384 MiB and the transformer 180 MiB, so the features decide. The attention grows
// with the square of the pixel count and leads at 1024 x 1024, with 2 GiB against 1.5 GiB.
uint64_t flux_working_bytes(uint32_t width, uint32_t height) {
  constexpr uint64_t kFloat = 4, kVaeChannels = 128, kTextTokens = 512, kHidden = 3072, kMlp = 12288;
  const uint64_t positions = uint64_t{width / 8} * (height / 8);
  const uint64_t attention = saturating_product({2, positions, positions, kFloat});
  // A resnet's input, its intermediate and its output at full resolution.
  const uint64_t features = saturating_product({3, kVaeChannels, width, height, kFloat});
  const uint64_t tokens = kTextTokens + uint64_t{width / kPatch} * (height / kPatch);
  const uint64_t transformer = saturating_product({tokens, 6 * kHidden + kMlp, kFloat});
  return std::max({attention, features, transformer});
}

// Returns n + 1 falling values, from 1.0 to a final 0. For n = 0 only that final 0 comes back.
std::vector<float> flux_sigmas(uint32_t n) {
  std::vector<float> s(n);
  for (uint32_t i = 0; i < n; ++i) {
    // t falls evenly from 1 to 0.001. A single step is handled apart because n - 1 would divide by
    // zero.
    const float t = n == 1 ? 1.0f : (static_cast<float>(i) * -0.999f) / static_cast<float>(n - 1) + 1.0f;
    const float e = 2.7182817f;
    s[i] = e / (1.0f / t - 1.0f + e);
  }
  // Stretches the curve so that the last value before the final 0 is 0.02. For n = 2 the shifted
  // value is about 0.0027, so k is 0.9973, the scale 1.0176, and 1 - k / scale gives 0.02. With
  // one step k is 0, and a scale of 1 avoids dividing by zero.
  const float k = n ? 1.0f - s[n - 1] : 0.0f;
  const float scale = k > 0 ? k / 0.98f : 1.0f;
  std::vector<float> out;
  for (float v : s) out.push_back(1.0f - (1.0f - v) / scale);
  out.push_back(0.0f);
  return out;
}

// Gives one row of 128 cosines followed by 128 sines. The frequencies fall from 1 at index 0 to
// about 0.0001 at index 127.
Array flux_timestep_embedding(float value) {
  std::vector<float> e(256);
  for (int i = 0; i < 128; ++i) {
    const float omega = std::exp(static_cast<float>(i) * (-1.0f / 128.0f) * 9.2103405f);
    const float a = value * omega;
    e[i] = std::cos(a);
    e[128 + i] = std::sin(a);
  }
  return Array::from_vector(std::move(e), {1, 256});
}

// Moves the latents along the prediction by the change in sigma, which is negative because the
// schedule falls. An index without a following sigma gives a failed array, which the caller meets
// when it evaluates.
Array flux_euler_step(const std::vector<float>& sigmas, const Array& prediction, size_t i, const Array& latents) {
  if (i + 1 >= sigmas.size()) {
    return Array::failed(Error(fmt::format("[flux_euler_step] step {} is past the {} sigmas", i, sigmas.size())));
  }
  const float d = sigmas[i + 1] - sigmas[i];
  return latents + prediction * Array(d);
}

// Turns [1, h·w, 4·c] into [1, c, 2h, 2w] by moving each token's 2 x 2 block next to its row and
// column axes. Pixel (2r + dy, 2q + dx) of channel k comes from token r·w + q, feature 4k + 2dy +
// dx. On a 2 x 2 grid, channel 1 at (3, 2) is token 3, feature 6.
Array flux_unpack_latents(const Array& x, int64_t c, int64_t h, int64_t w) {
  Array r = ar::transpose(ar::reshape(x, {1, h, w, c, 2, 2}), {0, 3, 1, 4, 2, 5});
  return ar::reshape(r, {1, c, 2 * h, 2 * w});
}

// Text tokens come first and stay at position 0 on all three axes; patches follow row by row. This
// order must match the one in which flux_joint_attention joins its streams. The widths 16, 56 and
// 56 give 8 + 28 + 28 = 64 columns, and the added axis 1 broadcasts over the heads.
RopeTables build_flux_position_tables(int64_t text_tokens, int64_t h, int64_t w) {
  const int64_t S = text_tokens + h * w;
  std::vector<float> axis0(S, 0.0f), axis1(S, 0.0f), axis2(S, 0.0f);
  for (int64_t r = 0; r < h; ++r) {
    for (int64_t c = 0; c < w; ++c) {
      axis1[text_tokens + r * w + c] = static_cast<float>(r);
      axis2[text_tokens + r * w + c] = static_cast<float>(c);
    }
  }
  auto [ca, sa] = build_flux_rope(axis0, 16);
  auto [cb, sb] = build_flux_rope(axis1, 56);
  auto [cc, sc] = build_flux_rope(axis2, 56);
  return {ar::expand_dims(ar::concatenate({ca, cb, cc}, -1), 1), ar::expand_dims(ar::concatenate({sa, sb, sc}, -1), 1)};
}

std::vector<uint8_t> flux_pixels_u8(const std::vector<float>& v, int64_t height, int64_t width) {
  std::vector<uint8_t> out(static_cast<size_t>(height * width * 3));
  for (size_t i = 0; i < out.size(); ++i) {
    const float x = i < v.size() ? v[i] : 0.0f;
    // NaN is tested first because clamp lets it through, and converting NaN to an integer is
    // undefined. The cast truncates, so 254.9 becomes 254.
    out[i] = std::isnan(x) ? 0 : static_cast<uint8_t>(std::clamp(x, 0.0f, 255.0f));
  }
  return out;
}

InferenceResult<records::ImageGenerationResult> flux_generate_image(const FluxBackend& b,
                                                                   const records::GenerateImageRequest& request) {
  auto s = resolve(request);
  if (!s) return std::unexpected(s.error());
  info("generating image with Flux", {{"prompt", s->prompt},
                                      {"width", std::to_string(s->width)},
                                      {"height", std::to_string(s->height)},
                                      {"steps", std::to_string(s->steps)},
                                      {"guidance", number(s->guidance)},
                                      {"seed", std::to_string(s->seed)}});
  auto text = encode_prompt(b, s->prompt);
  if (!text) return std::unexpected(text.error());
  // Each token covers 16 x 16 pixels, so 512 x 512 gives a 32 x 32 grid of 1024 tokens. The
  // division is exact because resolve accepted whole patches only.
  const int64_t h = s->height / kPatch, w = s->width / kPatch;
  const int64_t C = b.config.latent_channels;
  // The noise is drawn directly in the packed layout, 4·C features per token. The key comes from
  // the seed alone, so the same seed and size repeat the same starting noise.
  Array latents = ar::random::normal({1, h * w, 4 * C}, ar::Dtype::float32, 0.0f, 1.0f, ar::random::key(s->seed));
  if (auto e = evaluated(latents); !e) return std::unexpected(e.error());
  info("noise latents initialized (packed)", {{"latents_shape", shape_list(latents.shape())}});
  // The text length is read from the encoder's output, so the tables cover exactly the tokens that
  // attention will see.
  const int64_t T = text->hidden.dim(1);
  RopeTables tables = build_flux_position_tables(T, h, w);
  if (auto e = evaluated(tables.first); !e) return std::unexpected(e.error());
  info("built Flux RoPE", {{"text_seq_len", std::to_string(T)},
                           {"h_patches", std::to_string(h)},
                           {"w_patches", std::to_string(w)},
                           {"cos_shape", shape_list(tables.first.shape())}});
  mlx_flux::dump_stage("rope_cos", tables.first);
  mlx_flux::dump_stage("rope_sin", tables.second);
  mlx_flux::dump_stage("latents_init", latents);
  auto denoised = denoise(b, *s, *text, std::move(latents), tables);
  if (!denoised) return std::unexpected(denoised.error());
  // The loop polls before each step, so a stop that arrives during the last one is noticed here,
  // before the decode.
  if (async::stop_requested()) return inference::stopped_on_request();
  auto pixels = decode_pixels(b, *denoised, h, w);
  if (!pixels) return std::unexpected(pixels.error());
  if (async::stop_requested()) return inference::stopped_on_request();  // no file once nobody waits for it
  // resolve accepted the name, so it has a format.
  const ImageFormat format = image_format_for(s->path).value_or(ImageFormat{"PNG", "image/png"});
  info(fmt::format("saving {}", format.name),
       {{"path", s->path}, {"width", std::to_string(pixels->width)}, {"height", std::to_string(pixels->height)}});
  if (auto r = write_rgb_image(s->path, *pixels); !r) return fe::failed(r.error(), fe::save_image(format.name, r.error().message));
  info("image saved", {{"path", s->path}});
  return records::ImageGenerationResult{s->path, std::string(format.media_type), std::string(kFluxModelUsed)};
}

}  // namespace vek::backend
