// Image files: writing by extension and reading back by content, the Lanczos-3 resize, and the
// conditioning frame's centred crop, resize and scaling.
#include "vek-models/common/detail/image_io.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <thread>

#include "vek-base/file.hpp"

namespace fs = std::filesystem;
using namespace vek::backend;

namespace {

struct Folder {
  fs::path dir;
  Folder() {
    char tmpl[] = "/tmp/image-io-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Folder() { fs::remove_all(dir); }
};

// Left half red, right half blue, a green band at the top row.
RgbImage bands(uint32_t w, uint32_t h) {
  RgbImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3), 3};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = x < w / 2 ? 200 : 0;
      p[1] = y == 0 ? 255 : 0;
      p[2] = x < w / 2 ? 0 : 180;
    }
  }
  return img;
}

TEST(ImageIo, EveryWrittenFormatReadsBackWithItsSize) {
  Folder f;
  const RgbImage img = bands(24, 10);
  for (const char* name : {"a.png", "b.WEBP", "c.jpeg", "d.jpg"}) {
    const fs::path p = f.dir / name;
    ASSERT_TRUE(write_rgb_image(p, img).has_value()) << name;
    auto back = read_rgb_image(p);
    ASSERT_TRUE(back.has_value()) << name << ": " << back.error().message;
    EXPECT_EQ(back->width, 24u);
    EXPECT_EQ(back->height, 10u);
    EXPECT_EQ(back->pixels.size(), 24u * 10 * 3);
  }
  // The lossless forms give the same samples back.
  EXPECT_EQ(read_rgb_image(f.dir / "a.png")->pixels, img.pixels);
  EXPECT_EQ(read_rgb_image(f.dir / "b.WEBP")->pixels, img.pixels);
  auto gif = write_rgb_image(f.dir / "e.gif", img);
  ASSERT_FALSE(gif.has_value());
  EXPECT_FALSE(fs::exists(f.dir / "e.gif"));
}

// One 16 x 8 JPEG of a single colour, from samples in `format`.
std::string flat_jpeg(TJPF format, std::vector<uint8_t> sample) {
  std::vector<uint8_t> px;
  for (int i = 0; i < 16 * 8; ++i) px.insert(px.end(), sample.begin(), sample.end());
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int subsampling = format == TJPF_GRAY ? TJSAMP_GRAY : TJSAMP_444;
  EXPECT_EQ(tjCompress2(h, px.data(), 16, 0, 8, format, &out, &size, subsampling, 95, 0), 0) << tjGetErrorStr2(h);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  return bytes;
}

// The file without its quantization tables (marker FF DB).
std::string without_quantization_tables(const std::string& jpeg) {
  std::string out = jpeg.substr(0, 2);
  size_t at = 2;
  while (at + 4 <= jpeg.size() && static_cast<uint8_t>(jpeg[at + 1]) != 0xda) {
    const size_t length = static_cast<uint8_t>(jpeg[at + 2]) << 8 | static_cast<uint8_t>(jpeg[at + 3]);
    if (static_cast<uint8_t>(jpeg[at + 1]) != 0xdb) out += jpeg.substr(at, 2 + length);
    at += 2 + length;
  }
  return out + jpeg.substr(at);
}

