// The row kernels at every instruction-set level against the portable form: dtype conversions
// and bfloat16 sums and products bit for bit (special values included); norms, exp, sigmoid,
// softmax and rope within float rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "vek-array/cpu/testing/levels.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {
namespace {

class RowKernels : public ::testing::TestWithParam<cpu::Isa> {};

float inf_f() { return std::numeric_limits<float>::infinity(); }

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
      // Enough rows at the widest to be cut across the pool.
      Array x = astype(random::normal({d == 1000 ? 80 : 5, d}, Dtype::float32, 0, 2, random::key(5)), t);
      Array w = astype(random::normal({d}, Dtype::float32, 1, 0.1f, random::key(6)), t);
      Array b = astype(random::normal({d}, Dtype::float32, 0, 0.1f, random::key(7)), t);
      // The same values with a strided last axis, which take the row-by-row road.
      Array xs = swapaxes(contiguous(swapaxes(x, -1, -2)), -1, -2);
      std::vector<float> got[2][2];
      for (int i = 0; i < 2; ++i) {
        cpu::testing::ScopedIsa level(i == 0 ? cpu::Isa::portable : GetParam());
        if (!level.ok()) GTEST_SKIP() << "this CPU has no " << cpu::isa_name(GetParam()) << " level";
        got[i][0] = *astype(rms_norm(x, w, 1e-6f), Dtype::float32).to_vector<float>();
        got[i][1] = *astype(layer_norm(transpose(transpose(x)), w, b, 1e-5f), Dtype::float32).to_vector<float>();
        EXPECT_EQ(*astype(rms_norm(xs, w, 1e-6f), Dtype::float32).to_vector<float>(), got[i][0]) << "strided rms";
        EXPECT_EQ(*astype(layer_norm(xs, w, b, 1e-5f), Dtype::float32).to_vector<float>(), got[i][1]) << "strided layer";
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

// A residual add and norm in one pass gives what the two operations give, to the bit, for
// one row and for rows cut across the pool; other operands (a wider weight, a broadcast
// addend) take the operations' way, and a weight that does not fit fails as rms_norm does.
TEST_P(RowKernels, ResidualNormsAreTheAddThenTheNorm) {
  cpu::testing::ScopedIsa level(GetParam());
  if (!level.ok()) GTEST_SKIP() << "this CPU has no " << cpu::isa_name(GetParam()) << " level";
  auto host = [](const Array& a) { return *astype(a, Dtype::float32).to_vector<float>(); };
  for (Dtype t : {Dtype::float32, Dtype::bfloat16, Dtype::float16}) {
    for (Shape shape : {Shape{1, 1, 1000}, Shape{80, 1000}}) {
      const Array a = astype(random::normal(shape, Dtype::float32, 0, 2, random::key(11)), t);
      const Array b = astype(random::normal(shape, Dtype::float32, 0, 2, random::key(12)), t);
      const Array w = astype(random::normal({1000}, Dtype::float32, 1, 0.1f, random::key(13)), t);
      struct Case {
        Array addend;
        std::optional<Array> weight;
      } cases[] = {{b, w}, {b, std::nullopt}, {b, astype(w, Dtype::float32)}, {slice_axis(b, 0, 0, 1), w}};
      for (size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(fmt::format("{} {}, case {}", dtype_name(t), shape_text(shape), c));
        auto [sum, normed] = add_rms_norm(a, cases[c].addend, cases[c].weight, 1e-6f);
        const Array want = add(a, cases[c].addend);
        ASSERT_TRUE(sum.ok() && normed.ok());
        EXPECT_EQ(sum.dtype(), want.dtype());
        EXPECT_EQ(host(sum), host(want));
        const Array want_normed = rms_norm(want, cases[c].weight, 1e-6f);
        EXPECT_EQ(normed.dtype(), want_normed.dtype());
        EXPECT_EQ(host(normed), host(want_normed));
      }
    }
  }
  const Array x = ones({2, 8});
  auto [sum, normed] = add_rms_norm(x, x, ones({7}), 1e-6f);
  ASSERT_FALSE(normed.ok());
  EXPECT_EQ(normed.error().message, rms_norm(x, ones({7}), 1e-6f).error().message);
}

// Runs f at the portable level and at the test's level; the two float32 results.
template <class F>
bool at_both_levels(cpu::Isa isa, F f, std::vector<float> out[2]) {
  for (int i = 0; i < 2; ++i) {
    cpu::testing::ScopedIsa level(i == 0 ? cpu::Isa::portable : isa);
    if (!level.ok()) return false;
    Array r = astype(f(), Dtype::float32);
    out[i] = *r.to_vector<float>();
  }
  return true;
}

// Equal up to `tol` relative, or the same infinity, zero or NaN.
void expect_close(const std::vector<float>& want, const std::vector<float>& got, float tol) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t j = 0; j < want.size(); ++j) {
    if (std::isnan(want[j]) || std::isinf(want[j])) {
      EXPECT_EQ(std::isnan(want[j]), std::isnan(got[j])) << j;
      if (std::isinf(want[j])) EXPECT_EQ(want[j], got[j]) << j;
    } else {
      ASSERT_NEAR(got[j], want[j], tol * std::abs(want[j]) + 1e-30f) << "value " << j;
    }
  }
}

