// Image decoding and encoding on stb and libwebp, the Lanczos-3 resize and the conditioning
// frame.
#include "vek-models/common/detail/image_io.hpp"

#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string_view>

#include "stb_image.h"
#include "stb_image_write.h"
#include "vek-base/ascii.hpp"
#include "vek-base/file.hpp"
#include "vek-models/flux/detail/flux_errors.hpp"

namespace vek::backend {

namespace fs = std::filesystem;

namespace {

bool is_webp(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP"; }
bool is_jpeg(std::string_view b) { return b.size() >= 2 && b[0] == '\xff' && b[1] == '\xd8'; }
// Grey (P5) or colour (P6) samples in bytes after a text header.
bool is_binary_pnm(std::string_view b) { return b.size() >= 2 && b[0] == 'P' && (b[1] == '5' || b[1] == '6'); }

// The bytes a TGA file needs at least for the pixels its header claims, or nothing when the
// bytes are not a TGA header. No other format the decoder reads can pass this test: each one's
// signature has a second byte other than 0 or 1, the colour-map type here.
std::optional<uint64_t> tga_least_size(std::string_view b) {
  constexpr uint64_t kHeader = 18;
  // The decoder reads bytes past the end as zeros, headers too.
  const auto byte = [&](size_t i) -> uint32_t { return i < b.size() ? static_cast<uint8_t>(b[i]) : 0u; };
  const uint32_t type = byte(2);
  const bool raw = type >= 1 && type <= 3, run_length = type >= 9 && type <= 11;
  if (byte(1) > 1 || !(raw || run_length)) return std::nullopt;
  const uint64_t pixels = uint64_t{byte(12) | byte(13) << 8u} * uint64_t{byte(14) | byte(15) << 8u};
  const uint64_t pixel_bytes = (byte(16) + 7u) / 8u;
  // A run-length packet gives at most 128 pixels for its count byte and one pixel value.
  const uint64_t data = raw ? pixels * pixel_bytes : (pixels + 127) / 128 * (1 + pixel_bytes);
  return kHeader + byte(0) + data;
}

std::string lower_extension(const fs::path& p) { return ascii::lower(p.extension().string()); }

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For each output position, the first input index and the normalised weights of its window.
struct Taps {
  std::vector<int64_t> first;
  std::vector<std::vector<float>> weights;
};

Taps lanczos_taps(uint32_t in, uint32_t out) {
  Taps t;
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(scale, 1.0);  // widen the kernel when shrinking
  const double support = 3.0 * stretch;
  for (uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    int64_t lo = static_cast<int64_t>(std::floor(center - support));
    int64_t hi = static_cast<int64_t>(std::ceil(center + support));
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, in);
    std::vector<float> w;
    double sum = 0;
    for (int64_t i = lo; i < hi; ++i) {
      const double v = lanczos3((i + 0.5 - center) / stretch);
      w.push_back(static_cast<float>(v));
      sum += v;
    }
    if (sum != 0)
      for (float& x : w) x = static_cast<float>(x / sum);
    t.first.push_back(lo);
    t.weights.push_back(std::move(w));
  }
  return t;
}

Result<void> check_pixel_count(int width, int height) {
  if (width > 0 && height > 0 && static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxImagePixels)
    return fail(Error(fmt::format("the image is {} x {} pixels; at most {} are read", width, height, kMaxImagePixels)));
  return {};
}

uint8_t to_u8(float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

// Grey (with or without alpha), RGB or RGBA pixels as RGB: grey on all three channels, alpha
// dropped.
std::vector<uint8_t> rgb_from_channels(const uint8_t* px, size_t count, int channels) {
  std::vector<uint8_t> out(count * 3);
  const bool grey = channels < 3;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = px + i * static_cast<size_t>(channels);
    out[i * 3] = p[0];
    out[i * 3 + 1] = grey ? p[0] : p[1];
    out[i * 3 + 2] = grey ? p[0] : p[2];
  }
  return out;
}


// Binary PNM files with samples above 255 (two bytes each, most significant first), read here:
// the decoder takes their bytes the wrong way round. Samples are scaled to 8 bits by maxval.
std::optional<Result<RgbImage>> read_deep_pnm(std::string_view b) {
  if (b.size() < 3 || !is_binary_pnm(b)) return std::nullopt;
  const int channels = b[1] == '5' ? 1 : 3;
  size_t at = 2;
  auto number = [&]() -> std::optional<uint64_t> {
    for (;;) {
      while (at < b.size() && ascii::is_space(b[at])) ++at;
      if (at < b.size() && b[at] == '#') {
        while (at < b.size() && b[at] != '\n') ++at;
        continue;
      }
      break;
    }
    uint64_t v = 0;
    const size_t start = at;
    while (at < b.size() && b[at] >= '0' && b[at] <= '9' && at - start < 10) v = v * 10 + static_cast<uint64_t>(b[at++] - '0');
    if (at == start) return std::nullopt;
    return v;
  };
  auto width = number(), height = number(), maxval = number();
  if (!width || !height || !maxval || *maxval <= 255) return std::nullopt;  // the decoder's case
  if (*maxval > 65535 || at >= b.size()) return fail(Error("invalid PNM header"));
  ++at;  // the one white-space character before the samples
  if (*width == 0 || *height == 0) return fail(Error("the image has no pixels"));
  // Each side tested first, so the product cannot wrap.
  if (*width > kMaxImagePixels || *height > kMaxImagePixels || *width * *height > kMaxImagePixels)
    return fail(Error(fmt::format("the image is {} x {} pixels; at most {} are read", *width, *height, kMaxImagePixels)));
  const size_t count = static_cast<size_t>(*width * *height);
  if (b.size() - at < count * channels * 2) return fail(Error("the image data is cut short"));
  std::vector<uint8_t> px(count * channels);
  for (size_t i = 0; i < px.size(); ++i) {
    const uint32_t v = (static_cast<uint8_t>(b[at + 2 * i]) << 8) | static_cast<uint8_t>(b[at + 2 * i + 1]);
    px[i] = static_cast<uint8_t>((std::min<uint32_t>(v, *maxval) * 255 + *maxval / 2) / *maxval);
  }
  RgbImage img;
  img.width = static_cast<uint32_t>(*width);
  img.height = static_cast<uint32_t>(*height);
  img.pixels = rgb_from_channels(px.data(), count, channels);
  img.source_channels = channels;
  return img;
}
// JPEG goes through libjpeg-turbo: stb's decoder uses tables a file never defined from memory
// it never set, so one file could decode differently each time.
Result<RgbImage> read_jpeg(std::string_view b) {
  struct Decoder {
    tjhandle h = tjInitDecompress();
    ~Decoder() {
      if (h) tjDestroy(h);
    }
  } d;
  if (!d.h) return fail(Error("cannot start the JPEG decoder"));
  const auto* data = reinterpret_cast<const unsigned char*>(b.data());
  const auto size = static_cast<unsigned long>(b.size());
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(d.h, data, size, &w, &h, &subsampling, &colorspace) != 0)
    return fail(Error(tjGetErrorStr2(d.h)));
  if (auto too_big = check_pixel_count(w, h); !too_big) return fail(too_big.error());
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int format = cmyk ? TJPF_CMYK : TJPF_RGB;
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
  std::vector<uint8_t> out(count * static_cast<size_t>(tjPixelSize[format]));
  // A warning (data cut short, stray bytes between markers) still leaves a whole image, which
  // image readers show; a progressive file of more than 500 scans is refused as too slow.
  if (tjDecompress2(d.h, data, size, out.data(), w, 0, h, format, TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(d.h) != TJERR_WARNING)
    return fail(Error(tjGetErrorStr2(d.h)));
  RgbImage img;
  img.width = static_cast<uint32_t>(w);
  img.height = static_cast<uint32_t>(h);
  img.source_channels = colorspace == TJCS_GRAY ? 1 : 3;
  if (!cmyk) {
    img.pixels = std::move(out);
    return img;
  }
  // The samples are stored inverted (255 is no ink), so each colour is its sample times black's.
  const auto times = [](uint32_t x, uint32_t y) {
    const uint32_t t = x * y + 128;
    return static_cast<uint8_t>((t + (t >> 8)) >> 8);
  };
  img.pixels.resize(count * 3);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = &out[i * 4];
    for (int c = 0; c < 3; ++c) img.pixels[i * 3 + c] = times(p[c], p[3]);
  }
  return img;
}

}  // namespace

