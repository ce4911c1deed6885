// The row kernels at every instruction-set level against the portable form: dtype conversions
// bit for bit (special values included) and the norms within float rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "vek-array/cpu/levels_for_tests.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {
namespace {

class RowKernels : public ::testing::TestWithParam<cpu::Isa> {};

// Values of every kind a conversion rounds differently: halfway cases, subnormals of both
// half types, overflow, infinities and NaNs, then random ones.
std::vector<float> awkward_values() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v{0.0f, -0.0f, 1.0f, -1.5f, 65504.0f, 65520.0f, 70000.0f, 1e-8f, 6e-8f, 3e-5f, -2e-7f,
                       1e-40f, -3e-39f, 3.4e38f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 1.00390625f,
                       1.01171875f, 2049.0f, 0.1f};
  auto r = *random::normal({1000}, Dtype::float32, 0, 100, random::key(3)).to_vector<float>();
  v.insert(v.end(), r.begin(), r.end());
  return v;
}

std::vector<uint16_t> bits16(const Array& a) {
  std::vector<uint16_t> out(static_cast<size_t>(a.size()));
  std::memcpy(out.data(), a.raw(), out.size() * 2);
  return out;
}

TEST_P(RowKernels, ConversionsEqualThePortableForm) {
  Array x = Array::from_vector(awkward_values(), {static_cast<int64_t>(awkward_values().size())});
  for (Dtype half : {Dtype::bfloat16, Dtype::float16}) {
    SCOPED_TRACE(dtype_name(half));
    std::vector<uint16_t> down[2];
    std::vector<float> up[2];
    for (int i = 0; i < 2; ++i) {
      cpu::testing::ScopedIsa level(i == 0 ? cpu::Isa::portable : GetParam());
      if (!level.ok()) GTEST_SKIP() << "this CPU has no " << cpu::isa_name(GetParam()) << " level";
      Array h = astype(x, half);
      down[i] = bits16(h);
      up[i] = *astype(h, Dtype::float32).to_vector<float>();
    }
    ASSERT_EQ(down[0].size(), down[1].size());
    for (size_t j = 0; j < down[0].size(); ++j) {
      const bool nan = std::isnan(up[0][j]);
      // NaNs stay NaN; their payload bits may differ between software and hardware.
      if (nan) {
        EXPECT_TRUE(std::isnan(up[1][j])) << j;
      } else {
        EXPECT_EQ(down[0][j], down[1][j]) << "value " << j;
        EXPECT_EQ(up[0][j], up[1][j]) << "value " << j;
      }
    }
  }
}

TEST_P(RowKernels, NormsMatchThePortableForm) {
  for (Dtype t : {Dtype::float32, Dtype::bfloat16, Dtype::float16}) {
    for (int64_t d : {1, 7, 64, 1000}) {
      SCOPED_TRACE(fmt::format("{} x {}", dtype_name(t), d));
      Array x = astype(random::normal({5, d}, Dtype::float32, 0, 2, random::key(5)), t);
      Array w = astype(random::normal({d}, Dtype::float32, 1, 0.1f, random::key(6)), t);
      Array b = astype(random::normal({d}, Dtype::float32, 0, 0.1f, random::key(7)), t);
      std::vector<float> got[2][2];
      for (int i = 0; i < 2; ++i) {
        cpu::testing::ScopedIsa level(i == 0 ? cpu::Isa::portable : GetParam());
        if (!level.ok()) GTEST_SKIP() << "this CPU has no " << cpu::isa_name(GetParam()) << " level";
        got[i][0] = *astype(rms_norm(x, w, 1e-6f), Dtype::float32).to_vector<float>();
        got[i][1] = *astype(layer_norm(transpose(transpose(x)), w, b, 1e-5f), Dtype::float32).to_vector<float>();
      }
      const float tol = t == Dtype::float32 ? 1e-5f : 1e-2f;
      for (int n = 0; n < 2; ++n) {
        for (size_t j = 0; j < got[0][n].size(); ++j) {
          ASSERT_NEAR(got[1][n][j], got[0][n][j], tol * (1 + std::abs(got[0][n][j]))) << (n ? "layer" : "rms") << j;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, RowKernels, ::testing::ValuesIn(cpu::kAllIsas),
                         [](const auto& info) { return cpu::testing::level_name(info.param); });

}  // namespace
}  // namespace vek::array
