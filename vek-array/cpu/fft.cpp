// Real FFTs on KissFFT: the real transform for even lengths, the complex one for odd lengths.
#include "vek-array/cpu/detail/fft.hpp"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "vek-array/cpu/thread_pool.hpp"

namespace vek::array::cpu {

// Each row is cut or zero-padded to n samples and gives n / 2 + 1 bins: with in_len 3 and n 8,
// three samples and five zeros give 5 bins.
void rfft_rows(const float* in, int64_t rows, int64_t in_len, int64_t n, complex64_t* out) {
  const int64_t bins = n / 2 + 1;
  const int64_t copy = std::min(in_len, n);
  // A chunk holds about 65536 samples: 128 rows at n = 512, and one row once n passes 65536.
  parallel_for(rows, std::max<int64_t>(1, (1 << 16) / std::max<int64_t>(n, 1)), [&](int64_t b, int64_t e) {
    // A configuration holds scratch space, so each chunk has its own.
    if (n % 2 == 0) {
      // kiss_fftr takes even lengths only; the 0 asks for the forward transform.
      kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
      std::vector<float> buf(static_cast<size_t>(n));
      std::vector<kiss_fft_cpx> res(static_cast<size_t>(bins));
      for (int64_t r = b; r < e; ++r) {
        std::fill(buf.begin(), buf.end(), 0.0f);
        std::copy(in + r * in_len, in + r * in_len + copy, buf.begin());
        kiss_fftr(cfg, buf.data(), res.data());
        for (int64_t k = 0; k < bins; ++k) out[r * bins + k] = complex64_t(res[k].r, res[k].i);
      }
      kiss_fftr_free(cfg);
    } else {
      // For odd n the samples become complex with zero imaginary parts. Bins past n / 2 mirror
      // earlier ones as conjugates, so only the first are kept: 0 to 2 for n = 5.
      kiss_fft_cfg cfg = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
      std::vector<kiss_fft_cpx> buf(static_cast<size_t>(n)), res(static_cast<size_t>(n));
      for (int64_t r = b; r < e; ++r) {
        for (int64_t i = 0; i < n; ++i) buf[i] = kiss_fft_cpx{i < copy ? in[r * in_len + i] : 0.0f, 0.0f};
        kiss_fft(cfg, buf.data(), res.data());
        for (int64_t k = 0; k < bins; ++k) out[r * bins + k] = complex64_t(res[k].r, res[k].i);
      }
      kiss_fft_free(cfg);
    }
  });
}

}  // namespace vek::array::cpu
