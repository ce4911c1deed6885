// The array value: construction, views, host reads, and the dtype helpers.
#include "vek-array/array.hpp"

#include <cstdlib>
#include <cstring>

#include "vek-array/cpu/detail/copy.hpp"
#include "vek-array/detail/buffer_cache.hpp"
#include "vek-array/detail/errors.hpp"

namespace vek::array {

std::string_view dtype_name(Dtype t) {
  switch (t) {
    case Dtype::bool_: return "bool";
    case Dtype::uint8: return "uint8";
    case Dtype::uint16: return "uint16";
    case Dtype::uint32: return "uint32";
    case Dtype::uint64: return "uint64";
    case Dtype::int8: return "int8";
    case Dtype::int16: return "int16";
    case Dtype::int32: return "int32";
    case Dtype::int64: return "int64";
    case Dtype::float16: return "float16";
    case Dtype::bfloat16: return "bfloat16";
    case Dtype::float32: return "float32";
    case Dtype::complex64: return "complex64";
  }
  // Reached only by a value that is no enumerator. With no default case, compilers can warn when a
  // new dtype is missing above.
  return "unknown";
}

// The result does not depend on argument order. Bool gives way to the other type, complex beats
// everything else, and a floating type beats an integer of any width, so int64 with float16 gives
// float16.
Dtype promote_types(Dtype a, Dtype b) {
  if (a == b) return a;
  if (a == Dtype::bool_) return b;
  if (b == Dtype::bool_) return a;
  if (is_complex(a) || is_complex(b)) return Dtype::complex64;
  if (is_floating(a) && is_floating(b)) return Dtype::float32;  // distinct: f16/bf16 pair or one f32
  if (is_floating(a)) return a;
  if (is_floating(b)) return b;
  if (is_unsigned(a) == is_unsigned(b)) return size_of(a) >= size_of(b) ? a : b;
  Dtype u = is_unsigned(a) ? a : b;
  Dtype s = is_unsigned(a) ? b : a;
  // A wider signed type already holds every value of the unsigned one: uint8 with int32 gives
  // int32. Otherwise the switch picks the next signed width above the unsigned type, so uint32
  // with int8 gives int64; uint64 has none and falls to float32.
  if (size_of(u) < size_of(s)) return s;
  switch (u) {
    case Dtype::uint8: return Dtype::int16;
    case Dtype::uint16: return Dtype::int32;
    case Dtype::uint32: return Dtype::int64;
    default: return Dtype::float32;
  }
}

std::string shape_text(const Shape& shape) {
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  // A single dimension prints as "(3,)", in the Python tuple style, and a scalar as "()".
  if (shape.size() == 1) out += ",";
  out += ")";
  return out;
}

// The element count, or -1 for a negative dimension or an overflow. An empty shape is a scalar and
// counts 1.
int64_t shape_size(const Shape& shape) {
  int64_t n = 1;
  bool empty = false;
  for (int64_t d : shape) {
    if (d < 0) return -1;
    if (d == 0) {
      // A zero does not end the loop: later dimensions are still checked, and the product of the
      // non-zero ones must fit. That also keeps row_major_strides from overflowing on any shape
      // accepted here.
      empty = true;
    } else if (__builtin_mul_overflow(n, d, &n)) {
      return -1;
    }
  }
  return empty ? 0 : n;
}

namespace {

// The bytes of n elements (a shape_size) of dtype; -1 when n is, or the bytes overflow.
int64_t bytes_of(int64_t n, Dtype dtype) {
  int64_t bytes = 0;
  if (n < 0 || __builtin_mul_overflow(n, static_cast<int64_t>(size_of(dtype)), &bytes)) return -1;
  return bytes;
}

}  // namespace

int64_t shape_bytes(const Shape& shape, Dtype dtype) { return bytes_of(shape_size(shape), dtype); }

// Strides count elements, not bytes, with the last axis moving fastest: shape (2, 3, 4) gives 12,
// 4, 1.
Strides row_major_strides(const Shape& shape) {
  Strides s(shape.size());
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= shape[i];
  }
  return s;
}

// Arrays are declared ahead of their value all over model code: not setting one costs nothing.
Array::Array() = default;

const Error& Array::not_set_error() {
  static const Error e = err::not_set();
  return e;
}

Array::Array(float value) { *this = from_bytes(&value, sizeof value, Dtype::float32, {}); }

// Errors travel inside the array value; copies of a failed array share the one error object.
Array Array::failed(Error error) {
  Array a;
  a.error_ = std::make_shared<const Error>(std::move(error));
  return a;
}

