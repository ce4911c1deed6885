// Every error text of the array layer, built from its template here. Texts name the operation
// in brackets first, as "[matmul] ...", so a caller that adds its own context keeps the cause.
#pragma once

#include <string_view>

#include "vek-array/array.hpp"
#include "vek-base/error.hpp"

namespace vek::array::err {

// Builds the bracketed form the other helpers rely on: make("reshape", "no") reads "[reshape] no".
// The text goes in as an argument, not as a format string, so braces already in it are kept as
// they are. The kind is value unless a helper passes another.
inline Error make(std::string_view op, std::string text, ErrorKind kind = ErrorKind::value) {
  return Error(fmt::format("[{}] {}", op, text), kind);
}
inline Error not_set() { return Error("[array] array not set", ErrorKind::value); }
inline Error broadcast(std::string_view op, const Shape& a, const Shape& b) {
  return make(op, fmt::format("shapes {} and {} cannot be broadcast", shape_text(a), shape_text(b)));
}
inline Error broadcast_to(const Shape& from, const Shape& to) {
  return make("broadcast_to", fmt::format("cannot broadcast {} to {}", shape_text(from), shape_text(to)));
}
// Only words the failure; the range check is the caller's. Axis 3 of a 2-dimensional array under
// "sum" gives "[sum] axis 3 is out of range for an array of 2 dimensions".
inline Error axis(std::string_view op, int64_t axis, int64_t ndim) {
  return make(op, fmt::format("axis {} is out of range for an array of {} dimensions", axis, ndim));
}
inline Error duplicate_axis(std::string_view op, int64_t axis) {
  return make(op, fmt::format("axis {} is given twice", axis));
}
// Passes the type kind explicitly, since make would otherwise report a value error.
inline Error dtype(std::string_view op, Dtype t) {
  return make(op, fmt::format("{} arrays are not supported", dtype_name(t)), ErrorKind::type);
}
// The operation is always "[array]", so this skips make. Both arguments are Dtype, so swapping
// them compiles and quietly reverses the message.
inline Error host_read(Dtype have, Dtype want) {
  return Error(fmt::format("[array] cannot read a {} array as {}", dtype_name(have), dtype_name(want)),
               ErrorKind::type);
}
inline Error reshape(const Shape& from, const Shape& to) {
  return make("reshape", fmt::format("cannot reshape an array of shape {} into shape {}", shape_text(from),
                                     shape_text(to)));
}
inline Error bad_shape(std::string_view op, const Shape& s) {
  return make(op, fmt::format("invalid shape {}", shape_text(s)));
}
inline Error index_range(std::string_view op, int64_t index, int64_t size) {
  return make(op, fmt::format("index {} is out of range for an axis of size {}", index, size));
}
// The expected count comes before the actual one: want 4, have 3 ends in "must have 4 dimensions,
// got 3".
inline Error rank(std::string_view op, std::string_view what, int64_t want, int64_t have) {
  return make(op, fmt::format("{} must have {} dimensions, got {}", what, want, have));
}
inline Error mismatch(std::string_view op, std::string_view what, const Shape& a, const Shape& b) {
  return make(op, fmt::format("{} do not match: {} and {}", what, shape_text(a), shape_text(b)));
}
// The supported sizes are literal text, tied to no check here, so they must be edited by hand
// whenever the accepted set changes.
inline Error quant_params(std::string_view op, int group_size, int bits) {
  return make(op, fmt::format("group size {} with {} bits is not supported (bits 2, 3, 4, 5, 6, 8; group "
                              "sizes 32, 64, 128)",
                              group_size, bits));
}
inline Error kv_layout() { return make("kv_cache", "keys and values must be [B, heads, n, head_dim]"); }
// Prints dtype and shape of both sides because a difference in either refuses the append; the
// position counts, third in each shape, may differ.
inline Error kv_append(const Array& fresh, const Array& cached) {
  return make("kv_cache", fmt::format("cannot append {} {} to a cache of {} {}", dtype_name(fresh.dtype()),
                                      shape_text(fresh.shape()), dtype_name(cached.dtype()),
                                      shape_text(cached.shape())));
}
// attend_with_cache returns this both for an input that is not 3-D and for a layer without its qkv
// product, so the printed shape may be a valid one.
inline Error attention_input(const Shape& x) {
  return make("attention", fmt::format("a step takes inputs [B, L, in] and its projections, not {}", shape_text(x)));
}
// Returned before the cache is touched, when two or more positions do not start where it ends: 3
// positions at 10 over 8 cached ones.
inline Error attention_offset(int64_t n, int64_t offset, int64_t cached) {
  return make("attention", fmt::format("{} new positions at {} do not follow the {} cached ones", n, offset, cached));
}
// Running out of memory is no fault of the arguments, hence the runtime kind.
inline Error alloc(size_t bytes) {
  return Error(fmt::format("[array] cannot allocate {} bytes", bytes), ErrorKind::runtime);
}

}  // namespace vek::array::err
