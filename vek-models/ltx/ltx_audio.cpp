// The LTX audio path: loading the audio VAE decoder and the vocoder (their stage and block counts
// found from the weight names), the mel and waveform passes, and the ffmpeg mux of the waveform.
#include "vek-models/ltx/detail/ltx_audio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-base/process.hpp"
#include "vek-base/utf8.hpp"
#include "vek-models/flux/detail/flux_errors.hpp"
#include "vek-models/common/detail/native_frame.hpp"

namespace vek::backend {

namespace fs = std::filesystem;
namespace ar = vek::array;
using ar::Array;
using inference::InferenceResult;

namespace {

constexpr std::string_view kTarget = "vek_inference::backend::mlx_ltx";
const std::string kDecoder = "audio_vae.decoder";
const std::string kVocoder = "vocoder";
// A real decoder has a handful of up stages; a name with a huge stage number would otherwise
// make that many empty stages.
constexpr uint64_t kMaxAudioStages = 64;
// The dilations of a vocoder residual block's layers, in order; later layers use 1.
constexpr std::array<int32_t, 6> kDilations{1, 3, 5, 7, 11, 13};

// ---- the failure texts of this file ----
namespace texts {
std::string too_many_stages(uint64_t count) {
  return fmt::format("audio VAE decoder has {} up stages, more than {}", count, kMaxAudioStages);
}
std::string vocoder_kernel(uint64_t stage, int64_t k) {
  return fmt::format("vocoder ups.{} has invalid kernel size {}", stage, k);
}
std::string vocoder_weight_rank(uint64_t stage, int64_t rank) {
  return fmt::format("vocoder ups.{} weight must have 3 dimensions, got {}", stage, rank);
}
std::string mel_channels(int64_t c) { return fmt::format("expected a two-channel mel from the audio VAE, got {}", c); }
std::string waveform_rank(int64_t r) { return fmt::format("expected waveform rank 2 or 3, got {}", r); }
std::string waveform_squeeze(std::string_view e) { return fmt::format("waveform squeeze: {}", e); }
std::string not_stereo(int64_t c) { return fmt::format("expected stereo waveform, got {} channels", c); }
std::string interleave(std::string_view e) { return fmt::format("interleave: {}", e); }
std::string eval_waveform(std::string_view e) { return fmt::format("eval waveform: {}", e); }
std::string write_pcm(std::string_view e) { return fmt::format("write pcm: {}", e); }
std::string spawn_failed(std::string_view e) { return fmt::format("ffmpeg audio mux spawn failed: {}", e); }
std::string mux_failed(std::string_view e) { return fmt::format("ffmpeg audio mux failed: {}", e); }
std::string replace_mp4(std::string_view e) { return fmt::format("replace mp4: {}", e); }
}  // namespace texts

Array rank_failure(std::string_view what, int64_t want, int64_t have) {
  return Array::failed(Error(flux_errors::bad_rank(what, want, have)));
}

Array silu(const Array& x) { return ar::activations::silu(x); }

// "{prefix}.weight" (required) and "{prefix}.bias".
InferenceResult<LtxAudioConv> load_conv(const ar::WeightMap& w, const std::string& prefix) {
  auto weight = mlx_ltx::get_tensor(w, prefix + ".weight");
  if (!weight) return std::unexpected(weight.error());
  return LtxAudioConv{std::move(*weight), ar::find_weight(w, prefix + ".bias")};
}

std::optional<LtxAudioConv> optional_conv(const ar::WeightMap& w, const std::string& prefix) {
  auto weight = ar::find_weight(w, prefix + ".weight");
  if (!weight) return std::nullopt;
  return LtxAudioConv{std::move(*weight), ar::find_weight(w, prefix + ".bias")};
}

// The number of indices 0, 1, 2 … for which `key(i)` names a tensor.
template <class Key>
uint64_t count_consecutive(const ar::WeightMap& w, Key key) {
  uint64_t n = 0;
  while (w.contains(key(n))) ++n;
  return n;
}

// alpha (ones [1] when absent) and the optional beta of "{prefix}.act".
LtxSnake load_snake(const ar::WeightMap& w, const std::string& prefix) {
  auto alpha = ar::find_weight(w, prefix + ".act.alpha");
  return LtxSnake{alpha ? std::move(*alpha) : ar::ones({1}), ar::find_weight(w, prefix + ".act.beta")};
}

InferenceResult<LtxAudioUpStage> load_up_stage(const ar::WeightMap& w, uint64_t stage) {
  const std::string p = fmt::format("{}.up.{}", kDecoder, stage);
  LtxAudioUpStage s;
  const uint64_t blocks = ar::count_weight_indices(w, p + ".block.");
  for (uint64_t j = 0; j < blocks; ++j) {
    auto block = load_ltx_audio_resnet_block(w, fmt::format("{}.block.{}", p, j));
    if (!block) return std::unexpected(block.error());
    s.blocks.push_back(std::move(*block));
  }
  s.upsample = optional_conv(w, p + ".upsample.conv.conv");
  return s;
}

// Dimension 1 of a weight (the kernel length); 0 for a weight of lower rank, which the
// convolution then refuses.
int64_t kernel_size(const LtxAudioConv& conv) { return conv.weight.ndim() >= 2 ? conv.weight.dim(1) : 0; }

Array with_bias(const Array& y, const std::optional<Array>& bias) { return bias ? y + *bias : y; }

InferenceResult<Array> finished(Array x) {
  if (!x.ok()) return flux_errors::failed(x.error());
  return x;
}

// Clamped to [−1, 1], NaN and infinities silent, as 4-byte little-endian floats.
std::string pcm_bytes(const std::vector<float>& samples) {
  std::string out(samples.size() * 4, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    const float v = std::isfinite(samples[i]) ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
    const auto bits = std::bit_cast<uint32_t>(v);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

// A path ffmpeg reads as a plain file: never as an option, a protocol or standard input.
std::string ffmpeg_file(const fs::path& p) { return "file:" + p.string(); }

// The waveform as [2, S] interleaved samples L0, R0, L1, R1 …
InferenceResult<std::vector<float>> interleaved_samples(const Array& waveform) {
  if (!waveform.ok()) return flux_errors::failed(waveform.error(), texts::eval_waveform(waveform.error().message));
  Array w = waveform;
  if (w.ndim() == 3) {
    w = ar::reshape(w, {w.dim(1), w.dim(2)});
    if (!w.ok()) return flux_errors::failed(w.error(), texts::waveform_squeeze(w.error().message));
  } else if (w.ndim() != 2) {
    return flux_errors::failed(texts::waveform_rank(w.ndim()));
  }
  if (w.dim(0) != 2) return flux_errors::failed(texts::not_stereo(w.dim(0)));
  w = ar::transpose(w, {1, 0});
  if (!w.ok()) return flux_errors::failed(w.error(), texts::interleave(w.error().message));
  // Another type than float32 is read through a cast, so a bf16 checkpoint still gets sound.
  auto values = ar::astype(w, ar::Dtype::float32).to_vector<float>();
  if (!values) return flux_errors::failed(values.error(), texts::eval_waveform(values.error().message));
  return std::move(*values);
}

// Runs ffmpeg to put the PCM file beside the video of `video` into `muxed`.
InferenceResult<void> run_mux(const fs::path& video, const fs::path& pcm, const fs::path& muxed,
                              uint32_t sample_rate) {
  const std::vector<std::string> args{"-nostdin", "-y",   "-i",       ffmpeg_file(video), "-f",    "f32le",
                                      "-ar",      std::to_string(sample_rate),           "-ac",   "2",
                                      "-i",       ffmpeg_file(pcm),   "-c:v",             "copy",  "-c:a",
                                      "aac",      "-b:a", "192k",     "-shortest",        "-f",    "mp4",
                                      ffmpeg_file(muxed)};
  auto run = process::run_captured("ffmpeg", args);
  if (!run) return flux_errors::failed(run.error(), texts::spawn_failed(run.error().message));
  if (!run->exit.success()) return flux_errors::failed(texts::mux_failed(utf8::lossy(run->err)));
  return {};
}

}  // namespace

// ---- loading ----

InferenceResult<LtxAudioResnetBlock> load_ltx_audio_resnet_block(const ar::WeightMap& w, const std::string& b) {
  LtxAudioResnetBlock block;
  auto conv1 = load_conv(w, b + ".conv1.conv");
  if (!conv1) return std::unexpected(conv1.error());
  block.conv1 = std::move(*conv1);
  auto conv2 = load_conv(w, b + ".conv2.conv");
  if (!conv2) return std::unexpected(conv2.error());
  block.conv2 = std::move(*conv2);
  block.nin_shortcut = optional_conv(w, b + ".nin_shortcut.conv");
  return block;
}

InferenceResult<LtxAudioVaeDecoder> load_ltx_audio_vae_decoder(const ar::WeightMap& w) {
  LtxAudioVaeDecoder d;
  auto conv_in = load_conv(w, kDecoder + ".conv_in.conv");
  if (!conv_in) return std::unexpected(conv_in.error());
  d.conv_in = std::move(*conv_in);
  auto conv_out = load_conv(w, kDecoder + ".conv_out.conv");
  if (!conv_out) return std::unexpected(conv_out.error());
  d.conv_out = std::move(*conv_out);
  for (auto [name, dst] : {std::pair{".mid.block_1", &d.mid_block_1}, {".mid.block_2", &d.mid_block_2}}) {
    auto block = load_ltx_audio_resnet_block(w, kDecoder + name);
    if (!block) return std::unexpected(block.error());
    *dst = std::move(*block);
  }
  const uint64_t stages = ar::count_weight_indices(w, kDecoder + ".up.");
  if (stages > kMaxAudioStages) return flux_errors::failed(texts::too_many_stages(stages));
  for (uint64_t i = 0; i < stages; ++i) {
    auto stage = load_up_stage(w, i);
    if (!stage) return std::unexpected(stage.error());
    d.up.push_back(std::move(*stage));
  }
  auto mean = mlx_ltx::get_tensor(w, "audio_vae.per_channel_statistics._mean_of_means");
  if (!mean) return std::unexpected(mean.error());
  d.mean_of_means = std::move(*mean);
  auto std_ = mlx_ltx::get_tensor(w, "audio_vae.per_channel_statistics._std_of_means");
  if (!std_) return std::unexpected(std_.error());
  d.std_of_means = std::move(*std_);
  return d;
}

InferenceResult<LtxVocoderResBlock> load_ltx_vocoder_res_block(const ar::WeightMap& w, const std::string& v,
                                                              int64_t r) {
  const std::string p = fmt::format("{}.resblocks.{}", v, r);
  const uint64_t n = count_consecutive(w, [&](uint64_t j) { return fmt::format("{}.convs1.{}.weight", p, j); });
  LtxVocoderResBlock block;
  for (uint64_t j = 0; j < n; ++j) {
    LtxVocoderResLayer layer;
    layer.acts1 = load_snake(w, fmt::format("{}.acts1.{}", p, j));
    auto convs1 = load_conv(w, fmt::format("{}.convs1.{}", p, j));
    if (!convs1) return std::unexpected(convs1.error());
    layer.convs1 = std::move(*convs1);
    layer.acts2 = load_snake(w, fmt::format("{}.acts2.{}", p, j));
    auto convs2 = load_conv(w, fmt::format("{}.convs2.{}", p, j));
    if (!convs2) return std::unexpected(convs2.error());
    layer.convs2 = std::move(*convs2);
    layer.dilation = j < kDilations.size() ? kDilations[j] : 1;
    block.layers.push_back(std::move(layer));
  }
  return block;
}

InferenceResult<LtxVocoder> load_ltx_vocoder(const ar::WeightMap& w) {
  LtxVocoder voc;
  auto pre = load_conv(w, kVocoder + ".conv_pre");
  if (!pre) return std::unexpected(pre.error());
  voc.conv_pre = std::move(*pre);

  const uint64_t num_ups =
      count_consecutive(w, [](uint64_t i) { return fmt::format("{}.ups.{}.weight", kVocoder, i); });
  log::write(log::Level::info, kTarget, {{"num_ups", std::to_string(num_ups)}, {"prefix", kVocoder}},
             "vocoder: discovered upsample stages");
  for (uint64_t i = 0; i < num_ups; ++i) {
    auto conv = load_conv(w, fmt::format("{}.ups.{}", kVocoder, i));
    if (!conv) return std::unexpected(conv.error());
    if (conv->weight.ndim() != 3) return flux_errors::failed(texts::vocoder_weight_rank(i, conv->weight.ndim()));
    const int64_t k = conv->weight.dim(1);
    if (k < 2) return flux_errors::failed(texts::vocoder_kernel(i, k));
    voc.ups.push_back(LtxVocoderUpStage{std::move(*conv), static_cast<int32_t>(k / 2)});
  }

  const uint64_t num_resblocks =
      count_consecutive(w, [](uint64_t j) { return fmt::format("{}.resblocks.{}.convs1.0.weight", kVocoder, j); });
  log::write(log::Level::info, kTarget, {{"num_resblocks", std::to_string(num_resblocks)}, {"prefix", kVocoder}},
             "vocoder: discovered resblocks");
  if (num_ups > 0) {
    // Equal shares per stage; what does not divide evenly goes to the last stage.
    const uint64_t per = num_resblocks / num_ups;
    voc.resblocks.resize(num_ups);
    for (uint64_t j = 0; j < num_resblocks; ++j) {
      auto block = load_ltx_vocoder_res_block(w, kVocoder, static_cast<int64_t>(j));
      if (!block) return std::unexpected(block.error());
      const uint64_t stage = per == 0 ? num_ups - 1 : std::min(j / per, num_ups - 1);
      voc.resblocks[stage].push_back(std::move(*block));
    }
  }

  auto alpha = mlx_ltx::get_tensor(w, kVocoder + ".act_post.act.alpha");
  if (!alpha) return std::unexpected(alpha.error());
  voc.act_post = LtxSnake{std::move(*alpha), ar::find_weight(w, kVocoder + ".act_post.act.beta")};
  auto post = load_conv(w, kVocoder + ".conv_post");
  if (!post) return std::unexpected(post.error());
  voc.conv_post = std::move(*post);
  return voc;
}

InferenceResult<LtxAudioDecoder> load_ltx_audio_decoder(const ar::WeightMap& w) {
  auto vae = load_ltx_audio_vae_decoder(w);
  if (!vae) return std::unexpected(vae.error());
  auto vocoder = load_ltx_vocoder(w);
  if (!vocoder) return std::unexpected(vocoder.error());
  return LtxAudioDecoder{std::move(*vae), std::move(*vocoder)};
}

// ---- the layers ----

Array ltx_audio_conv2d(const Array& x, const LtxAudioConv& conv, int padding) {
  return with_bias(ar::conv2d(x, conv.weight, {1, 1}, {padding, padding}), conv.bias);
}

Array ltx_conv1d(const Array& x, const LtxAudioConv& conv, int padding, int dilation) {
  return with_bias(ar::conv1d(x, conv.weight, 1, padding, dilation), conv.bias);
}

Array ltx_snake(const Array& x, const LtxSnake& snake) {
  Array s = ar::sin(x * snake.alpha);
  s = s * s;
  return x + (snake.beta ? s * *snake.beta : s / snake.alpha);
}

Array ltx_audio_resnet_block(const LtxAudioResnetBlock& block, const Array& x) {
  Array h = ltx_audio_conv2d(silu(x), block.conv1, 1);
  h = ltx_audio_conv2d(silu(h), block.conv2, 1);
  Array s = block.nin_shortcut ? ltx_audio_conv2d(x, *block.nin_shortcut, 0) : x;
  return s + h;
}

Array ltx_audio_vae_decode(const LtxAudioVaeDecoder& d, const Array& z) {
  if (!z.ok()) return z;
  if (z.ndim() != 4) return rank_failure("the audio VAE input", 4, z.ndim());
  Array x = ltx_audio_conv2d(ar::transpose(z, {0, 2, 3, 1}), d.conv_in, 1);
  x = ltx_audio_resnet_block(d.mid_block_1, x);
  x = ltx_audio_resnet_block(d.mid_block_2, x);
  for (auto stage = d.up.rbegin(); stage != d.up.rend(); ++stage) {
    for (const LtxAudioResnetBlock& block : stage->blocks) x = ltx_audio_resnet_block(block, x);
    // Nearest-neighbour doubling of time and frequency before the convolution.
    if (stage->upsample) x = ltx_audio_conv2d(ar::repeat(ar::repeat(x, 2, 1), 2, 2), *stage->upsample, 1);
  }
  x = ltx_audio_conv2d(silu(x), d.conv_out, 1);
  return ar::transpose(x, {0, 3, 1, 2});
}

Array ltx_vocoder_res_block(const LtxVocoderResBlock& block, const Array& x) {
  Array out = x;
  for (const LtxVocoderResLayer& layer : block.layers) {
    const int d = layer.dilation;
    Array h = ltx_conv1d(ltx_snake(out, layer.acts1), layer.convs1,
                         static_cast<int>(d * (kernel_size(layer.convs1) - 1) / 2), d);
    h = ltx_conv1d(ltx_snake(h, layer.acts2), layer.convs2, static_cast<int>((kernel_size(layer.convs2) - 1) / 2), 1);
    out = h + out;
  }
  return out;
}

Array ltx_vocoder(const LtxVocoder& v, const Array& mel) {
  if (!mel.ok()) return mel;
  if (mel.ndim() != 3) return rank_failure("the mel spectrogram", 3, mel.ndim());
  Array x = ltx_conv1d(ar::transpose(mel, {0, 2, 1}), v.conv_pre, static_cast<int>((kernel_size(v.conv_pre) - 1) / 2), 1);
  for (size_t i = 0; i < v.ups.size(); ++i) {
    const LtxVocoderUpStage& up = v.ups[i];
    const int s = up.stride;
    x = with_bias(ar::conv_transpose1d(x, up.conv.weight, s, static_cast<int>((kernel_size(up.conv) - s) / 2)),
                  up.conv.bias);
    if (i < v.resblocks.size() && !v.resblocks[i].empty()) {
      // The blocks of a stage read the same input; their mean goes on.
      Array sum;
      for (size_t r = 0; r < v.resblocks[i].size(); ++r) {
        Array y = ltx_vocoder_res_block(v.resblocks[i][r], x);
        sum = r == 0 ? y : sum + y;
      }
      x = sum / Array(static_cast<float>(v.resblocks[i].size()));
    }
  }
  x = ltx_snake(x, v.act_post);
  x = ltx_conv1d(x, v.conv_post, static_cast<int>((kernel_size(v.conv_post) - 1) / 2), 1);
  return ar::transpose(ar::tanh(x), {0, 2, 1});
}

// ---- decoding ----

InferenceResult<Array> decode_audio_latents(const LtxAudioDecoder& decoder, const Array& latent) {
  if (!latent.ok()) return flux_errors::failed(latent.error());
  if (latent.ndim() != 3) return flux_errors::failed(flux_errors::bad_rank("the audio latent", 3, latent.ndim()));
  const LtxAudioVaeDecoder& vae = decoder.audio_vae;
  if (vae.conv_in.weight.ndim() != 4) {
    return flux_errors::failed(flux_errors::bad_rank("the audio VAE input weight", 4, vae.conv_in.weight.ndim()));
  }
  Array z = latent * ar::reshape(vae.std_of_means, {1, 1, -1}) + ar::reshape(vae.mean_of_means, {1, 1, -1});
  // The latent channels are the decoder's input channels over frequency bins.
  const int64_t mel_channels = vae.conv_in.weight.dim(3);
  z = ar::reshape(z, {latent.dim(0), latent.dim(1), mel_channels, -1});
  z = ar::transpose(z, {0, 2, 1, 3});
  Array mel = ltx_audio_vae_decode(vae, z);
  if (!mel.ok()) return flux_errors::failed(mel.error());
  if (mel.dim(1) != 2) return flux_errors::failed(texts::mel_channels(mel.dim(1)));
  const int64_t B = mel.dim(0), T = mel.dim(2), F = mel.dim(3);
  mel = ar::reshape(ar::transpose(mel, {0, 1, 3, 2}), {B, 2 * F, T});
  return finished(ltx_vocoder(decoder.vocoder, mel));
}

// ---- muxing ----

InferenceResult<void> mux_audio_into_mp4(const fs::path& output, const Array& waveform, uint32_t sample_rate) {
  auto samples = interleaved_samples(waveform);
  if (!samples) return std::unexpected(samples.error());
  const std::string pcm = pcm_bytes(*samples);

  auto folder = file::PrivateTempDir::create("vek-ltx-audio-");
  if (!folder) return flux_errors::failed(Error(texts::write_pcm(folder.error().message()), ErrorKind::io));
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nanos = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  const fs::path pcm_path = folder->path() / fmt::format("ltx_audio_{}.pcm", nanos);
  auto written = file::write_all(pcm_path, pcm);
  std::error_code ignored;
  if (!written) return flux_errors::failed(written.error(), texts::write_pcm(written.error().message));

  // The muxed file sits beside the output under a name nobody else holds, so the rename
  // stays within the folder.
  auto muxed = file::create_temp_beside(output, "with_audio.mp4");
  if (!muxed) return flux_errors::failed(muxed.error(), texts::replace_mp4(muxed.error().message));
  ::close(muxed->fd);
  auto ran = run_mux(output, pcm_path, muxed->path, sample_rate);
  if (!ran) {
    fs::remove(muxed->path, ignored);
    return ran;
  }
  if (::rename(muxed->path.c_str(), output.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    fs::remove(muxed->path, ignored);
    return flux_errors::failed(texts::replace_mp4(why));
  }
  log::write(log::Level::info, kTarget,
             {{"samples", std::to_string(samples->size() / 2)}, {"sample_rate", std::to_string(sample_rate)}},
             "muxed audio into mp4");
  return {};
}

}  // namespace vek::backend
