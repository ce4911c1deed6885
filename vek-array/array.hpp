// The array value: a shared, immutable buffer seen through a shape, element strides and an
// offset, so reshape, transpose, slice and broadcast make views without copying. An array may
// instead carry the error of the operation that made it: operations on such an array pass the
// first error on, and host reads and `eval` return it, so model code can chain operations and
// check once (as with a lazy graph). Arrays are values: copying one shares its buffer. Distinct
// arrays, and one array read by several threads, are safe to use concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "vek-array/detail/dtype.hpp"
#include "vek-base/error.hpp"

namespace vek::array {

// Up to six axes live inside the array: most arrays are small and short-lived, and a heap
// allocation each for the shape and the strides was a measurable share of a decode step.
using Shape = boost::container::small_vector<int64_t, 6>;
using Strides = boost::container::small_vector<int64_t, 6>;

// "(2, 3, 4)" for messages.
std::string shape_text(const Shape& shape);
// The number of elements of a shape; -1 when a dimension is negative or the product of its
// nonzero dimensions overflows int64 (so no partial product of a valid shape overflows, in any
// order). Every product of dimensions taken from outside goes through here or shape_bytes.
int64_t shape_size(const Shape& shape);
// The bytes of a shape's elements of `dtype`; -1 where shape_size gives -1 or the bytes overflow
// int64.
int64_t shape_bytes(const Shape& shape, Dtype dtype);
// Row-major strides (in elements) of a shape.
Strides row_major_strides(const Shape& shape);

// Bytes an array views; kept alive by every array that shares them.
struct Buffer {
  std::byte* data = nullptr;
  size_t size = 0;
  std::shared_ptr<void> owner;  // frees or unmaps the bytes
};

class Array {
 public:
  // An array that carries the error "array not set": members filled in later start so.
  Array();
  // A float32 scalar (0-d array).
  Array(float value);

  template <class T>
  static Array scalar(T value) {
    return from_bytes(&value, sizeof(T), dtype_of<T>, {});
  }
  // An array of `shape` owning `values` (row-major); a failed array when the counts differ.
  template <class T>
  static Array from_vector(std::vector<T> values, Shape shape);
  template <class T>
  static Array from_vector(std::vector<T> values) {
    Shape s{static_cast<int64_t>(values.size())};
    return from_vector(std::move(values), std::move(s));
  }
  // A copy of `nbytes` bytes of row-major data.
  static Array from_bytes(const void* data, size_t nbytes, Dtype dtype, Shape shape);
  // A view of bytes owned elsewhere (a mapped file): `owner` keeps them alive. The bytes must
  // stay unchanged while any array uses them.
  static Array from_external(std::shared_ptr<void> owner, const void* data, size_t nbytes, Dtype dtype,
                             Shape shape);
  static Array failed(Error error);

  // An uninitialised row-major array, for kernels that fill it before handing it out.
  static Array allocate(Dtype dtype, Shape shape);
  // The same with its pages mapped up front, for an array filled a little at a time (a cache
  // that grows by positions), where each first write to a page would otherwise fault.
  static Array allocate_resident(Dtype dtype, Shape shape);

  // An array that was never set has neither buffer nor error of its own.
  bool ok() const { return error_ == nullptr && buffer_ != nullptr; }
  // The carried error; only meaningful when !ok().
  const Error& error() const { return error_ ? *error_ : not_set_error(); }
  // Nothing, or the carried error.
  Result<void> status() const;

  Dtype dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  int64_t ndim() const { return static_cast<int64_t>(shape_.size()); }
  // The length of `axis`; negative axes count from the end. The axis must exist.
  int64_t dim(int64_t axis) const;
  int64_t size() const { return size_; }
  size_t itemsize() const { return size_of(dtype_); }
  size_t nbytes() const { return static_cast<size_t>(size_) * itemsize(); }
  const Strides& strides() const { return strides_; }
  // True when the elements lie in row-major order without gaps (size-1 axes ignored).
  bool is_row_contiguous() const;

  // Pointer to element [0, ..., 0]. For kernels; the dtype must be checked by the caller.
  const void* raw() const;
  template <class T>
  const T* data() const {
    return static_cast<const T*>(raw());
  }
  // Writable pointer, only for arrays from allocate() that no one else has seen yet.
  void* mutable_raw();
  template <class T>
  T* mutable_data() {
    return static_cast<T*>(mutable_raw());
  }

  // The elements in row-major order; refuses an array of another dtype than T.
  template <class T>
  Result<std::vector<T>> to_vector() const;
  // The single element of a one-element array; refuses another dtype than T.
  template <class T>
  Result<T> item() const;

  // A view of the same buffer (for the view operations).
  Array view(Shape shape, Strides strides, int64_t offset_elements) const;
  int64_t offset() const { return offset_; }
  const std::shared_ptr<Buffer>& buffer() const { return buffer_; }

 private:
  static const Error& not_set_error();
  Result<void> check_read(Dtype want) const;
  void copy_out(void* dst) const;

  std::shared_ptr<Buffer> buffer_;
  Shape shape_;
  Strides strides_;
  int64_t offset_ = 0;  // elements from buffer start to element [0, ..., 0]
  int64_t size_ = 0;
  Dtype dtype_ = Dtype::float32;
  std::shared_ptr<const Error> error_;
};

template <class T>
Array Array::from_vector(std::vector<T> values, Shape shape) {
  static_assert(!std::is_same_v<T, bool>, "use from_bytes for bool arrays");
  int64_t n = shape_size(shape);
  if (n < 0 || static_cast<size_t>(n) != values.size()) {
    return failed(Error(fmt::format("[array] {} values do not fill the shape {}", values.size(), shape_text(shape)),
                        ErrorKind::value));
  }
  return from_bytes(values.data(), values.size() * sizeof(T), dtype_of<T>, std::move(shape));
}

template <class T>
Result<std::vector<T>> Array::to_vector() const {
  static_assert(!std::is_same_v<T, bool>, "read bool arrays as uint8 after astype");
  if (auto s = check_read(dtype_of<T>); !s) return std::unexpected(s.error());
  std::vector<T> out(static_cast<size_t>(size_));
  copy_out(out.data());
  return out;
}

template <class T>
Result<T> Array::item() const {
  if (auto s = check_read(dtype_of<T>); !s) return std::unexpected(s.error());
  if (size_ != 1) {
    return std::unexpected(Error(fmt::format("[item] the array has {} elements, not one", size_), ErrorKind::value));
  }
  T out;
  copy_out(&out);
  return out;
}

// Nothing, or the first error among the arrays.
Result<void> eval(std::span<const Array> arrays);
inline Result<void> eval(const Array& a) { return a.status(); }

}  // namespace vek::array