Result<RgbImage> read_rgb_image(const fs::path& path) {
  auto bytes = file::read_regular(path, file::kReadLimit);
  if (!bytes) return fail(Error(bytes.error().code().message()));
  RgbImage img;
  if (is_webp(*bytes)) {
    int w = 0, h = 0;
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), &f) != VP8_STATUS_OK)
      return fail(Error("invalid WebP data"));
    if (auto too_big = check_pixel_count(f.width, f.height); !too_big) return fail(too_big.error());
    uint8_t* rgb = WebPDecodeRGB(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), &w, &h);
    if (rgb == nullptr) return fail(Error("invalid WebP data"));
    img.width = static_cast<uint32_t>(w);
    img.height = static_cast<uint32_t>(h);
    img.pixels.assign(rgb, rgb + static_cast<size_t>(w) * h * 3);
    img.source_channels = f.has_alpha ? 4 : 3;
    WebPFree(rgb);
    return img;
  }
  if (is_jpeg(*bytes)) return read_jpeg(*bytes);
  if (auto deep = read_deep_pnm(*bytes)) return std::move(*deep);
  int w = 0, h = 0, channels = 0;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes->data()), static_cast<int>(bytes->size()), &w, &h,
                            &channels)) {
    if (auto too_big = check_pixel_count(w, h); !too_big) return fail(too_big.error());
    // Files too short for the pixels their headers claim are refused before the decoder
    // allocates and walks them all. A binary PNM file holds a byte a sample after its header.
    const uint64_t sample_bytes = uint64_t{static_cast<uint32_t>(w)} * static_cast<uint32_t>(h) * static_cast<uint32_t>(channels);
    if (is_binary_pnm(*bytes) && sample_bytes > bytes->size()) return fail(Error("the image data is cut short"));
    // The decoder leaves the pixels of a raw TGA file cut short unwritten, and fills those of
    // one cut short in its runs with zeros.
    if (auto least = tga_least_size(*bytes); least && *least > bytes->size())
      return fail(Error("the image data is cut short"));
  }
  // Decoded in the file's own channels and widened to RGB here: the decoder's own conversion
  // of 16-bit samples reads them as 8-bit ones, past the end of its buffer.
  uint8_t* rgb = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes->data()), static_cast<int>(bytes->size()),
                                       &w, &h, &channels, 0);
  if (rgb == nullptr) {
    // stb's reason can be empty: an unknown PNG chunk is named by its type, which may start with a NUL.
    const char* why = stbi_failure_reason();
    return fail(Error(why && *why ? why : "cannot decode the image"));
  }
  if (w <= 0 || h <= 0) {
    // A PNM header may state a size of 0, which stb hands back as an image.
    stbi_image_free(rgb);
    return fail(Error("the image has no pixels"));
  }
  img.width = static_cast<uint32_t>(w);
  img.height = static_cast<uint32_t>(h);
  img.pixels = rgb_from_channels(rgb, static_cast<size_t>(w) * h, channels);
  img.source_channels = channels;
  stbi_image_free(rgb);
  return img;
}