TEST_P(RowKernels, ExpAndSigmoidMatchThePortableForm) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v{0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 10.0f, -10.0f, 80.0f, 88.7f, 88.73f, 100.0f, -87.0f, -87.5f,
                       -100.0f, -103.9f, -104.0f, -200.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN()};
  auto r = *random::normal({997}, Dtype::float32, 0, 30, random::key(9)).to_vector<float>();
  v.insert(v.end(), r.begin(), r.end());
  Array x = Array::from_vector(v, {static_cast<int64_t>(v.size())});
  for (Dtype t : {Dtype::float32, Dtype::bfloat16}) {
    SCOPED_TRACE(dtype_name(t));
    Array xt = astype(x, t);
    std::vector<float> e[2], s[2];
    if (!at_both_levels(GetParam(), [&] { return exp(xt); }, e) ||
        !at_both_levels(GetParam(), [&] { return sigmoid(xt); }, s)) {
      GTEST_SKIP() << "this CPU has no " << cpu::isa_name(GetParam()) << " level";
    }
    const float tol = t == Dtype::float32 ? 1e-6f : 1e-2f;
    expect_close(e[0], e[1], tol);
    expect_close(s[0], s[1], tol);
  }
}

// The vector exponential against the library's over the whole finite range, subnormal results
// included (there the error is absolute), and the limits exactly.
TEST_P(RowKernels, ExpIsWithinTwoUlpOfTheLibrary) {
  VEK_AT_LEVEL(GetParam());
  std::vector<float> v;
  for (float t = -104.5f; t <= 89.0f; t += 0.0137f) v.push_back(t);
  auto got = *exp(Array::from_vector(v, {static_cast<int64_t>(v.size())})).to_vector<float>();
  for (size_t j = 0; j < v.size(); ++j) {
    const float want = std::exp(v[j]);
    if (std::isinf(want) || want == 0.0f) {
      EXPECT_EQ(got[j], want) << "exp(" << v[j] << ")";
    } else {
      const float ulp = std::max(std::nextafter(want, inf_f()) - want, std::numeric_limits<float>::denorm_min());
      ASSERT_LE(std::abs(got[j] - want), 2 * ulp) << "exp(" << v[j] << ")";
    }
  }
}

TEST_P(RowKernels, SoftmaxMatchesThePortableForm) {
  for (Dtype t : {Dtype::float32, Dtype::bfloat16}) {
    for (int64_t n : {1, 7, 8, 9, 64, 1000}) {
      SCOPED_TRACE(fmt::format("{} x {}", dtype_name(t), n));
      Array x = random::normal({4, n}, Dtype::float32, 0, 5, random::key(11));
      // Masked positions, as attention writes them.
      x = where(less(random::uniform({4, n}, 0, 1, Dtype::float32, random::key(12)), Array(0.2f)),
                full({4, n}, -std::numeric_limits<float>::infinity()), x);
      Array xt = astype(x, t);
      std::vector<float> got[2];
      if (!at_both_levels(GetParam(), [&] { return softmax(xt, {-1}); }, got)) {
        GTEST_SKIP() << "this CPU has no " << cpu::isa_name(GetParam()) << " level";
      }
      // A row masked whole is NaN at every level.
      for (size_t j = 0; j < got[0].size(); ++j) {
        if (std::isnan(got[0][j])) {
          ASSERT_TRUE(std::isnan(got[1][j])) << j;
        } else {
          ASSERT_NEAR(got[1][j], got[0][j], (t == Dtype::float32 ? 1e-6f : 1e-2f) * (1e-6f + got[0][j])) << j;
        }
      }
    }
  }
}

