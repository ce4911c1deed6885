// Image files of the native pipelines: decoding any common image by its content into 8-bit RGB,
// the Lanczos-3 resize, writing 8-bit RGB as PNG, JPEG or WebP chosen by the file name, and the
// conditioning frame of image-to-video generation. Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek-array/array.hpp"
#include "vek-base/error.hpp"
#include "vek-models/common/inference_error.hpp"

namespace vek::backend {

struct RgbImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // row-major, R G B per pixel
  int source_channels = 0;      // as stored in the file (1 grey ... 4 RGBA)
};

// The most pixels an image may have to be read: its header alone decides what decoding
// allocates, and a few bytes of GIF may claim a canvas of gigabytes.
inline constexpr uint64_t kMaxImagePixels = uint64_t{1} << 26;

// PNG, JPEG, BMP, GIF, TGA, PNM or WebP, recognised by content, of at most `kMaxImagePixels`.
// The error is the codec's text.
Result<RgbImage> read_rgb_image(const std::filesystem::path& path);
// `img` cut to the rectangle (left, top, width, height), which must lie inside it.
RgbImage crop_rgb_image(const RgbImage& img, uint32_t left, uint32_t top, uint32_t width, uint32_t height);
// Separable Lanczos-3 resampling to width × height (both at least 1).
RgbImage resize_lanczos3(const RgbImage& img, uint32_t width, uint32_t height);
// The encoding write_rgb_image chooses for `path` by its extension (".png", ".jpg", ".jpeg" or
// ".webp", any letter case), or nothing for an extension it refuses.
struct ImageFormat {
  std::string_view name;        // "PNG", "JPEG", "WebP"
  std::string_view media_type;  // "image/png", ...
};
std::optional<ImageFormat> image_format_for(const std::filesystem::path& path);
// Encodes by image_format_for(path) and replaces the file whole; its folder must exist. Other
// extensions are refused.
Result<void> write_rgb_image(const std::filesystem::path& path, const RgbImage& img);

// The image at `path` cut to the aspect of width × height around its centre, resized with
// Lanczos-3 and returned as float32 [1, height, width, 3] in [0, 1] (samples / 255).
inference::InferenceResult<array::Array> load_image_for_conditioning(const std::string& path, uint32_t width,
                                                                     uint32_t height);

}  // namespace vek::backend
