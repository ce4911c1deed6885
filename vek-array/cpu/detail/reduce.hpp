// Reduction kernels: each output element folds its own slice in a fixed order, so results do
// not depend on how outputs are spread over threads.
#pragma once

#include <vector>

#include "vek-array/array.hpp"
#include "vek-array/cpu/detail/dispatch.hpp"
#include "vek-array/cpu/detail/iterate.hpp"
#include "vek-array/cpu/thread_pool.hpp"

namespace vek::array::cpu {

// The source `a` seen as [kept..., reduced...]: `kept` and `reduced` give the two shapes with
// their strides. fold(acc, value) folds loaded values, finish(acc, count) gives the output.
template <class T, class Out, class Acc, class Fold, class Finish>
void reduce(const Array& a, const Shape& kept, const Strides& kept_strides, const Shape& reduced,
            const Strides& reduced_strides, Acc init, Out* out, Fold fold, Finish finish) {
  const T* base = a.data<T>();
  // Offsets of every output's slice start.
  Shape ks = kept.empty() ? Shape{1} : kept;
  Strides kst = kept.empty() ? Strides{0} : kept_strides;
  ks.push_back(1);
  kst.push_back(0);
  std::vector<int64_t> starts = row_offsets(ks, kst);
  Loop<1> R = collapse<1>(reduced, {&reduced_strides});
  const int64_t count = R.size;
  const int64_t n_out = static_cast<int64_t>(starts.size());
  const bool flat = R.shape.size() == 1;
  const int64_t flat_n = R.shape[0];
  const int64_t flat_s = R.strides[0][0];
  auto body = [&](int64_t b, int64_t e) {
    for (int64_t j = b; j < e; ++j) {
      Acc acc = init;
      const T* p = base + starts[j];
      if (flat) {
        for (int64_t i = 0; i < flat_n; ++i) acc = fold(acc, load(p[i * flat_s]));
      } else {
        for_range<1>(R, 0, count, [&](const std::array<int64_t, 1>& o, int64_t n, const std::array<int64_t, 1>& st) {
          for (int64_t i = 0; i < n; ++i) acc = fold(acc, load(p[o[0] + i * st[0]]));
        });
      }
      out[j] = finish(acc, count);
    }
  };
  int64_t grain = std::max<int64_t>(1, (1 << 15) / std::max<int64_t>(1, count));
  if (n_out * count >= (1 << 17) && n_out > 1) {
    parallel_for(n_out, grain, body);
  } else {
    body(0, n_out);
  }
}

}  // namespace vek::array::cpu