TEST_P(RowKernels, RopeMatchesThePortableForm) {
  for (Dtype t : {Dtype::float32, Dtype::bfloat16}) {
    for (bool traditional : {false, true}) {
      for (int dims : {32, 10}) {
        SCOPED_TRACE(fmt::format("{} traditional {} dims {}", dtype_name(t), traditional, dims));
        Array x = astype(random::normal({2, 3, 5, 32}, Dtype::float32, 0, 1, random::key(13)), t);
        // A view whose last axis is strided must give the values of the contiguous one.
        Array xs = swapaxes(contiguous(swapaxes(x, -1, -2)), -1, -2);
        std::vector<float> got[2], strided[2];
        if (!at_both_levels(GetParam(), [&] { return rope(x, dims, traditional, 10000.0f, 1.0f, 7); }, got) ||
            !at_both_levels(GetParam(), [&] { return rope(xs, dims, traditional, 10000.0f, 1.0f, 7); }, strided)) {
          GTEST_SKIP() << "this CPU has no " << cpu::isa_name(GetParam()) << " level";
        }
        const float tol = t == Dtype::float32 ? 1e-6f : 1e-2f;
        for (size_t j = 0; j < got[0].size(); ++j) {
          ASSERT_NEAR(got[1][j], got[0][j], tol * (1 + std::abs(got[0][j]))) << j;
          ASSERT_EQ(strided[1][j], got[1][j]) << j;
        }
      }
    }
  }
}

// Sums and products of bfloat16 rows, bit for bit what rounding each float32 result gives,
// over rows whose length leaves a tail and one long enough to be cut across the pool.
TEST_P(RowKernels, Bf16SumsAndProductsRoundEachValue) {
  cpu::testing::ScopedIsa level(GetParam());
  if (!level.ok()) GTEST_SKIP() << "this CPU has no " << cpu::isa_name(GetParam()) << " level";
  std::vector<float> base = awkward_values();
  base.resize(1021);  // not a multiple of the vector width
  std::vector<float> big(1 << 18);
  for (size_t i = 0; i < big.size(); ++i) big[i] = base[i % base.size()] * (i % 3 == 0 ? -0.75f : 1.25f);
  for (const std::vector<float>* values : {&base, &big}) {
    const int64_t n = static_cast<int64_t>(values->size());
    std::vector<float> other(values->rbegin(), values->rend());
    Array a = astype(Array::from_vector(*values, {n}), Dtype::bfloat16);
    Array b = astype(Array::from_vector(other, {n}), Dtype::bfloat16);
    const std::vector<uint16_t> ha = bits16(a), hb = bits16(b);
    for (bool sum : {true, false}) {
      SCOPED_TRACE(sum ? "add" : "multiply");
      Array got = sum ? add(a, b) : multiply(a, b);
      ASSERT_TRUE(got.ok());
      const std::vector<uint16_t> hg = bits16(got);
      for (int64_t i = 0; i < n; ++i) {
        const float x = bfloat16_t::to_float(ha[i]), y = bfloat16_t::to_float(hb[i]);
        const float want = sum ? x + y : x * y;
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(bfloat16_t::to_float(hg[i]))) << i;
        } else {
          ASSERT_EQ(hg[i], bfloat16_t::from_float(want)) << "element " << i << " of " << n;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, RowKernels, ::testing::ValuesIn(cpu::kAllIsas),
                         [](const auto& info) { return cpu::testing::level_name(info.param); });

}  // namespace
}  // namespace vek::array
