// Conditioning images (PNG, JPEG, WebP and the other formats read by content): an accepted file
// gives a non-empty image whose pixels match its size; a refusal says why; a small enough image
// becomes a conditioning frame of the asked shape with every value in [0, 1].
#include "tests/fuzz/fuzz_support.hpp"
#include "vek-models/common/detail/image_io.hpp"

using namespace vek;

namespace {

constexpr uint32_t kFrameWidth = 12, kFrameHeight = 8;
constexpr uint64_t kMaxFramedPixels = 1 << 16;  // larger ones only decode: the resize is slow

void check_frame(const std::filesystem::path& path) {
  auto frame = backend::load_image_for_conditioning(path.string(), kFrameWidth, kFrameHeight);
  fuzz::check(frame.has_value(), "a decoded image makes a conditioning frame", frame ? "" : frame.error().text());
  fuzz::check(frame->shape() == array::Shape{1, kFrameHeight, kFrameWidth, 3}, "the frame has the asked shape");
  auto values = frame->to_vector<float>();
  fuzz::check(values.has_value(), "the frame's values read");
  for (float v : *values) fuzz::check(v >= 0.0f && v <= 1.0f, "a frame value lies in [0, 1]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = fuzz::write_scratch("image", fuzz::as_text(data, size));
  auto img = backend::read_rgb_image(path);
  if (!img) {
    fuzz::check(!img.error().message.empty(), "a refused image says why");
    return 0;
  }
  fuzz::check(img->width > 0 && img->height > 0, "a decoded image is not empty");
  fuzz::check(img->pixels.size() == uint64_t{img->width} * img->height * 3, "three samples a pixel");
  fuzz::check(img->source_channels >= 1 && img->source_channels <= 4, "one to four channels in the file");
  if (uint64_t{img->width} * img->height <= kMaxFramedPixels) check_frame(path);
  return 0;
}
