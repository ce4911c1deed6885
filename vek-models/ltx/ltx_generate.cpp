// LTX video generation: the request checked, the prompt encoded and connected, the reference
// frame anchored, the guided Euler loop over the transformer, the video decode and its MP4,
// then the audio decode and its mux.
#include <cstdlib>
#include <system_error>

#include "vek-array/ops.hpp"
#include "vek-array/safetensors.hpp"
#include "vek-base/async/stop.hpp"
#include "vek-base/log.hpp"
#include "vek-base/utf8.hpp"
#include "vek-models/common/detail/image_io.hpp"
#include "vek-models/ltx/ltx.hpp"
#include "vek-models/ltx/detail/ltx_errors.hpp"
#include "vek-models/ltx/detail/ltx_steps.hpp"
#include "vek-models/common/detail/native_frame.hpp"

namespace vek::backend {

namespace ar = vek::array;
namespace fs = std::filesystem;
namespace le = ltx_errors;

namespace {

constexpr std::string_view kTarget = "vek_inference::backend::mlx_ltx";
constexpr uint32_t kPromptTokens = 1024;
constexpr float kVideoContextScale = 1.0327955f;  // sqrt(4096 / 3840)
constexpr float kAudioContextScale = 0.7302968f;  // sqrt(2048 / 3840)
constexpr int64_t kReferenceFrames = 8;           // one latent frame's worth of pixels

void info(std::string_view message, std::vector<log::Field> fields = {}) {
  log::write(log::Level::info, kTarget, std::move(fields), "{}", message);
}

InferenceResult<void> status(const Array& a) {
  if (!a.ok()) return le::failed(a.error());
  return {};
}

// `a`, or the failure "{label}: {MLX's text}".
InferenceResult<Array> labelled(const Array& a, std::string_view label) {
  if (!a.ok()) return le::failed(a.error(), le::step(label, a.error().message));
  return a;
}

struct TextContext {
  Array video, audio;
};

// The Gemma stack of the prompt; without an encoder only the empty prompt has one (zeros).
InferenceResult<Gemma3PromptFeatures> prompt_stack(const LtxBackend& b, const std::string& prompt) {
  if (!b.gemma) {
    if (!prompt.empty()) return le::failed(std::string(le::no_text_encoder));
    const int64_t features = b.connector.video.aggregate_embed.weight.dim(1);
    return Gemma3PromptFeatures{ar::zeros({1, kPromptTokens, features}), 0};
  }
  info("encoding prompt via Gemma 3 12B", {{"prompt", prompt}});
  return gemma3_encode_prompt(*b.gemma, prompt, kPromptTokens);
}

InferenceResult<TextContext> connect_text(const LtxBackend& b, const Gemma3PromptFeatures& text) {
  const Array& stack = text.features;
  const int64_t batch = stack.dim(0);
  auto magnitude = ar::mean(ar::abs(stack)).item<float>();
  if (!magnitude) return le::failed(magnitude.error());
  const bool zero = *magnitude == 0.0f;
  const int64_t n = text.n;
  Array video = ltx_connector_forward(zero, stack, batch, n, b.connector.video, Array(kVideoContextScale), "video");
  Array audio = ltx_connector_forward(zero, stack, batch, n, b.connector.audio, Array(kAudioContextScale), "audio");
  for (const Array* a : {&video, &audio})
    if (auto s = status(*a); !s) return std::unexpected(s.error());
  info("text conditioning computed via connector",
       {{"video_cond_shape", shape_list(video.shape())}, {"audio_cond_shape", shape_list(audio.shape())}});
  return TextContext{std::move(video), std::move(audio)};
}

void log_grid(const LtxVideoSettings& s, const LtxLatentGrid& g, uint64_t channels) {
  if (g.height != static_cast<int32_t>(s.height) || g.width != static_cast<int32_t>(s.width) ||
      g.frames != static_cast<int32_t>(s.num_frames)) {
    log::write(log::Level::warn, kTarget,
               {{"requested_h", std::to_string(s.height)},
                {"effective_h", std::to_string(g.height)},
                {"requested_w", std::to_string(s.width)},
                {"effective_w", std::to_string(g.width)},
                {"requested_frames", std::to_string(s.num_frames)},
                {"effective_frames", std::to_string(g.frames)}},
               "dimensions adjusted to upstream constraints (H,W divisible by 32; frames = 1 + 8k)");
  }
  info("computed latent dimensions", {{"latent_t", std::to_string(g.t)},
                                      {"latent_h", std::to_string(g.h)},
                                      {"latent_w", std::to_string(g.w)},
                                      {"latent_c", std::to_string(channels)},
                                      {"num_patches", std::to_string(g.tokens())}});
}

// The clean latent tokens [1, h·w, C] of the reference picture, encoded as a still clip.
InferenceResult<Array> reference_anchor(const LtxVideoVae& encoder, const std::string& path, const LtxLatentGrid& g,
                                        int64_t channels) {
  info("encoding i2v reference frame",
       {{"path", path}, {"pixel_w", std::to_string(g.width)}, {"pixel_h", std::to_string(g.height)}});
  auto img = load_image_for_conditioning(path, static_cast<uint32_t>(g.width), static_cast<uint32_t>(g.height));
  if (!img) return std::unexpected(img.error());
  auto x = labelled(*img * Array(2.0f), "scale img");
  if (x) x = labelled(*x - Array(1.0f), "shift img");
  if (x) x = labelled(ar::tile(ar::reshape(*x, {1, 1, g.height, g.width, 3}), {1, kReferenceFrames, 1, 1, 1}),
                      "tile ref frame");
  if (!x) return x;
  auto z = ltx_vae_encode(encoder, *x);
  if (!z) return le::failed(z.error(), le::step("vae_encoder.encode", z.error().message()));
  auto a = labelled(ar::transpose(ar::slice_axis(*z, 2, 0, 1), {0, 2, 3, 4, 1}), "anchor transpose");
  if (!a) return a;
  return labelled(ar::reshape(*a, {1, a->dim(2) * a->dim(3), channels}), "anchor reshape");
}

struct Latents {
  Array video, audio;
};

// The image-to-video conditioning: the clean first-frame tokens and their count.
struct Anchor {
  Array tokens;
  int64_t count = 0;
};

struct Guidance {
  bool active = false;
  Array video, audio;  // the scales
  Array video_uncond, audio_uncond;
};

Guidance guidance_for(const LtxVideoSettings& s, const TextContext& text) {
  Guidance g{s.guidance > 1.0f, Array(s.guidance), Array(s.audio_guidance), Array(0.0f), Array(0.0f)};
  if (g.active) {
    g.video_uncond = ar::zeros(text.video.shape());
    g.audio_uncond = ar::zeros(text.audio.shape());
  }
  return g;
}

// One network evaluation with the text contexts given; the audio velocity may be absent.
InferenceResult<LtxTransformerOutput> predict(const LtxBackend& b, const Latents& x, const Array& video_context,
                                              const Array& audio_context, const Array& timestep, const Array& sigma,
                                              const LtxRopeTables& rope) {
  LtxTransformerOutput out =
      ltx_transformer_forward(b.transformer, x.video, video_context, timestep, x.audio, audio_context, rope, sigma);
  if (auto s = out.status(); !s) return le::failed(s.error());
  return out;
}

InferenceResult<Latents> denoise(const LtxBackend& b, Latents x, const TextContext& text, const Guidance& g,
                                 const std::vector<float>& sigmas, const LtxRopeTables& rope,
                                 const std::optional<Anchor>& anchor) {
  const uint32_t n = static_cast<uint32_t>(sigmas.size() - 1);
  const int64_t tokens = x.video.dim(1);
  for (uint32_t i = 0; i < n; ++i) {
    if (async::stop_requested()) return inference::stopped_on_request();
    const float s = sigmas[i];
    Array sigma = Array::from_vector(std::vector<float>{s}, {1});
    Array timestep = anchor ? ltx_i2v_timestep(s, tokens, anchor->count) : sigma;
    auto cond = predict(b, x, text.video, text.audio, timestep, sigma, rope);
    if (!cond) return std::unexpected(cond.error());
    Array v = cond->video;
    std::optional<Array> a = cond->audio;
    if (g.active) {
      auto uncond = predict(b, x, g.video_uncond, g.audio_uncond, timestep, sigma, rope);
      if (!uncond) return std::unexpected(uncond.error());
      v = uncond->video + g.video * (cond->video - uncond->video);
      a = cond->audio && uncond->audio ? std::optional(*uncond->audio + g.audio * (*cond->audio - *uncond->audio))
                                       : std::nullopt;
    }
    x.video = ltx_euler_step(sigmas, v, i, x.video);
    if (anchor) x.video = apply_ltx_i2v_anchor(x.video, anchor->tokens, anchor->count);
    if (a) x.audio = ltx_euler_step(sigmas, *a, i, x.audio);
    const Array both[] = {x.video, x.audio};
    if (auto e = ar::eval(both); !e) return le::failed(e.error());
    if (i % 5 == 0 || i + 1 == n)
      info("denoising step",
           {{"step", std::to_string(i + 1)}, {"total", std::to_string(n)}, {"t", fmt::format("{}", s)}});
  }
  return x;
}

// VEK_LTX_REF_LATENT: the video latent replaced by the tensor "latent" of that file.
InferenceResult<Array> reference_latent_override(Array latent) {
  const char* p = std::getenv("VEK_LTX_REF_LATENT");
  if (p == nullptr || !utf8::is_valid(p)) return latent;
  info("overriding latents with reference safetensors", {{"path", p}});
  auto file = ar::load_safetensors(p);
  if (!file) return le::failed(file.error(), le::load_ref_latent(p, file.error().message));
  for (const auto& [name, tensor] : file->tensors)
    if (name == "latent") return ar::astype(tensor, latent.dtype());
  return le::failed(le::ref_latent_missing(p));
}

void dump_final_latent(const Array& latent) {
  const char* dir = std::getenv("VEK_DUMP_LTX_STAGE");
  if (dir == nullptr || !utf8::is_valid(dir)) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  write_stage_dump(dir, "final_video_latent_patched", latent);
}

InferenceResult<Array> decode_frames(const LtxBackend& b, const Array& latent, const LtxLatentGrid& g) {
  const auto C = static_cast<int64_t>(b.config.latent_channels);
  Array z = ar::transpose(ar::reshape(latent, {1, g.t, g.h, g.w, C}), {0, 4, 1, 2, 3});
  if (auto s = status(z); !s) return std::unexpected(s.error());
  auto frames = ltx_vae_decode(b.vae_decoder, z);
  if (!frames) return frames;
  info("video frames decoded", {{"frames_shape", shape_list(frames->shape())}});
  return frames;
}

// The audio track into the finished MP4; on failure the MP4 is removed.
InferenceResult<void> add_audio(const LtxBackend& b, const Array& latent, const std::string& output) {
  info("decoding audio latents → mel spectrogram → waveform");
  auto drop_output = [&] {
    std::error_code ec;
    fs::remove(output, ec);
  };
  auto waveform = decode_audio_latents(b.audio, latent);
  if (!waveform) {
    drop_output();
    return le::failed(waveform.error(), le::decode_audio(waveform.error().message()));
  }
  if (auto m = mux_audio_into_mp4(output, *waveform, kLtxAudioSampleRate); !m) {
    drop_output();
    return m;
  }
  info("audio track muxed into MP4", {{"sample_rate", std::to_string(kLtxAudioSampleRate)}});
  return {};
}

}  // namespace

InferenceResult<void> ltx_check_request(const records::GenerateVideoRequest& request) {
  if (auto s = resolve_ltx_request(request); !s) return std::unexpected(s.error());
  return {};
}

InferenceResult<records::VideoGenerationResult> generate_ltx_video(const LtxBackend& b,
                                                                   const records::GenerateVideoRequest& request) {
  auto s = resolve_ltx_request(request);
  if (!s) return std::unexpected(s.error());
  info("generating video with LTX-2.3 (full model)", {{"prompt", s->prompt},
                                                      {"width", std::to_string(s->width)},
                                                      {"height", std::to_string(s->height)},
                                                      {"num_frames", std::to_string(s->num_frames)},
                                                      {"steps", std::to_string(s->steps)},
                                                      {"guidance", fmt::format("{}", s->guidance)},
                                                      {"seed", std::to_string(s->seed)}});
  // The road is settled before the prompt is encoded, so a refused mode costs nothing.
  auto image = ltx_reference_image(request);
  if (!image) return std::unexpected(image.error());
  if (*image && !b.vae_encoder) return le::failed(std::string(le::i2v_requires_encoder));

  auto stack = prompt_stack(b, s->prompt);
  if (!stack) return std::unexpected(stack.error());
  auto text = connect_text(b, *stack);
  if (!text) return std::unexpected(text.error());

  const LtxLatentGrid g = ltx_latent_grid(s->width, s->height, s->num_frames);
  const LtxConfig& c = b.config;
  log_grid(*s, g, c.latent_channels);
  std::optional<Anchor> anchor;
  if (*image) {
    auto tokens = reference_anchor(*b.vae_encoder, **image, g, static_cast<int64_t>(c.latent_channels));
    if (!tokens) return std::unexpected(tokens.error());
    anchor = Anchor{std::move(*tokens), g.frame_tokens()};
  }

  const int32_t audio_frames = ltx_audio_frames(s->num_frames, s->fps);
  const std::vector<float> sigmas = ltx_sigmas(s->steps, static_cast<uint64_t>(g.tokens()));
  Latents x{ltx_seeded_noise({1, g.tokens(), static_cast<int64_t>(c.latent_channels)}, s->seed),
            ltx_seeded_noise({1, audio_frames, static_cast<int64_t>(c.audio_latent_channels)}, s->seed + 1)};
  info("joint audio+video synthesis enabled",
       {{"audio_frames", std::to_string(audio_frames)}, {"audio_latent_c", std::to_string(c.audio_latent_channels)}});
  if (anchor) x.video = apply_ltx_i2v_anchor(x.video, anchor->tokens, anchor->count);
  info("starting rectified flow denoising loop", {{"steps", std::to_string(s->steps)}});
  auto rope = build_ltx_rope_tables(g.t, g.h, g.w, audio_frames, c.heads, c.head_dim, c.audio_heads, c.audio_head_dim,
                                    static_cast<float>(s->fps));
  if (!rope) return std::unexpected(rope.error());
  auto denoised = denoise(b, std::move(x), *text, guidance_for(*s, *text), sigmas, *rope, anchor);
  if (!denoised) return std::unexpected(denoised.error());
  if (async::stop_requested()) return inference::stopped_on_request();
  info("denoising complete, decoding latents to video frames");

  auto latent = reference_latent_override(denoised->video);
  if (!latent) return std::unexpected(latent.error());
  dump_final_latent(*latent);
  auto frames = decode_frames(b, *latent, g);
  if (!frames) return std::unexpected(frames.error());
  if (async::stop_requested()) return inference::stopped_on_request();  // no file once nobody waits for it
  if (auto e = encode_ltx_frames(*frames, s->fps, s->output_path); !e) return std::unexpected(e.error());
  if (auto a = add_audio(b, denoised->audio, s->output_path); !a) return std::unexpected(a.error());
  return records::VideoGenerationResult{s->output_path, "video/mp4", std::string(kLtxModelUsed)};
}

}  // namespace vek::backend