// Grey, colour and (inverted) CMYK files read as RGB; a file whose scan needs a table it never
// defines is refused (the decoder used before made up its pixels from memory it never set).
TEST(ImageIo, JpegFilesReadInTheirColourSpaceAndNeedTheirTables) {
  Folder f;
  const fs::path file = f.dir / "flat.jpg";
  struct Case {
    TJPF format;
    std::vector<uint8_t> sample, rgb;
    int channels;
  };
  const std::vector<Case> cases = {
      {TJPF_GRAY, {90}, {90, 90, 90}, 1},
      {TJPF_RGB, {200, 40, 120}, {200, 40, 120}, 3},
      {TJPF_CMYK, {255, 128, 0, 200}, {200, 100, 0}, 3},
  };
  for (const Case& c : cases) {
    const std::string jpeg = flat_jpeg(c.format, c.sample);
    vek::file::write_all(file, jpeg).value();
    auto img = read_rgb_image(file);
    ASSERT_TRUE(img.has_value()) << c.channels << ": " << img.error().message;
    EXPECT_EQ(img->width, 16u);
    EXPECT_EQ(img->height, 8u);
    EXPECT_EQ(img->source_channels, c.channels);
    for (size_t i = 0; i < img->pixels.size(); ++i)
      ASSERT_LE(std::abs(img->pixels[i] - c.rgb[i % 3]), 3) << "format " << c.format << ", sample " << i;
    vek::file::write_all(file, without_quantization_tables(jpeg)).value();
    auto untabled = read_rgb_image(file);
    ASSERT_FALSE(untabled.has_value()) << "format " << c.format;
    EXPECT_FALSE(untabled.error().message.empty());
  }
}

TEST(ImageIo, LanczosKeepsAConstantImageAndItsSize) {
  RgbImage flat{30, 20, std::vector<uint8_t>(30 * 20 * 3, 77), 3};
  for (auto [w, h] : {std::pair{7u, 5u}, {64u, 41u}, {30u, 20u}}) {
    RgbImage r = resize_lanczos3(flat, w, h);
    EXPECT_EQ(r.width, w);
    EXPECT_EQ(r.height, h);
    EXPECT_EQ(r.pixels, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3, 77));
  }
}

TEST(ImageIo, ConditioningFrameIsCroppedAroundTheCentreThenResized) {
  Folder f;
  // 1000 × 1000 for 768 × 512: a 1000 × 667 band from row 166; the green top row is cut off.
  const fs::path square = f.dir / "square.png";
  ASSERT_TRUE(write_rgb_image(square, bands(1000, 1000)).has_value());
  auto a = load_image_for_conditioning(square.string(), 768, 512);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->shape(), (vek::array::Shape{1, 512, 768, 3}));
  auto v = a->to_vector<float>().value();
  EXPECT_EQ(v[1], 0.0f);                        // no green left in the first row
  EXPECT_NEAR(v[0], 200.0f / 255, 1e-6);        // left: red
  EXPECT_NEAR(v[767 * 3 + 2], 180.0f / 255, 1e-6);  // right: blue

  // 1920 × 1080 (wider) for 768 × 512: a 1620-wide cut keeps both halves.
  const fs::path wide = f.dir / "wide.png";
  ASSERT_TRUE(write_rgb_image(wide, bands(1920, 1080)).has_value());
  auto b = load_image_for_conditioning(wide.string(), 768, 512);
  ASSERT_TRUE(b.has_value());
  auto bv = b->to_vector<float>().value();
  EXPECT_NEAR(bv[(100 * 768 + 10) * 3], 200.0f / 255, 1e-6);
  EXPECT_NEAR(bv[(100 * 768 + 760) * 3 + 2], 180.0f / 255, 1e-6);

  // The exact size is neither cut nor resampled: the samples / 255 exactly.
  const fs::path exact = f.dir / "exact.png";
  const RgbImage img = bands(16, 8);
  ASSERT_TRUE(write_rgb_image(exact, img).has_value());
  auto c = load_image_for_conditioning(exact.string(), 16, 8);
  ASSERT_TRUE(c.has_value());
  auto cv = c->to_vector<float>().value();
  for (size_t i = 0; i < cv.size(); ++i) ASSERT_EQ(cv[i], img.pixels[i] / 255.0f) << i;
}

