// as_strided: a view of an array's elements through any shape and element strides, checked to
// stay inside the elements.
#include "vek-array/detail/ops_util.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {

Array as_strided(const Array& a, Shape shape, Strides strides, int64_t offset) {
  VEK_ARRAY_PASS_ERRORS(&a);
  if (shape.size() != strides.size()) {
    return Array::failed(err::make("as_strided", fmt::format("{} dimensions with {} strides", shape.size(), strides.size())));
  }
  const int64_t n = shape_size(shape);
  if (n < 0) return Array::failed(err::bad_shape("as_strided", shape));
  Array base = contiguous(a);
  VEK_ARRAY_PASS_ERRORS(&base);
  if (n > 0) {
    // The lowest and highest element offsets the view reaches, with overflow refused.
    __int128 lo = offset, hi = offset;
    for (size_t d = 0; d < shape.size(); ++d) {
      const __int128 reach = static_cast<__int128>(shape[d] - 1) * strides[d];
      (reach < 0 ? lo : hi) += reach;
    }
    if (lo < 0 || hi >= base.size()) {
      return Array::failed(err::make("as_strided", fmt::format("the view {} with strides {} from offset {} leaves an "
                                                               "array of {} elements",
                                                               shape_text(shape), shape_text(strides), offset,
                                                               base.size())));
    }
  }
  return base.view(std::move(shape), std::move(strides), base.offset() + offset);
}

}  // namespace vek::array
