// The one-pass activations against their element-wise forms.
#include <cmath>

#include <gtest/gtest.h>

#include "vek-array/ops.hpp"

namespace vek::array {
namespace {

using activations::gelu;
using activations::gelu_approx;
using activations::silu;

std::vector<float> host(const Array& a) { return astype(a, Dtype::float32).to_vector<float>().value(); }

// Equal up to a few units in the last place (the element-wise sigmoid has vectorised forms).
void expect_same(const Array& got, const Array& want) {
  const auto g = host(got), w = host(want);
  ASSERT_EQ(g.size(), w.size());
  for (size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], w[i], 4e-7f * std::max(1.0f, std::abs(w[i]))) << i;
}

TEST(Activations, EqualTheirElementWiseFormsExactly) {
  Array x = arange(-12, 12, 0.0371);
  const Array silu_parts = x * sigmoid(x);
  const Array gelu_parts = (erf(x / Array(1.4142135f)) + Array(1.0f)) * x / Array(2.0f);
  const Array gelu_tanh_parts =
      (Array(0.5f) * x) * (Array(1.0f) + tanh(sqrt(Array(0.63661975f)) * (x + Array(0.044715f) * (x * x * x))));
  expect_same(silu(x), silu_parts);
  expect_same(gelu(x), gelu_parts);
  expect_same(gelu_approx(x), gelu_tanh_parts);
}

// Half-precision inputs go through float32 chunks of the row: each value is the float32 result
// rounded once, across chunk boundaries too.
TEST(Activations, HalfTypesRoundTheFloatResultOnce) {
  for (Dtype t : {Dtype::bfloat16, Dtype::float16}) {
    Array h = astype(arange(-9, 9, 0.0061), t);  // about 3,000 values: several chunks
    EXPECT_EQ(silu(h).dtype(), t);
    EXPECT_EQ(host(silu(h)), host(astype(silu(astype(h, Dtype::float32)), t))) << dtype_name(t);
  }
}

TEST(Activations, KeepFloatTypesAndPassErrorsOn) {
  Array h = astype(arange(-2, 2, 0.5), Dtype::bfloat16);
  EXPECT_EQ(gelu(h).dtype(), Dtype::bfloat16);
  EXPECT_EQ(silu(arange(0, 4, 1, Dtype::int32)).dtype(), Dtype::float32);
  EXPECT_FALSE(gelu_approx(Array::failed(Error("upstream"))).ok());
  EXPECT_EQ(host(silu(Array(0.0f))), std::vector<float>{0.0f});
}

}  // namespace
}  // namespace vek::array