// Contents are not set here, so the caller must fill them.
Array Array::allocate(Dtype dtype, Shape shape) {
  const int64_t n = shape_size(shape), nbytes = bytes_of(n, dtype);
  if (nbytes < 0) return failed(err::bad_shape("array", shape));
  size_t bytes = static_cast<size_t>(nbytes);
  // Rounds the request up to a multiple of 64 bytes, 100 becoming 128. An empty array still asks
  // for 64, so it gets a real buffer, while Buffer records the unrounded size.
  size_t rounded = (bytes + 63) / 64 * 64;
  if (rounded == 0) rounded = 64;
  std::shared_ptr<void> memory = allocate_buffer(rounded);
  if (memory == nullptr) return failed(err::alloc(bytes));
  Array a;
  auto* p = static_cast<std::byte*>(memory.get());
  a.buffer_ = std::make_shared<Buffer>(Buffer{p, bytes, std::move(memory)});
  // The strides must be taken before the shape is moved away on the next line.
  a.strides_ = row_major_strides(shape);
  a.shape_ = std::move(shape);
  a.size_ = n;
  a.dtype_ = dtype;
  return a;
}

Array Array::allocate_resident(Dtype dtype, Shape shape) {
  Array a = allocate(dtype, std::move(shape));
  // A failed allocation has no buffer to dereference, hence the check first.
  if (a.ok()) populate_pages(a.buffer_->data, a.buffer_->size);
  return a;
}

Array Array::from_bytes(const void* data, size_t nbytes, Dtype dtype, Shape shape) {
  const int64_t want = shape_bytes(shape, dtype);
  // The sign is tested before the cast, since -1 as size_t would be a huge count.
  if (want < 0 || static_cast<size_t>(want) != nbytes) {
    return failed(err::make("array", fmt::format("{} bytes do not fill a {} array of shape {}", nbytes,
                                                 dtype_name(dtype), shape_text(shape))));
  }
  Array a = allocate(dtype, std::move(shape));
  if (a.ok() && nbytes) std::memcpy(a.mutable_raw(), data, nbytes);
  return a;
}

// Wraps the caller's memory without copying; the buffer holds `owner`, which must keep `data`
// alive as long as any array or view uses it. The const is cast away, so writing through
// mutable_raw would change the caller's bytes.
Array Array::from_external(std::shared_ptr<void> owner, const void* data, size_t nbytes, Dtype dtype, Shape shape) {
  const int64_t n = shape_size(shape), want = bytes_of(n, dtype);
  if (want < 0 || static_cast<size_t>(want) != nbytes) {
    return failed(err::make("array", fmt::format("{} bytes do not fill a {} array of shape {}", nbytes,
                                                 dtype_name(dtype), shape_text(shape))));
  }
  Array a;
  a.buffer_ = std::make_shared<Buffer>(
      Buffer{static_cast<std::byte*>(const_cast<void*>(data)), nbytes, std::move(owner)});
  a.strides_ = row_major_strides(shape);
  a.shape_ = std::move(shape);
  a.size_ = n;
  a.dtype_ = dtype;
  return a;
}

Result<void> Array::status() const {
  if (!ok()) return std::unexpected(error());
  return {};
}

// Negative axes count from the end: -1 of three dimensions is axis 2. An axis still out of range
// panics rather than returning an error.
int64_t Array::dim(int64_t axis) const {
  if (axis < 0) axis += ndim();
  if (axis < 0 || axis >= ndim()) panic("[array] axis {} out of range for {} dimensions", axis, ndim());
  return shape_[static_cast<size_t>(axis)];
}

bool Array::is_row_contiguous() const {
  int64_t expect = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    // A dimension of size 1 is never stepped along, so its stride may be anything.
    if (shape_[i] == 1) continue;
    if (strides_[i] != expect) return false;
    expect *= shape_[i];
  }
  return true;
}

const void* Array::raw() const {
  if (!buffer_) return nullptr;
  // The offset counts elements, so it is scaled to bytes here.
  return buffer_->data + offset_ * static_cast<int64_t>(itemsize());
}

void* Array::mutable_raw() { return const_cast<void*>(raw()); }

// Shares the buffer and keeps the dtype. The offset counts from the start of the buffer and
// replaces the current one, so a view of a view must add its parent's offset itself. Nothing here
// checks bounds: shape, strides and offset must stay inside the buffer.
Array Array::view(Shape shape, Strides strides, int64_t offset_elements) const {
  Array a = *this;
  a.size_ = shape_size(shape);
  a.shape_ = std::move(shape);
  a.strides_ = std::move(strides);
  a.offset_ = offset_elements;
  return a;
}

// An array's own error comes before a dtype mismatch, so the original cause is what the caller
// sees.
Result<void> Array::check_read(Dtype want) const {
  if (!ok()) return std::unexpected(error());
  if (dtype_ != want) return std::unexpected(err::host_read(dtype_, want));
  return {};
}

void Array::copy_out(void* dst) const {
  if (size_ == 0) return;
  cpu::copy_to_row_major(*this, dst);
}

// Computes nothing; it reports the error of the first failed array in the span.
Result<void> eval(std::span<const Array> arrays) {
  for (const Array& a : arrays) {
    if (!a.ok()) return std::unexpected(a.error());
  }
  return {};
}

}  // namespace vek::array
