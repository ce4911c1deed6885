// Real FFT of many rows on KissFFT.
#pragma once

#include <cstdint>

#include "vek-array/detail/dtype.hpp"

namespace vek::array::cpu {

// For each of `rows` rows of `in_len` floats (row stride in_len), the FFT of length n of the
// row cut or zero-padded to n, as n / 2 + 1 bins per output row.
void rfft_rows(const float* in, int64_t rows, int64_t in_len, int64_t n, complex64_t* out);

}  // namespace vek::array::cpu
