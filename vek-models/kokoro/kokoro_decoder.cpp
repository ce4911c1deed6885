// The Kokoro waveform decoder: the iSTFTNet-style convolution stack, its spectral head with the
// inverse transform, and the 16-bit samples.
#include <algorithm>
#include <cmath>
#include <limits>

#include "vek-array/ops.hpp"
#include "vek-models/kokoro/detail/kokoro_errors.hpp"
#include "vek-models/kokoro/kokoro_steps.hpp"

namespace vek::backend {

namespace ar = vek::array;
namespace ke = kokoro_errors;

namespace {

constexpr float kTwoPi = 6.2831855f;

int kernel_size(const Array& weight) { return weight.ok() && weight.ndim() == 3 ? static_cast<int>(weight.dim(1)) : 1; }

// Same-length convolution of the decoder: padding (K - 1) / 2.
Array same_conv(const Array& x, const KokoroConv& c) {
  return kokoro_conv1d(x, c.weight, c.bias, (kernel_size(c.weight) - 1) / 2, 1);
}

Array upsample(const Array& x, const UpsampleLayer& u) {
  const int padding = (kernel_size(u.weight) - u.stride) / 2;
  Array y = ar::conv_transpose1d(x, u.weight, u.stride, padding, 1, 0, 1);
  if (u.bias) y = ar::add(y, *u.bias);
  return y;
}

// x + the resblock's convolutions, each after a SiLU; `activated` is SiLU(x), which every
// resblock of a group starts from.
Array resblock(const Array& x, const Array& activated, const Resblock& block) {
  if (block.empty()) return ar::add(x, x);
  Array y = activated;
  for (size_t i = 0; i < block.size(); ++i) {
    const DecoderConv& c = block[i];
    if (i > 0) y = ar::activations::silu(y);
    y = kokoro_conv1d(y, c.weight, c.bias, ((kernel_size(c.weight) - 1) * c.dilation) / 2, c.dilation);
  }
  return ar::add(x, y);
}

// The mean of the group's resblock outputs; an empty group leaves x as it is.
Array resblock_group(const Array& x, const std::vector<Resblock>& group) {
  if (group.empty()) return x;
  const Array activated = ar::activations::silu(x);
  Array sum = resblock(x, activated, group[0]);
  for (size_t r = 1; r < group.size(); ++r) sum = ar::add(sum, resblock(x, activated, group[r]));
  return ar::multiply(sum, Array(1.0f / static_cast<float>(group.size())));
}

// The periodic Hann window of n_fft points.
std::vector<float> hann_window(uint32_t n_fft) {
  std::vector<float> w(n_fft);
  for (uint32_t n = 0; n < n_fft; ++n) {
    w[n] = 0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(n) / static_cast<float>(n_fft)));
  }
  return w;
}

// The inverse-transform tables [bins, n_fft]: cosines and sines of each bin, windowed and
// scaled by 2 / n_fft, the first and the last bin by half of that.
std::pair<Array, Array> inverse_basis(const std::vector<float>& window, uint32_t n_fft) {
  const uint32_t bins = n_fft / 2 + 1;
  std::vector<float> c(static_cast<size_t>(bins) * n_fft), s(c.size());
  for (uint32_t k = 0; k < bins; ++k) {
    const float step = kTwoPi * static_cast<float>(k);
    const float edge = (k == 0 || k == n_fft / 2) ? 0.5f : 1.0f;
    for (uint32_t n = 0; n < n_fft; ++n) {
      const float angle = static_cast<float>(n) * step / static_cast<float>(n_fft);
      const size_t i = static_cast<size_t>(k) * n_fft + n;
      c[i] = std::cos(angle) * window[n] * 2.0f / static_cast<float>(n_fft) * edge;
      s[i] = std::sin(angle) * window[n] * 2.0f / static_cast<float>(n_fft) * edge;
    }
  }
  const ar::Shape shape{bins, n_fft};
  return {Array::from_vector(std::move(c), shape), Array::from_vector(std::move(s), shape)};
}

// Frames [F, n_fft] overlap-added at `hop` and divided by the summed squared window where it
// is not negligible: n_fft + hop·F samples, the last hop of them uncovered and 0.
std::vector<float> overlap_add(const std::vector<float>& frames, size_t count, const std::vector<float>& window,
                               uint32_t hop) {
  const size_t n_fft = window.size();
  const size_t length = n_fft + static_cast<size_t>(hop) * count;
  std::vector<float> y(length, 0.0f), envelope(length, 0.0f);
  for (size_t f = 0; f < count; ++f) {
    const size_t at = f * hop;
    for (size_t n = 0; n < n_fft; ++n) {
      y[at + n] += frames[f * n_fft + n];
      envelope[at + n] += window[n] * window[n];
    }
  }
  for (size_t i = 0; i < length; ++i) {
    if (envelope[i] > 1e-8f) y[i] /= envelope[i];
  }
  return y;
}

int16_t to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  const float v = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<int16_t>(v);  // toward zero; |v| <= 32767 after the clamp
}

}  // namespace

Array kokoro_decode(const IstftNetDecoder& d, const Array& aligned) {
  Array x = same_conv(aligned, d.conv_pre);
  for (size_t u = 0; u < d.ups.size(); ++u) {
    x = upsample(ar::activations::silu(x), d.ups[u]);
    if (u < d.resblocks.size()) x = resblock_group(x, d.resblocks[u]);
  }
  return same_conv(ar::activations::silu(x), d.conv_post);
}

InferenceResult<std::vector<float>> kokoro_waveform(const IstftNetDecoder& d, const Array& decoded) {
  if (!decoded.ok()) return ke::failed(decoded.error());
  if (decoded.ndim() != 3 || decoded.dim(0) != 1) {
    return ke::failed(ke::unexpected_shape("decoder outputs", ar::shape_text(decoded.shape()), "[1, F, C]"));
  }
  const uint32_t n_fft = d.n_fft, half = n_fft / 2;
  if (decoded.dim(2) < static_cast<int64_t>(2 * half + 2)) {
    return kokoro_host_floats(ar::slice_axis(decoded, 2, 0, 1), "decoder samples");
  }
  const int64_t bins = half + 1;
  const Array magnitude = ar::exp(ar::slice_axis(decoded, 2, 0, bins));
  const Array phase = ar::slice_axis(decoded, 2, bins, 2 * bins);
  const Array re = ar::multiply(magnitude, ar::cos(phase));
  const Array im = ar::multiply(magnitude, ar::sin(phase));
  const std::vector<float> window = hann_window(n_fft);
  const auto [cos_table, sin_table] = inverse_basis(window, n_fft);
  auto frames = kokoro_host_floats(ar::add(ar::matmul(re, cos_table), ar::matmul(im, sin_table)), "spectral frames");
  if (!frames) return std::unexpected(frames.error());
  return overlap_add(*frames, static_cast<size_t>(decoded.dim(1)), window, d.hop);
}

std::vector<int16_t> kokoro_pcm16(std::span<const float> samples) {
  float peak = 0.0f;
  for (float s : samples) {
    if (!std::isnan(s)) peak = std::max(peak, std::abs(s));
  }
  std::vector<int16_t> out;
  out.reserve(samples.size());
  for (float s : samples) out.push_back(to_pcm16(peak > 1e-8f ? s / peak * 0.95f : s));
  return out;
}

}  // namespace vek::backend