RgbImage crop_rgb_image(const RgbImage& img, uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
  RgbImage out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3), img.source_channels};
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = img.pixels.data() + ((static_cast<size_t>(top) + y) * img.width + left) * 3;
    std::copy(src, src + static_cast<size_t>(width) * 3, out.pixels.data() + static_cast<size_t>(y) * width * 3);
  }
  return out;
}

RgbImage resize_lanczos3(const RgbImage& img, uint32_t width, uint32_t height) {
  const Taps tx = lanczos_taps(img.width, width), ty = lanczos_taps(img.height, height);
  // Horizontal pass into floats, then vertical, rounding once at the end.
  std::vector<float> mid(static_cast<size_t>(img.height) * width * 3);
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t* row = img.pixels.data() + static_cast<size_t>(y) * img.width * 3;
    for (uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      const auto& w = tx.weights[x];
      for (size_t k = 0; k < w.size(); ++k) {
        const uint8_t* p = row + (tx.first[x] + static_cast<int64_t>(k)) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += w[k] * p[c];
      }
      for (int c = 0; c < 3; ++c) mid[(static_cast<size_t>(y) * width + x) * 3 + c] = acc[c];
    }
  }
  RgbImage out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3), img.source_channels};
  for (uint32_t y = 0; y < height; ++y) {
    const auto& w = ty.weights[y];
    for (uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      for (size_t k = 0; k < w.size(); ++k) {
        const float* p = mid.data() + ((ty.first[y] + static_cast<int64_t>(k)) * width + x) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += w[k] * p[c];
      }
      for (int c = 0; c < 3; ++c) out.pixels[(static_cast<size_t>(y) * width + x) * 3 + c] = to_u8(acc[c]);
    }
  }
  return out;
}