// 16-bit PNM files (samples most significant byte first) scale to 8 bits on all three channels;
// the decoder took their bytes the wrong way round and read past its buffer.
TEST(ImageIo, SixteenBitPnmFilesScaleToEightBits) {
  Folder f;
  const uint32_t w = 37, h = 5;
  std::string pgm = "P5\n37 5\n65535\n";
  std::vector<uint8_t> want;
  for (uint32_t i = 0; i < w * h; ++i) {
    const uint8_t hi = static_cast<uint8_t>(i * 7), lo = static_cast<uint8_t>(255 - i);
    pgm += static_cast<char>(hi);
    pgm += static_cast<char>(lo);
    const uint8_t v = static_cast<uint8_t>(((hi << 8 | lo) * 255u + 32767u) / 65535u);
    want.insert(want.end(), {v, v, v});
  }
  const fs::path file = f.dir / "deep.pgm";
  vek::file::write_all(file, pgm).value();
  auto img = read_rgb_image(file);
  ASSERT_TRUE(img.has_value()) << img.error().message;
  EXPECT_EQ(img->width, w);
  EXPECT_EQ(img->height, h);
  EXPECT_EQ(img->source_channels, 1);
  EXPECT_EQ(img->pixels, want);
  // Colour with a smaller maximum, and data cut short.
  const fs::path colour = f.dir / "deep.ppm";
  vek::file::write_all(colour, std::string("P6\n# two pixels\n2 1\n1000\n\x03\xe8\x00\x00\x01\xf4\x00\x00\x00\x00\x03\xe8", 37))
      .value();
  auto two = read_rgb_image(colour);
  ASSERT_TRUE(two.has_value()) << two.error().message;
  EXPECT_EQ(two->pixels, (std::vector<uint8_t>{255, 0, 128, 0, 0, 255}));
  vek::file::write_all(colour, std::string("P6\n2 1\n1000\n\x03\xe8\x00", 15)).value();
  auto cut = read_rgb_image(colour);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "the image data is cut short");
}

// A TGA file's 18-byte header: id length 0, no colour map, `type`, `w` x `h` pixels of 24 bits,
// rows from the top.
std::string tga_header(uint8_t type, uint16_t w, uint16_t h) {
  std::string t(18, '\0');
  t[2] = static_cast<char>(type);
  t[12] = static_cast<char>(w & 0xff), t[13] = static_cast<char>(w >> 8);
  t[14] = static_cast<char>(h & 0xff), t[15] = static_cast<char>(h >> 8);
  t[16] = 24, t[17] = 0x20;
  return t;
}

