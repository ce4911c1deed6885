// Kokoro voices: the voice file found in the model folder, read as a pack of styles (a NumPy
// array or raw float32), and the style of one text chosen from it.
#include <algorithm>
#include <cstring>
#include <limits>

#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-models/kokoro/detail/kokoro_errors.hpp"
#include "vek-models/kokoro/kokoro_steps.hpp"

namespace vek::backend {

namespace fs = std::filesystem;
namespace ar = vek::array;
namespace ke = kokoro_errors;

namespace {

// More axes than NumPy itself allows are refused before any is stored.
constexpr size_t kMaxNpyAxes = 64;

// Builds an unsigned little-endian number whatever the byte order of the machine: bytes 0x76 0x00
// give 118. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over
// the higher bits. The caller keeps `at + bytes` within the view and `bytes` at 4 or less.
uint32_t read_le(std::string_view b, size_t at, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// A reader of the one dictionary literal a NumPy header holds: string keys, and string,
// True/False or tuple-of-integers values.
class HeaderReader {
 public:
  explicit HeaderReader(std::string_view text) : t_(text) {}

  // Keys may come in any order, but each must appear exactly once. The three flags record what was
  // seen, so a repeated key matches no branch and is refused as unexpected.
  InferenceResult<NpyHeader> read() {
    NpyHeader h;
    bool descr = false, order = false, shape = false;
    if (!take('{')) return invalid("it is not a dictionary");
    while (!take('}')) {
      auto key = string();
      if (!key) return invalid("a key is not a quoted string");
      if (!take(':')) return invalid("a key has no value");
      if (*key == "descr" && !descr) {
        auto v = string();
        if (!v) return invalid("descr is not a string");
        h.descr = std::move(*v);
        descr = true;
      } else if (*key == "fortran_order" && !order) {
        if (word("True")) {
          h.fortran_order = true;
        } else if (!word("False")) {
          return invalid("fortran_order is not True or False");
        }
        order = true;
      } else if (*key == "shape" && !shape) {
        if (auto s = dims(h.shape); !s) return std::unexpected(s.error());
        shape = true;
      } else {
        return invalid(fmt::format("unexpected key {:?}", *key));
      }
      // The closing brace is only peeked at, because the loop condition has to take it. A trailing
      // comma before the brace is therefore accepted too.
      if (!take(',') && !peek('}')) return invalid("entries are not separated by commas");
    }
    if (!descr || !order || !shape) return invalid("descr, fortran_order or shape is missing");
    // Padding spaces and the newline that end a NumPy header are passed over before the check for
    // leftover text.
    skip_space();
    if (at_ != t_.size()) return invalid("text follows the dictionary");
    return h;
  }

 private:
  static std::unexpected<InferenceError> invalid(std::string_view why) { return ke::failed(ke::voice_header(why)); }

  void skip_space() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
  }
  bool peek(char c) {
    skip_space();
    return at_ < t_.size() && t_[at_] == c;
  }
  bool take(char c) {
    if (!peek(c)) return false;
    ++at_;
    return true;
  }
  // Moves past `w` only on a match, so a failed try for True leaves the position ready for False.
  bool word(std::string_view w) {
    skip_space();
    if (t_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  // A quoted string without escapes (NumPy writes none in its headers).
  std::optional<std::string> string() {
    skip_space();
    if (at_ >= t_.size() || (t_[at_] != '\'' && t_[at_] != '"')) return std::nullopt;
    const char quote = t_[at_];
    const size_t end = t_.find(quote, at_ + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string s(t_.substr(at_ + 1, end - at_ - 1));
    // The search above stops at the first matching quote, so an escaped quote would cut the string
    // short; text with a backslash is refused instead.
    if (s.find('\\') != std::string::npos) return std::nullopt;
    at_ = end + 1;
    return s;
  }
  // Appends the axes to `out`. An empty tuple gives no axes, and the one-axis form (510,) passes
  // because a comma may stand before the closing bracket.
  InferenceResult<void> dims(std::vector<uint64_t>& out) {
    if (!take('(')) return invalid("shape is not a tuple");
    while (!take(')')) {
      skip_space();
      const size_t start = at_;
      uint64_t v = 0;
      while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') {
        const auto digit = static_cast<uint64_t>(t_[at_++] - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With v =
        // 1844674407370955161 a next digit of 5 just fits in 64 bits, while 6 is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return invalid("a dimension is too large");
        v = v * 10 + digit;
      }
      if (at_ == start) return invalid("a dimension is not a number");
      if (out.size() == kMaxNpyAxes) return invalid("shape has too many dimensions");
      out.push_back(v);
      if (!take(',') && !peek(')')) return invalid("dimensions are not separated by commas");
    }
    return {};
  }

  std::string_view t_;
  // Only moves forward and never exceeds t_.size(), which the substr calls rely on: a start past
  // the end would throw.
  size_t at_ = 0;
};

std::string shape_text(const std::vector<uint64_t>& shape) {
  return fmt::format("({})", fmt::join(shape, ", "));
}

// Needs at least 4 · rows · width bytes in `data`; both callers derive the two sizes from the byte
// count. Bits are copied rather than converted, so each value arrives exactly as stored.
Array floats_from(std::string_view data, int64_t rows, int64_t width) {
  std::vector<float> values(static_cast<size_t>(rows * width));
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t bits = read_le(data, 4 * i, 4);
    std::memcpy(&values[i], &bits, sizeof bits);
  }
  return Array::from_vector(std::move(values), {rows, width});
}

}  // namespace

InferenceResult<NpyHeader> parse_npy_header(std::string_view text) { return HeaderReader(text).read(); }

InferenceResult<Array> parse_voice_file(std::string_view bytes, uint32_t style_dim) {
  const Array zero = ar::zeros({1, style_dim});
  if (bytes.size() >= 11 && static_cast<unsigned char>(bytes[0]) == 0x93 && bytes[1] == 'N') {
    const bool v1 = bytes[6] == 1;
    const size_t length_bytes = v1 ? 2 : 4;
    // A version-2 header length is 4 bytes at offset 8: an 11-byte file cannot hold it.
    if (bytes.size() < 8 + length_bytes) return ke::failed(ke::voice_header_past_end(8 + length_bytes, bytes.size()));
    // Summed in 64 bits so that a large 4-byte length cannot wrap. In version 1 a header length of
    // 118 puts the data at 8 + 2 + 118 = 128.
    const uint64_t start = 8 + length_bytes + static_cast<uint64_t>(read_le(bytes, 8, length_bytes));
    if (start > bytes.size()) return ke::failed(ke::voice_header_past_end(start, bytes.size()));
    auto header = parse_npy_header(bytes.substr(8 + length_bytes, static_cast<size_t>(start) - 8 - length_bytes));
    if (!header) return std::unexpected(header.error());
    if (header->descr != "<f4") return ke::failed(ke::voice_dtype(header->descr));
    const std::vector<uint64_t>& shape = header->shape;
    uint64_t count = 1;
    for (uint64_t d : shape) {
      // Keeps count · 4 within 64 bits for the size comparison below; the test for zero also
      // avoids dividing by it.
      if (d != 0 && count > std::numeric_limits<uint64_t>::max() / 4 / d) {
        return ke::failed(ke::voice_shape_overflows(shape_text(shape)));
      }
      count *= d;
    }
    const std::string_view data = bytes.substr(static_cast<size_t>(start));
    if (count * 4 != data.size()) return ke::failed(ke::voice_shape_size(shape_text(shape), count * 4, data.size()));
    // Past this point no axis is 0, so the division by `width` below is defined.
    if (count == 0) return zero;
    // Column-major storage reads the same only when at most one axis is longer than 1.
    size_t long_axes = 0;
    for (uint64_t d : shape) long_axes += d > 1 ? 1 : 0;
    if (header->fortran_order && long_axes > 1) return ke::failed(ke::voice_fortran_order(shape_text(shape)));
    // The last axis is the style width and all others fold into rows: (510, 1, 256) becomes 510
    // rows of 256. A shape without axes holds one value, read as 1 × 1.
    const uint64_t width = shape.empty() ? 1 : shape.back();
    return floats_from(data, static_cast<int64_t>(count / width), static_cast<int64_t>(width));
  }
  // Whole floats only; one to three leftover bytes at the end are ignored.
  const uint64_t count = bytes.size() / 4;
  if (count == 0) return zero;
  // A raw pack holds whole styles of both halves; anything else is one style.
  const uint64_t pack_width = 2 * uint64_t{style_dim};
  // With a style_dim of 128, 130560 floats make 510 rows of 256, while 128 floats are not a
  // multiple of 256 and make a single row of 128.
  const uint64_t width = count % pack_width == 0 ? pack_width : count;
  return floats_from(bytes, static_cast<int64_t>(count / width), static_cast<int64_t>(width));
}

KokoroStyle kokoro_pack_style(const Array& pack, size_t phonemes, uint32_t style_dim) {
  const int64_t rows = pack.dim(0), width = pack.dim(1);
  // The phoneme count picks the row, held to the last one: 600 phonemes in a 510-row pack use row
  // 509. The inner minimum comes first because a larger size_t would turn negative in the cast.
  const int64_t row = std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(phonemes, INT64_MAX)), rows - 1);
  const Array style = ar::slice_axis(pack, 0, row, row + 1);
  // A row that is not exactly two halves wide serves whole as both styles, which is also how the
  // zero pack of an empty file passes through.
  if (width != 2 * static_cast<int64_t>(style_dim)) return {style, style};
  return {ar::slice_axis(style, 1, 0, style_dim), ar::slice_axis(style, 1, style_dim, width)};
}

InferenceResult<KokoroStyle> kokoro_voice_style(const KokoroBackend& b, std::optional<std::string_view> voice,
                                                size_t phonemes) {
  const Array zero = ar::zeros({1, b.config.style_dim});
  if (!voice) return KokoroStyle{zero, zero};
  if (!file::is_plain_component(*voice)) return ke::failed(ke::invalid_voice_name(*voice));
  // The NumPy file first, then a raw pack of the same name, in the voices folder and beside it.
  std::optional<fs::path> found;
  for (const fs::path& folder : {b.model_dir / "voices", b.model_dir}) {
    for (std::string_view ext : {".npy", ".bin"}) {
      std::error_code ec;
      fs::path p = folder / fmt::format("{}{}", *voice, ext);
      // The first match wins and later candidates are not looked up. With the error code, a failed
      // lookup counts as not found instead of throwing.
      if (!found && fs::exists(p, ec)) found = std::move(p);
    }
  }
  // A named voice without a file is no error: it gets the same zero styles as a request without a
  // voice.
  if (!found) return KokoroStyle{zero, zero};
  auto bytes = file::read_all(*found);
  if (!bytes) return ke::failed(bytes.error(), ke::read_voice(bytes.error().message));
  auto pack = parse_voice_file(*bytes, b.config.style_dim);
  if (!pack) return std::unexpected(pack.error());
  // Parsing can succeed and still return an array that carries an error of its own, so both are
  // checked before slicing.
  if (!pack->ok()) return ke::failed(pack->error());
  return kokoro_pack_style(*pack, phonemes, b.config.style_dim);
}

}  // namespace vek::backend