std::optional<ImageFormat> image_format_for(const fs::path& path) {
  const std::string ext = lower_extension(path);
  if (ext == ".png") return ImageFormat{"PNG", "image/png"};
  if (ext == ".jpg" || ext == ".jpeg") return ImageFormat{"JPEG", "image/jpeg"};
  if (ext == ".webp") return ImageFormat{"WebP", "image/webp"};
  return std::nullopt;
}

Result<void> write_rgb_image(const fs::path& path, const RgbImage& img) {
  const auto format = image_format_for(path);
  if (!format) return fail(Error(flux_errors::unsupported_format(path.string())));
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  std::string bytes;
  if (format->name == "PNG") {
    if (!stbi_write_png_to_func(append_bytes, &bytes, w, h, 3, img.pixels.data(), w * 3))
      return fail(Error("PNG encoding failed"));
  } else if (format->name == "JPEG") {
    if (!stbi_write_jpg_to_func(append_bytes, &bytes, w, h, 3, img.pixels.data(), 90))
      return fail(Error("JPEG encoding failed"));
  } else {
    uint8_t* out = nullptr;
    const size_t n = WebPEncodeLosslessRGB(img.pixels.data(), w, h, w * 3, &out);
    if (n == 0) return fail(Error("WebP encoding failed"));
    bytes.assign(reinterpret_cast<const char*>(out), n);
    WebPFree(out);
  }
  return file::write_atomic(path, bytes, file::Parents::must_exist);
}

inference::InferenceResult<array::Array> load_image_for_conditioning(const std::string& path, uint32_t width,
                                                                     uint32_t height) {
  if (width == 0 || height == 0) return flux_errors::failed(std::string(flux_errors::zero_target_dims));
  auto img = read_rgb_image(path);
  if (!img) return flux_errors::failed(img.error(), flux_errors::open_image(path, img.error().message));
  const double rt = static_cast<double>(width) / height;
  const double rs = static_cast<double>(img->width) / img->height;
  RgbImage cut = std::move(*img);
  if (std::abs(rs - rt) >= 1e-6) {
    if (rs > rt) {
      const auto c = static_cast<uint32_t>(std::min<double>(std::round(rt * cut.height), cut.width));
      cut = crop_rgb_image(cut, (cut.width - c) / 2, 0, std::max<uint32_t>(c, 1), cut.height);
    } else {
      const auto c = static_cast<uint32_t>(std::min<double>(std::round(cut.width / rt), cut.height));
      cut = crop_rgb_image(cut, 0, (cut.height - c) / 2, cut.width, std::max<uint32_t>(c, 1));
    }
  }
  if (cut.width != width || cut.height != height) cut = resize_lanczos3(cut, width, height);
  std::vector<float> values(cut.pixels.size());
  for (size_t i = 0; i < values.size(); ++i) values[i] = cut.pixels[i] / 255.0f;
  return array::Array::from_vector(std::move(values), {1, static_cast<int64_t>(height), static_cast<int64_t>(width), 3});
}

}  // namespace vek::backend