// A PNM or TGA header may claim tens of millions of pixels in a file of a few bytes: a file
// smaller than its pixels is refused before the decoder allocates and walks them (a 22-byte
// file took seconds, and a raw TGA file cut short gave pixels the decoder never wrote). Whole
// files still read, and 16-bit dimensions whose product would wrap are refused as too big.
TEST(ImageIo, HeadersClaimingMoreThanTheFileHoldsAreRefused) {
  Folder f;
  const fs::path file = f.dir / "lying.img";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Found by fuzzing: 2610 x 16940 pixels claimed in 17 bytes.
  const std::string fuzzed_tga("\x2c\x00\x02\x2c\x00\x02\x12\x42\x12\x42\xac\x50\x32\x0a\x2c\x42\x20", 17);
  const std::vector<Case> cases = {
      {"P6770 79707\n255\n\x01\x02\x03", "the image data is cut short"},
      {"P5\n3333313 18\n255\n", "the image data is cut short"},
      {"P6\n2 1\n255\n\x01\x02\x03\x04\x05\x06", ""},
      {"P5\n9999999999 9999999999\n65535\n\x01\x02", "the image is 9999999999 x 9999999999 pixels; at most 67108864 are read"},
      {fuzzed_tga, "the image data is cut short"},
      {tga_header(2, 2, 1) + "\x03\x02\x01\x06\x05", "the image data is cut short"},
      {tga_header(2, 2, 1) + "\x03\x02\x01\x06\x05\x04", ""},
      {tga_header(10, 4000, 4000) + "\x81\x01\x02\x03", "the image data is cut short"},
      {tga_header(10, 2, 1) + "\x01\x03\x02\x01\x06\x05\x04", ""},
  };
  for (const Case& c : cases) {
    vek::file::write_all(file, c.text).value();
    auto img = read_rgb_image(file);
    if (c.error.empty()) {
      ASSERT_TRUE(img.has_value()) << c.text << ": " << img.error().message;
      EXPECT_EQ(img->pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    } else {
      ASSERT_FALSE(img.has_value()) << c.text;
      EXPECT_EQ(img.error().message, c.error) << c.text;
    }
  }
}

TEST(ImageIo, ConditioningRefusesZeroSizesAndFilesThatAreNotImages) {
  Folder f;
  auto zero = load_image_for_conditioning((f.dir / "absent.png").string(), 0, 512);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "image target dims must be non-zero");
  const fs::path text = f.dir / "notes.png";
  vek::file::write_all(text, "just some text").value();
  auto bad = load_image_for_conditioning(text.string(), 8, 8);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("open " + text.string() + ": ")) << bad.error().message();
  // A PNG whose second chunk has a type starting with a NUL: the decoder gives an empty reason.
  const fs::path odd = f.dir / "odd.png";
  vek::file::write_all(odd, std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x28\x08\x02\0\0\0\xb0\xd4\x07"
                                        "\x20\0\0\0\x09\0HYs",
                                        41)).value();
  auto unnamed = read_rgb_image(odd);
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().message, "cannot decode the image");
  for (const char* header : {"P5\n9 0\n255\n", "P6\n0 5\n255\n"}) {
    const fs::path empty = f.dir / "empty.pgm";
    vek::file::write_all(empty, header).value();
    auto none = load_image_for_conditioning(empty.string(), 8, 8);
    ASSERT_FALSE(none.has_value()) << header;
    EXPECT_EQ(none.error().message(), "open " + empty.string() + ": the image has no pixels");
  }
  // 34 bytes of GIF whose screen is 18770 x 17990 pixels: refused before anything is decoded.
  const fs::path huge = f.dir / "huge.gif";
  vek::file::write_all(huge, std::string("GIF89aRIFFl\0\0\0WEBPVP8L_\0\0\0/\x08'\x80\x01\0\x7f\xa0", 34)).value();
  auto refused = read_rgb_image(huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the image is 18770 x 17990 pixels; at most 67108864 are read");
  auto missing = load_image_for_conditioning((f.dir / "absent.png").string(), 8, 8);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + (f.dir / "absent.png").string() + ": No such file or directory");
}

// The decoder keeps its failure reason per thread: concurrent decodes of differently broken
// files each report their own reason, never another thread's.
TEST(ImageIo, ConcurrentDecodesKeepTheirOwnFailureReasons) {
  Folder f;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"text.png", "just some text"},
      // A PNG of 3-bit samples.
      {"depth.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x03\0\0\0\0\0\0\0\0\0\0\0IEND", 41)},
      // A Photoshop file of version 2.
      {"new.psd", std::string("8BPS\0\x02", 6) + std::string(40, '\0')},
  };
  std::vector<std::string> alone;
  for (const auto& [name, bytes] : files) {
    vek::file::write_all(f.dir / name, bytes).value();
    auto img = read_rgb_image(f.dir / name);
    ASSERT_FALSE(img.has_value()) << name;
    alone.push_back(img.error().message);
  }
  ASSERT_NE(alone[0], alone[1]);
  ASSERT_NE(alone[1], alone[2]);
  ASSERT_NE(alone[0], alone[2]);

  constexpr int kThreads = 6, kRounds = 300;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const size_t which = static_cast<size_t>(t) % files.size();
      for (int i = 0; i < kRounds; ++i) {
        auto img = read_rgb_image(f.dir / files[which].first);
        if (img.has_value() || img.error().message != alone[which]) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t << " read another decode's reason";
}

}  // namespace
