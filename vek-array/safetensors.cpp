// Reading safetensors: mapping the file and checking its header before any tensor is made.
#include "vek-array/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "records/json/json.hpp"

namespace vek::array {
namespace {

// Turns a safetensors file into named arrays. The loader maps the file read-only and passes the
// mapping to the parser as a shared owner, which arrays viewing the data hold on to. The parser
// reads the length prefix, then the JSON header, then checks each entry before making its array;
// the first fault fails the whole call.
constexpr uint64_t kMaxHeader = 100u << 20;  // the format's own limit

// Names match exactly; one outside the table, such as F64, gives nullopt, which the parser reports
// as an unsupported dtype.
std::optional<Dtype> safetensors_dtype(std::string_view s) {
  static const std::pair<std::string_view, Dtype> table[] = {
      {"BOOL", Dtype::bool_}, {"U8", Dtype::uint8},       {"U16", Dtype::uint16}, {"U32", Dtype::uint32},
      {"U64", Dtype::uint64}, {"I8", Dtype::int8},        {"I16", Dtype::int16},  {"I32", Dtype::int32},
      {"I64", Dtype::int64},  {"F16", Dtype::float16},    {"BF16", Dtype::bfloat16}, {"F32", Dtype::float32},
      {"C64", Dtype::complex64},
  };
  for (const auto& [name, t] : table) {
    if (name == s) return t;
  }
  return std::nullopt;
}

struct Mapping {
  void* addr = nullptr;
  size_t size = 0;
  ~Mapping() {
    // An empty file is never mapped, so addr stays null and there is nothing to unmap.
    if (addr && size) munmap(addr, size);
  }
};

std::unexpected<Error> bad(std::string text) { return std::unexpected(Error(std::move(text), ErrorKind::value)); }

}  // namespace

Result<SafetensorsFile> parse_safetensors(std::shared_ptr<void> owner, const std::byte* data, size_t size) {
  if (size < 8) return bad(fmt::format("file of {} bytes is too small for a safetensors header", size));
  uint64_t n = 0;
  // The length is little-endian, so the loop starts at the last byte: 10 01 followed by six zero
  // bytes gives 0x110, or 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(data[i]);
  // Subtracting from size, known to be at least 8, avoids the wrap that n + 8 could have for a
  // huge n.
  if (n > size - 8) return bad(fmt::format("header length {} exceeds the file of {} bytes", n, size));
  if (n > kMaxHeader) return bad(fmt::format("header length {} exceeds the limit of {} bytes", n, kMaxHeader));
  std::string_view text(reinterpret_cast<const char*>(data + 8), static_cast<size_t>(n));
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error().wrapped("invalid header: "));
  if (!parsed->is_object()) return bad("invalid header: not a JSON object");
  const std::byte* base = data + 8 + n;
  const uint64_t data_len = size - 8 - n;
  SafetensorsFile out;
  for (const auto& [name, v] : parsed->as_object()) {
    if (name == "__metadata__") {
      if (!v.is_object()) return bad("invalid header: __metadata__ is not an object");
      for (const auto& [k, mv] : v.as_object()) {
        if (!mv.is_string()) return bad(fmt::format("invalid header: metadata {} is not a string", k));
        out.metadata.emplace_back(k, mv.as_string());
      }
      continue;
    }
    const json::Value* dt = v.find("dtype");
    const json::Value* shape = v.find("shape");
    const json::Value* offs = v.find("data_offsets");
    // The order matters: each pointer is tested before it is used, and the count of two before
    // either offset is read.
    if (!v.is_object() || !dt || !dt->is_string() || !shape || !shape->is_array() || !offs || !offs->is_array() ||
        offs->as_array().size() != 2 || !offs->as_array()[0].is_u64() || !offs->as_array()[1].is_u64()) {
      return bad(fmt::format("tensor {}: needs dtype, shape and two data offsets", name));
    }
    auto dtype = safetensors_dtype(dt->as_string());
    if (!dtype) return bad(fmt::format("tensor {}: unsupported dtype {}", name, dt->as_string()));
    Shape s;
    // Starting at 1 gives a scalar, whose shape is empty, one element.
    uint64_t count = 1;
    for (const json::Value& d : shape->as_array()) {
      if (!d.is_u64() || d.as_u64() > static_cast<uint64_t>(INT64_MAX)) {
        return bad(fmt::format("tensor {}: invalid shape", name));
      }
      // Dividing tests the product before it can overflow: for 2^40 by 2^40, count exceeds the
      // quotient 2^23 - 1 and is refused. A zero dimension skips the division.
      if (d.as_u64() != 0 && count > static_cast<uint64_t>(INT64_MAX) / d.as_u64()) {
        return bad(fmt::format("tensor {}: shape too large", name));
      }
      count *= d.as_u64();
      s.push_back(static_cast<int64_t>(d.as_u64()));
    }
    const uint64_t begin = offs->as_array()[0].as_u64(), end = offs->as_array()[1].as_u64();
    const uint64_t isz = size_of(*dtype);
    if (count > UINT64_MAX / isz) return bad(fmt::format("tensor {}: shape too large", name));
    // With begin <= end <= data_len, end - begin cannot wrap and the tensor's bytes stay inside
    // the data section.
    if (begin > end || end > data_len) {
      return bad(fmt::format("tensor {}: data offsets [{}, {}] lie outside the data of {} bytes", name, begin, end, data_len));
    }
    // The size must match exactly: F32 of shape [2, 3] needs 24 bytes, so offsets [8, 32] fit.
    if (end - begin != count * isz) {
      return bad(fmt::format("tensor {}: data offsets [{}, {}] hold {} bytes, the shape needs {}", name, begin, end,
                             end - begin, count * isz));
    }
    const std::byte* p = base + begin;
    // Alignment is judged on the address, which depends on the header length. In a page-aligned
    // mapping with n = 100 the data starts at byte 108, so an F32 at offset 0 is viewed but an I64
    // is copied.
    Array a = reinterpret_cast<uintptr_t>(p) % isz == 0
                  ? Array::from_external(owner, p, end - begin, *dtype, s)
                  : Array::from_bytes(p, end - begin, *dtype, s);  // unaligned data is copied
    if (!a.ok()) return std::unexpected(a.error());
    out.tensors.emplace_back(name, std::move(a));
  }
  return out;
}

Result<SafetensorsFile> load_safetensors(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_kind(ErrorKind::io, "{}: {}", path.string(), std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return fail_kind(ErrorKind::io, "{}: {}", path.string(), std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail_kind(ErrorKind::io, "{}: not a regular file", path.string());
  }
  auto map = std::make_shared<Mapping>();
  map->size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero; an empty file goes on with a null address, and the parser
  // rejects its size before reading any data.
  if (map->size > 0) {
    void* addr = mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      map->size = 0;
      return fail_kind(ErrorKind::io, "{}: {}", path.string(), std::strerror(e));
    }
    map->addr = addr;
  }
  ::close(fd);
  // The mapping outlives the closed descriptor. If parsing fails, the last reference to map goes
  // on return and unmaps the file.
  auto r = parse_safetensors(map, static_cast<const std::byte*>(map->addr), map->size);
  if (!r) return std::unexpected(r.error().wrapped(path.string() + ": "));
  return r;
}

}  // namespace vek::array
