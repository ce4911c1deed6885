// Quantization against numpy: MLX's packing for every bits/group pair, products on the packed
// codes at every instruction-set level (the portable float kernel, the integer kernels, the
// tiled path) against dequantize-then-multiply; product groups against their layers.
#include <gtest/gtest.h>

#include <cmath>

#include "vek-array/cpu/quantized.hpp"
#include "vek-array/cpu/testing/levels.hpp"
#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/linear.hpp"
#include "vek-array/ops.hpp"
#include "vek-array/testing/cases.hpp"

namespace vek::array {
namespace {

const Array& T(const std::string& name) {
  static Array missing = Array::failed(Error("missing case tensor"));
  const auto& c = testing::numpy_cases();
  auto it = c.find(name);
  return it == c.end() ? missing : it->second;
}

// got agrees with want elementwise within tol_abs * mag + 1e-4 * |want| (mag: |x| @ |w|^T),
// and its relative RMS error is below rms.
void expect_close(const Array& got, const Array& want, const Array& mag, double tol_abs, double rms,
                  const std::string& what) {
  ASSERT_TRUE(got.ok()) << what << ": " << got.error().message;
  ASSERT_EQ(got.shape(), want.shape()) << what;
  auto g = *astype(got, Dtype::float32).to_vector<float>();
  auto w = *astype(want, Dtype::float32).to_vector<float>();
  auto m = *astype(mag, Dtype::float32).to_vector<float>();
  double num = 0, den = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    ASSERT_LE(std::abs(g[i] - w[i]), tol_abs * m[i] + 1e-4 * std::abs(w[i]) + 1e-5) << what << " element " << i;
    num += (g[i] - w[i]) * (g[i] - w[i]);
    den += w[i] * w[i];
  }
  EXPECT_LE(std::sqrt(num / std::max(den, 1e-30)), rms) << what;
}

using cpu::testing::level_name;

// The bound on the error of the integer kernels: x is rounded to int8 steps of max|x_g| / 127
// per group, so each product term errs by at most half a step times |w|.
Array int8_error_bound(const Array& x, const Array& deq, int group) {
  const int64_t k = x.shape().back();
  Array xg = reshape(x, {-1, k / group, group});
  Array step = broadcast_to(max(abs(xg), {-1}, true), {xg.shape()[0], k / group, group});
  return matmul(reshape(step, {-1, k}), transpose(abs(deq))) * Array(0.5f / 127.0f * 1.01f);
}

void expect_within(const Array& got, const Array& want, const Array& bound, const std::string& what) {
  ASSERT_TRUE(got.ok()) << what << ": " << got.error().message;
  ASSERT_EQ(got.shape(), want.shape()) << what;
  auto g = *astype(got, Dtype::float32).to_vector<float>();
  auto w = *astype(want, Dtype::float32).to_vector<float>();
  auto b = *astype(bound, Dtype::float32).to_vector<float>();
  for (size_t i = 0; i < g.size(); ++i) {
    ASSERT_LE(std::abs(g[i] - w[i]), b[i] + 1e-4 * std::abs(w[i]) + 1e-5) << what << " element " << i;
  }
}

// Whether a product of `rows` rows of x runs on int8 activations at this level: the few-row
// kernels of every SIMD level, and their many-row kernel for 4-bit codes when asked for.
// Elsewhere the portable kernel or the tiled OpenBLAS path computes in float.
bool integer_product(cpu::Isa isa, int bits, int64_t rows, QuantizedInput input = QuantizedInput::float32) {
  return isa != cpu::Isa::portable && (rows <= cpu::kQmvMaxRows || (bits == 4 && input == QuantizedInput::int8));
}

using LevelBitsGroup = std::tuple<cpu::Isa, std::pair<int, int>>;

std::string case_name(const ::testing::TestParamInfo<LevelBitsGroup>& info) {
  const auto [bits, group] = std::get<1>(info.param);
  return fmt::format("{}_bits{}_group{}", level_name(std::get<0>(info.param)), bits, group);
}

class QuantizedCases : public ::testing::TestWithParam<LevelBitsGroup> {};

TEST_P(QuantizedCases, ProductsMatchDequantizeThenMultiply) {
  const cpu::Isa isa = std::get<0>(GetParam());
  VEK_AT_LEVEL(isa);
  auto [bits, group] = std::get<1>(GetParam());
  const std::string n = fmt::format("q{}g{}", bits, group);
  const Array &wq = T(n + "/in0"), &sc = T(n + "/in1"), &bi = T(n + "/in2");
  ASSERT_TRUE(wq.ok()) << "no case " << n;
  // Dequantize reproduces numpy's unpacking exactly (up to float rounding).
  Array deq = dequantize(wq, sc, bi, group, bits);
  EXPECT_EQ(testing::compare(deq, T(n + "/out"), 1e-6, 1e-6), "") << n;

  struct Input {
    const char* in;
    const char* out;
  } inputs[] = {{"/in3", "/out1"}, {"/in4", "/out2"}, {"/in5", "/out3"}};
  for (const Input& in : inputs) {
    const Array& x = T(n + in.in);
    const Array& want = T(n + in.out);
    Array mag = matmul(abs(x), transpose(abs(deq)));
    Array got = quantized_matmul(x, wq, sc, bi, true, group, bits);
    if (integer_product(isa, bits, x.size() / x.shape().back())) {
      // Activations rounded to int8 per group.
      expect_within(got, want, int8_error_bound(x, deq, group), n + in.in);
    } else {
      expect_close(got, want, mag, 1e-5, 1e-5, n + in.in);
    }
  }
  // quantize() reproduces the weight within a step of each group (the edge of larger magnitude
  // is kept exact, which can cost the other edge up to a step).
  const Array& w = T(n + "/in6");
  Quantized q = quantize(w, group, bits);
  ASSERT_TRUE(q.weight.ok());
  EXPECT_EQ(q.weight.shape(), wq.shape());
  auto back = *dequantize(q.weight, q.scales, q.biases, group, bits).to_vector<float>();
  auto orig = *w.to_vector<float>();
  auto scales = *q.scales.to_vector<float>();
  const int64_t k = w.shape()[1];
  for (size_t i = 0; i < orig.size(); ++i) {
    float step = std::abs(scales[(i / k) * (k / group) + (i % k) / group]);
    ASSERT_LE(std::abs(back[i] - orig[i]), step + 1e-5f) << n << " element " << i;
  }
  auto mine = *dequantize(q.weight, q.scales, q.biases, group, bits).to_vector<float>();
  auto numpy = *T(n + "/out").to_vector<float>();
  size_t differ = 0;
  for (size_t i = 0; i < mine.size(); ++i) differ += std::abs(mine[i] - numpy[i]) > 1e-5f;
  EXPECT_LE(differ, mine.size() / 100) << n << ": quantize differs from the numpy reference";
}

INSTANTIATE_TEST_SUITE_P(AllBitsAndGroups, QuantizedCases,
                         ::testing::Combine(::testing::ValuesIn(cpu::kAllIsas), ::testing::Values(std::pair{2, 32}, std::pair{2, 64}, std::pair{2, 128}, std::pair{3, 32},
                                           std::pair{3, 64}, std::pair{3, 128}, std::pair{4, 32}, std::pair{4, 64},
                                           std::pair{4, 128}, std::pair{5, 32}, std::pair{5, 64}, std::pair{5, 128},
                                           std::pair{6, 32}, std::pair{6, 64}, std::pair{6, 128}, std::pair{8, 32},
                                           std::pair{8, 64}, std::pair{8, 128})),
                         case_name);

class QuantizedLevels : public ::testing::TestWithParam<cpu::Isa> {};

// 1 to 8 rows of x and more (partial blocks of x rows in the lanes of the many-row kernel),
// every bit width, group size and scale dtype, on shapes that end inside a superblock of groups
// (and, at 32-element groups, inside a 64-code chunk) and leave a partial block of rows: the
// kernels of the level against dequantize-then-multiply.
TEST_P(QuantizedLevels, ProductsForEveryLayout) {
  VEK_AT_LEVEL(GetParam());
  uint64_t seed = 100;
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    for (int group : {32, 64, 128}) {
      const int64_t k = group == 32 ? 352 : group == 64 ? 320 : 384;
      Array w = random::normal({37, k}, Dtype::float32, 0, 1, random::key(seed++));
      for (Dtype sd : {Dtype::float32, Dtype::float16, Dtype::bfloat16}) {
        Quantized q = quantize(astype(w, sd), group, bits);
        // In float32: dequantize gives the scales' dtype, the kernels compute in float32.
        Array deq = dequantize(q.weight, astype(q.scales, Dtype::float32), astype(q.biases, Dtype::float32), group, bits);
        for (int64_t m : {1, 2, 3, 5, 8, 12, 40, 70}) {
          Array x = random::normal({m, k}, Dtype::float32, 0, 1, random::key(seed++));
          Array want = matmul(x, transpose(deq));
          for (QuantizedInput input : {QuantizedInput::float32, QuantizedInput::int8}) {
            const std::string what = fmt::format("bits {} group {} {} scales, {} rows, {} input", bits, group,
                                                 dtype_name(sd), m, input == QuantizedInput::int8 ? "int8" : "float32");
            Array got = astype(quantized_matmul(x, q.weight, q.scales, q.biases, true, group, bits, input), Dtype::float32);
            if (integer_product(GetParam(), bits, m, input)) {
              expect_within(got, want, int8_error_bound(x, deq, group), what);
            } else {
              expect_close(got, want, matmul(abs(x), transpose(abs(deq))), 1e-5, 1e-5, what);
            }
          }
        }
      }
    }
  }
  // Rows long enough that the many-row kernel takes x a few blocks at a time, the last run short.
  Array w = random::normal({21, 4096}, Dtype::float32, 0, 1, random::key(seed++));
  Quantized q = quantize(astype(w, Dtype::bfloat16), 64, 4);
  Array deq = dequantize(q.weight, astype(q.scales, Dtype::float32), astype(q.biases, Dtype::float32), 64, 4);
  Array x = random::normal({150, 4096}, Dtype::float32, 0, 1, random::key(seed++));
  Array got = astype(quantized_matmul(x, q.weight, q.scales, q.biases, true, 64, 4, QuantizedInput::int8), Dtype::float32);
  if (integer_product(GetParam(), 4, 150, QuantizedInput::int8)) {
    expect_within(got, matmul(x, transpose(deq)), int8_error_bound(x, deq, 64), "4096-element rows");
  } else {
    expect_close(got, matmul(x, transpose(deq)), matmul(abs(x), transpose(abs(deq))), 1e-5, 1e-5, "4096-element rows");
  }
}

// The largest sums the many-row kernel forms: codes of 15 (a group's values all 0 but one 1,
// which quantize takes as the bias, 1, and a negative scale) against activations that all
// quantize to +127 or -127. Sums of code pairs held in 16 bits on the way must not wrap.
TEST_P(QuantizedLevels, ManyRowProductsOfTheLargestCodesAndActivations) {
  VEK_AT_LEVEL(GetParam());
  for (int group : {32, 64, 128}) {
    const int64_t k = 4 * group, rows = 40;
    std::vector<float> wv(static_cast<size_t>(9 * k), 0.0f);
    for (size_t i = 0; i < wv.size(); i += static_cast<size_t>(group)) wv[i] = 1.0f;
    Quantized q = quantize(Array::from_vector(std::move(wv), {9, k}), group, 4);
    Array deq = dequantize(q.weight, q.scales, q.biases, group, 4);
    std::vector<float> xv(static_cast<size_t>(rows * k));
    for (int64_t r = 0; r < rows; ++r) std::fill_n(xv.begin() + r * k, k, r % 2 ? -1.0f : 1.0f);
    Array x = Array::from_vector(std::move(xv), {rows, k});
    Array got = astype(quantized_matmul(x, q.weight, q.scales, q.biases, true, group, 4, QuantizedInput::int8), Dtype::float32);
    expect_within(got, matmul(x, transpose(deq)), int8_error_bound(x, deq, group), fmt::format("group {}", group));
  }
}

// The dequantizing tiles of the many-row product compute exactly what the portable form does.
TEST_P(QuantizedLevels, DequantizationEqualsThePortableForm) {
  uint64_t seed = 500;
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    for (int group : {32, 64, 128}) {
      for (Dtype sd : {Dtype::float32, Dtype::float16, Dtype::bfloat16}) {
        Array w = random::normal({9, 384}, sd, 0, 1, random::key(seed++));
        Quantized q = quantize(w, group, bits);
        Array x = random::normal({12, 384}, Dtype::float32, 0, 1, random::key(seed++));
        std::vector<float> deq[2], prod[2];
        for (int i = 0; i < 2; ++i) {
          cpu::testing::ScopedIsa level(i == 0 ? cpu::Isa::portable : GetParam());
          if (!level.ok()) GTEST_SKIP() << "this CPU has no " << cpu::isa_name(GetParam()) << " level";
          deq[i] = *astype(dequantize(q.weight, q.scales, q.biases, group, bits), Dtype::float32).to_vector<float>();
          prod[i] = *astype(quantized_matmul(x, q.weight, q.scales, q.biases, true, group, bits), Dtype::float32)
                         .to_vector<float>();
        }
        EXPECT_EQ(deq[0], deq[1]) << bits << " bits, group " << group << ", " << dtype_name(sd);
        EXPECT_EQ(prod[0], prod[1]) << bits << " bits, group " << group << ", " << dtype_name(sd);
      }
    }
  }
}

// Several matrices against one input give what a product each gives, to the bit, on the
// few-row, the tiled (small and wide tiles) and the integer many-row paths; scales of other
// dtypes and a failing matrix take their own way.
TEST_P(QuantizedLevels, SharedInputProductsEqualSeparateOnes) {
  VEK_AT_LEVEL(GetParam());
  auto make = [](int64_t rows, Dtype sd, uint64_t seed) {
    return quantize(astype(random::normal({rows, 320}, Dtype::float32, 0, 1, random::key(seed)), sd), 64, 4);
  };
  std::vector<Quantized> ws{make(70, Dtype::bfloat16, 1), make(9, Dtype::bfloat16, 2), make(33, Dtype::float32, 3),
                            make(130, Dtype::bfloat16, 4)};
  ws.push_back(Quantized{ws[0].weight, ws[0].scales, slice_axis(ws[0].biases, 0, 0, 3)});
  for (auto [m, input] : {std::pair{int64_t{1}, QuantizedInput::float32}, {int64_t{3}, QuantizedInput::float32},
                          {int64_t{12}, QuantizedInput::float32}, {int64_t{600}, QuantizedInput::float32},
                          {int64_t{12}, QuantizedInput::int8}, {int64_t{600}, QuantizedInput::int8}}) {
    Array x = random::normal({m, 320}, Dtype::float32, 0, 1, random::key(static_cast<uint64_t>(10 + m)));
    std::vector<Array> got = quantized_matmuls(x, ws, 64, 4, input);
    ASSERT_EQ(got.size(), ws.size());
    for (size_t i = 0; i + 1 < ws.size(); ++i) {
      Array want = quantized_matmul(x, ws[i].weight, ws[i].scales, ws[i].biases, true, 64, 4, input);
      if (m > cpu::kQmvMaxRows) {
        Array deq = dequantize(ws[i].weight, astype(ws[i].scales, Dtype::float32), astype(ws[i].biases, Dtype::float32), 64, 4);
        if (integer_product(GetParam(), 4, m, input)) {
          expect_within(want, matmul(x, transpose(deq)), int8_error_bound(x, deq, 64), "many rows");
        } else {
          expect_close(want, matmul(x, transpose(deq)), matmul(abs(x), transpose(abs(deq))), 1e-5, 1e-5, "tiled");
        }
      }
      ASSERT_TRUE(got[i].ok()) << got[i].error().message;
      EXPECT_EQ(got[i].dtype(), want.dtype());
      EXPECT_EQ(*astype(got[i], Dtype::float32).to_vector<float>(), *astype(want, Dtype::float32).to_vector<float>())
          << "matrix " << i << ", " << m << " rows";
    }
    ASSERT_FALSE(got.back().ok());
    EXPECT_NE(got.back().error().message.find("shapes of scales and biases"), std::string::npos) << got.back().error().message;
  }
}

// A half-precision input with scales of its dtype gives the float32 product rounded once to
// that dtype, to the bit: the kernel threads round the rows they computed.
TEST_P(QuantizedLevels, HalfProductsAreTheRoundedFloatOnes) {
  VEK_AT_LEVEL(GetParam());
  for (Dtype t : {Dtype::bfloat16, Dtype::float16}) {
    Quantized q = quantize(astype(random::normal({300, 256}, Dtype::float32, 0, 1, random::key(71)), t), 64, 4);
    for (int64_t m : {1, 5, 12, 200}) {
      for (QuantizedInput input : {QuantizedInput::float32, QuantizedInput::int8}) {
        Array x = astype(random::normal({m, 256}, Dtype::float32, 0, 1, random::key(72)), t);
        Array got = quantized_matmul(x, q.weight, q.scales, q.biases, true, 64, 4, input);
        Array wide = quantized_matmul(astype(x, Dtype::float32), q.weight, q.scales, q.biases, true, 64, 4, input);
        ASSERT_EQ(got.dtype(), t);
        ASSERT_EQ(wide.dtype(), Dtype::float32);
        // Half values widen exactly, so equal floats are equal bits.
        EXPECT_EQ(*astype(got, Dtype::float32).to_vector<float>(), *astype(astype(wide, t), Dtype::float32).to_vector<float>())
            << dtype_name(t) << ", " << m << " rows";
      }
    }
  }
}

// A product group gives what its layers give one by one, to the bit and in the same dtype:
// straight to the kernels for a few contiguous rows, through the layers otherwise (many rows,
// a strided input, a bias, scales of another dtype, a dense layer); errors as the layers give.
QLinear random_layer(int64_t rows, Dtype sd, uint64_t seed) { return testing::random_qlinear(rows, 320, sd, seed); }

void expect_same_arrays(const std::vector<Array>& got, const std::vector<Array>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].ok()) << what << ": " << got[i].error().message;
    EXPECT_EQ(got[i].dtype(), want[i].dtype()) << what;
    EXPECT_EQ(got[i].shape(), want[i].shape()) << what;
    EXPECT_EQ(*astype(got[i], Dtype::float32).to_vector<float>(), *astype(want[i], Dtype::float32).to_vector<float>())
        << what << ", result " << i;
  }
}

TEST_P(QuantizedLevels, ProductGroupsGiveWhatTheirLayersGive) {
  VEK_AT_LEVEL(GetParam());
  auto layer = random_layer;
  const QLinear q = layer(70, Dtype::bfloat16, 1), k = layer(9, Dtype::bfloat16, 2), v = layer(33, Dtype::bfloat16, 3);
  const QLinear wide = layer(17, Dtype::float32, 4);
  QLinear biased = layer(12, Dtype::bfloat16, 5);
  biased.bias = astype(random::normal({12}, Dtype::float32, 0, 1, random::key(6)), Dtype::bfloat16);
  QLinear dense;
  dense.weight = random::normal({5, 320}, Dtype::float32, 0, 1, random::key(7));
  const std::vector<std::vector<const QLinear*>> groups{{&q, &k, &v}, {&k}, {&q, &biased}, {&q, &wide}, {&dense, &k}};
  const auto same = expect_same_arrays;
  for (size_t g = 0; g < groups.size(); ++g) {
    const ProductGroup group(groups[g]);
    EXPECT_EQ(group.empty(), g == 4);
    for (Dtype t : {Dtype::float32, Dtype::bfloat16, Dtype::float16}) {
      for (int64_t m : {1, 3, 8, 9}) {
        Array x = astype(random::normal({1, m, 320}, Dtype::float32, 0, 1, random::key(static_cast<uint64_t>(20 + m))), t);
        const std::string what = fmt::format("group {}, {} rows of {}", g, m, dtype_name(t));
        same(group.forward(x), qlinear_forward_all(groups[g], x), what);
      }
      Array strided = transpose(astype(random::normal({320, 2}, Dtype::float32, 0, 1, random::key(30)), t));
      same(group.forward(strided), qlinear_forward_all(groups[g], strided), fmt::format("group {}, strided", g));
    }
  }
  const ProductGroup qkv(groups[0]);
  for (const Array& y : qkv.forward(ones({1, 300}))) {
    ASSERT_FALSE(y.ok());
    EXPECT_EQ(y.error().message, qlinear_forward_all(groups[0], ones({1, 300}))[0].error().message);
  }
}

// A gated product is silu(gate) * up of the group's two results, to the bit: combined by the
// kernel threads for a few rows of a group of one width (runs of rows over several tasks),
// through the layers otherwise; a group of another size is an error.
TEST_P(QuantizedLevels, GatedProductsAreSiluOfGateTimesUp) {
  VEK_AT_LEVEL(GetParam());
  const QLinear gate16 = random_layer(200, Dtype::float16, 41), up16 = random_layer(200, Dtype::float16, 42);
  const QLinear gate = random_layer(200, Dtype::bfloat16, 43), up = random_layer(200, Dtype::bfloat16, 44);
  const QLinear narrow = random_layer(96, Dtype::bfloat16, 45);
  const std::vector<std::vector<const QLinear*>> groups{{&gate, &up}, {&gate16, &up16}, {&gate, &narrow}};
  for (size_t g = 0; g < groups.size(); ++g) {
    const ProductGroup group(groups[g]);
    for (Dtype t : {Dtype::float32, Dtype::bfloat16, Dtype::float16}) {
      std::vector<Array> inputs;
      for (int64_t m : {1, 3, 8, 9}) {
        inputs.push_back(astype(random::normal({1, m, 320}, Dtype::float32, 0, 1, random::key(static_cast<uint64_t>(50 + m))), t));
      }
      inputs.push_back(transpose(astype(random::normal({320, 2}, Dtype::float32, 0, 1, random::key(60)), t)));
      for (const Array& x : inputs) {
        const std::vector<Array> y = qlinear_forward_all(groups[g], x);
        if (g == 2) {
          EXPECT_FALSE(multiply(activations::silu(y[0]), y[1]).ok());
          EXPECT_FALSE(group.forward_gated(x).ok());
          continue;
        }
        expect_same_arrays({group.forward_gated(x)}, {multiply(activations::silu(y[0]), y[1])},
                           fmt::format("group {}, {} of {}", g, shape_text(x.shape()), dtype_name(t)));
      }
    }
  }
  const QLinear* three[] = {&gate, &up, &narrow};
  Array wrong = ProductGroup(three).forward_gated(ones({1, 320}));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "[product_group] a gated product takes two layers, not 3");
}

// Heads finished by a product group are what rms_norm and rope give on the results viewed as
// [B, heads, L, head_dim], to the bit: in the kernel threads for a few rows (heads that straddle
// tasks, a partial rotation, two tables of positions), through the operations otherwise (many
// rows, a weight of a wider dtype); inputs of another rank are an error.
TEST_P(QuantizedLevels, FinishedHeadsAreNormalisedAndRotated) {
  VEK_AT_LEVEL(GetParam());
  // Heads of 24 values: the 8-row tasks of these shapes cut some heads in two.
  const QLinear q = random_layer(144, Dtype::bfloat16, 81), k = random_layer(48, Dtype::bfloat16, 82);
  const QLinear v = random_layer(48, Dtype::bfloat16, 83), q32 = random_layer(72, Dtype::float32, 84);
  const Array qw = astype(random::normal({24}, Dtype::float32, 1, 0.2f, random::key(85)), Dtype::bfloat16);
  const Array wide = astype(qw, Dtype::float32);
  const HeadSteps full{24, true, &qw, 1e-6f, 24, false, 10000.0f, 1.0f, 7};
  const HeadSteps partial{24, true, nullptr, 1e-5f, 16, true, 500.0f, 1.0f, 7};
  const HeadSteps wider{24, true, &wide, 1e-6f, 24, false, 10000.0f, 1.0f, 3};
  const HeadSteps rotate_only{24, false, nullptr, 0, 24, false, 10000.0f, 1.0f, 2};
  struct Case {
    std::vector<const QLinear*> layers;
    std::vector<const HeadSteps*> steps;
  } cases[] = {
      {{&q, &k, &v}, {&full, &partial, nullptr}},
      {{&q, &k}, {&wider, &full}},
      {{&q32}, {&rotate_only}},
  };
  for (size_t c = 0; c < std::size(cases); ++c) {
    const ProductGroup group(cases[c].layers);
    for (Dtype t : {Dtype::float32, Dtype::bfloat16}) {
      for (auto [B, L] : {std::pair<int64_t, int64_t>{1, 1}, {1, 3}, {2, 4}, {1, 9}}) {
        Array x = astype(random::normal({B, L, 320}, Dtype::float32, 0, 1, random::key(static_cast<uint64_t>(90 + L))), t);
        std::vector<Array> want = qlinear_forward_all(cases[c].layers, x);
        for (size_t i = 0; i < want.size(); ++i) {
          const HeadSteps* s = cases[c].steps[i];
          if (s == nullptr) continue;
          Array h = transpose(reshape(want[i], {B, L, want[i].dim(2) / 24, 24}), {0, 2, 1, 3});
          if (s->normalise) h = rms_norm(h, s->norm_weight ? std::optional<Array>(*s->norm_weight) : std::nullopt, s->eps);
          if (s->rope_dims > 0) h = rope(h, s->rope_dims, s->traditional, s->base, s->scale, s->offset);
          want[i] = reshape(transpose(h, {0, 2, 1, 3}), want[i].shape());
        }
        expect_same_arrays(group.forward(x, cases[c].steps), want,
                           fmt::format("case {}, [{}, {}] of {}", c, B, L, dtype_name(t)));
      }
    }
  }
  const QLinear* one[] = {&q};
  const HeadSteps* steps[] = {&full};
  Array flat = ProductGroup(one).forward(ones({1, 320}), steps)[0];
  ASSERT_FALSE(flat.ok());
  EXPECT_EQ(flat.error().message, "[product_group] heads need an input [B, L, in], not (1, 320)");
}

// Heads with a room (a view of a cache's next positions) are written there as well, as
// [B, heads, L, head_dim], and nothing else of the cache is touched; a room of another dtype
// fails the result.
TEST_P(QuantizedLevels, FinishedHeadsAreWrittenIntoTheirRoom) {
  VEK_AT_LEVEL(GetParam());
  const QLinear q = random_layer(144, Dtype::bfloat16, 81), k = random_layer(48, Dtype::bfloat16, 82);
  const QLinear v = random_layer(48, Dtype::bfloat16, 83);
  const std::vector<const QLinear*> layers{&q, &k, &v};
  const ProductGroup group(layers);
  auto host = [](const Array& a) { return *astype(a, Dtype::float32).to_vector<float>(); };
  for (Dtype t : {Dtype::float32, Dtype::bfloat16}) {
    for (auto [B, L] : {std::pair<int64_t, int64_t>{1, 1}, {2, 3}, {1, 9}}) {
      SCOPED_TRACE(fmt::format("[{}, {}] of {}", B, L, dtype_name(t)));
      Array x = astype(random::normal({B, L, 320}, Dtype::float32, 0, 1, random::key(static_cast<uint64_t>(95 + L))), t);
      Array keys = full({B, 2, L + 4, 24}, Array(0.0f), t), values = full({B, 2, L + 4, 24}, Array(0.0f), t);
      Array key_room = slice_axis(keys, 2, 2, 2 + L), value_room = slice_axis(values, 2, 2, 2 + L);
      const HeadSteps qs{24, true, nullptr, 1e-6f, 24, false, 10000.0f, 1.0f, 2};
      HeadSteps ks = qs, vs{.head_dim = 24};
      ks.into = &key_room;
      vs.into = &value_room;
      const HeadSteps* steps[] = {&qs, &ks, &vs};
      const std::vector<Array> y = group.forward(x, steps);
      for (auto [cache, i] : {std::pair{keys, size_t{1}}, {values, size_t{2}}}) {
        ASSERT_TRUE(y[i].ok()) << y[i].error().message;
        EXPECT_EQ(host(slice_axis(cache, 2, 2, 2 + L)), host(transpose(reshape(y[i], {B, L, 2, 24}), {0, 2, 1, 3})));
        EXPECT_EQ(host(slice_axis(cache, 2, 0, 2)), std::vector<float>(static_cast<size_t>(B * 2 * 2 * 24), 0.0f));
        EXPECT_EQ(host(slice_axis(cache, 2, 2 + L, L + 4)), std::vector<float>(static_cast<size_t>(B * 2 * 2 * 24), 0.0f));
      }
      EXPECT_EQ(host(y[1]), host(group.forward(x, std::vector<const HeadSteps*>{&qs, &qs, nullptr})[1]));
      Array wrong = full({B, 2, L, 24}, Array(0.0f), Dtype::float16);
      vs.into = &wrong;
      const Array failed = group.forward(x, steps)[2];
      ASSERT_FALSE(failed.ok());
      EXPECT_NE(failed.error().message.find("cannot write"), std::string::npos) << failed.error().message;
    }
  }
}

// Attention taken within the product, each key-value group's as its heads are finished, is the
// decode attention over the finished queries and the cache with the new positions, to the bit,
// and the products are those of the plain group: with the heads of a group in one thread's
// share or not, for one position and for a chunk
// under its causal limit, and by the operations where the values have no room to go to.
TEST_P(QuantizedLevels, AttentionAfterTheHeadsIsDecodeAttention) {
  VEK_AT_LEVEL(GetParam());
  const QLinear q = random_layer(144, Dtype::bfloat16, 84), k = random_layer(48, Dtype::bfloat16, 85);
  const QLinear v = random_layer(48, Dtype::bfloat16, 86);
  const std::vector<const QLinear*> layers{&q, &k, &v};
  auto host = [](const Array& a) { return *astype(a, Dtype::float32).to_vector<float>(); };
  constexpr int64_t kCached = 5;
  const ProductGroup plain(layers);
  for (int64_t parts : {1, 2}) {
    const ProductGroup group(layers, parts);
    for (Dtype t : {Dtype::float32, Dtype::bfloat16}) {
      for (auto [B, L] : {std::pair<int64_t, int64_t>{1, 1}, {2, 3}}) {
        for (bool values_in_room : {true, false}) {
          SCOPED_TRACE(fmt::format("{} parts, [{}, {}] of {}, value room {}", parts, B, L, dtype_name(t), values_in_room));
          const Array x = astype(random::normal({B, L, 320}, Dtype::float32, 0, 1, random::key(static_cast<uint64_t>(40 + L))), t);
          const Array cached_k = astype(random::normal({B, 2, kCached + L + 2, 24}, Dtype::float32, 0, 1, random::key(47)), t);
          const Array cached_v = astype(random::normal({B, 2, kCached + L + 2, 24}, Dtype::float32, 0, 1, random::key(48)), t);
          const std::optional<int64_t> limit = L == 1 ? std::nullopt : std::optional<int64_t>(kCached);
          // Each run writes its new positions into a cache of its own.
          auto run = [&](bool within) {
            Array keys = astype(cached_k + Array(0.0f), t), values = astype(cached_v + Array(0.0f), t);
            Array key_room = slice_axis(keys, 2, kCached, kCached + L), value_room = slice_axis(values, 2, kCached, kCached + L);
            const HeadSteps qs{24, true, nullptr, 1e-6f, 24, false, 10000.0f, 1.0f, kCached};
            HeadSteps ks = qs, vs{.head_dim = 24};
            ks.into = &key_room;
            vs.into = &value_room;
            const HeadSteps* steps[] = {&qs, &ks, &vs};
            const Array seen_k = slice_axis(keys, 2, 0, kCached + L), seen_v = slice_axis(values, 2, 0, kCached + L);
            if (within) {
              if (!values_in_room) steps[2] = nullptr;
              AttentionAfterHeads attention{.keys = seen_k, .values = seen_v, .scale = 0.2f, .causal_offset = limit, .out = {}};
              std::vector<Array> y = group.forward(x, steps, attention);
              if (!values_in_room) write_slice(values, transpose(reshape(y[2], {B, L, 2, 24}), {0, 2, 1, 3}), {0, 0, kCached, 0});
              y.push_back(values_in_room ? attention.out
                                     : decode_attention(transpose(reshape(y[0], {B, L, 6, 24}), {0, 2, 1, 3}), seen_k, seen_v, 0.2f, limit));
              return y;
            }
            std::vector<Array> y = plain.forward(x, steps);
            y.push_back(decode_attention(transpose(reshape(y[0], {B, L, 6, 24}), {0, 2, 1, 3}), seen_k, seen_v, 0.2f, limit));
            return y;
          };
          const std::vector<Array> got = run(true), want = run(false);
          ASSERT_TRUE(got[3].ok()) << got[3].error().message;
          EXPECT_EQ(got[3].dtype(), want[3].dtype());
          EXPECT_EQ(got[3].shape(), (Shape{B, 6, L, 24}));
          for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(host(got[i]), host(want[i])) << "result " << i;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, QuantizedLevels, ::testing::ValuesIn(cpu::kAllIsas),
                         [](const auto& info) { return level_name(info.param); });

TEST(Quantized, DtypesTransposeAndErrors) {
  // bfloat16 scales with a bfloat16 input stay bfloat16.
  Array y = quantized_matmul(T("q4_bf16/in3"), T("q4_bf16/in0"), T("q4_bf16/in1"), T("q4_bf16/in2"), true, 64, 4);
  EXPECT_EQ(y.dtype(), Dtype::bfloat16);
  Array mag = matmul(abs(T("q4_bf16/in3")), transpose(abs(dequantize(T("q4_bf16/in0"), T("q4_bf16/in1"), T("q4_bf16/in2"), 64, 4))));
  expect_close(y, T("q4_bf16/out"), mag, 1.0 / 127 + 1e-2, 0.03, "q4_bf16");
  // A float32 input with bfloat16 scales gives float32.
  Array y32 = quantized_matmul(astype(T("q4_bf16/in3"), Dtype::float32), T("q4_bf16/in0"), T("q4_bf16/in1"),
                               T("q4_bf16/in2"), true, 64, 4);
  EXPECT_EQ(y32.dtype(), Dtype::float32);
  Array yn = quantized_matmul(T("q4_not_transposed/in3"), T("q4_not_transposed/in0"), T("q4_not_transposed/in1"),
                              T("q4_not_transposed/in2"), false, 32, 4);
  EXPECT_EQ(testing::compare(yn, T("q4_not_transposed/out"), 1e-4, 1e-4), "");

  const Array &wq = T("q4g64/in0"), &sc = T("q4g64/in1"), &bi = T("q4g64/in2");
  struct E {
    Array got;
    const char* want;
  } cases[] = {
      {quantized_matmul(T("q4g64/in3"), wq, sc, bi, true, 64, 7),
       "[quantized_matmul] group size 64 with 7 bits is not supported (bits 2, 3, 4, 5, 6, 8; group sizes 32, 64, 128)"},
      {quantized_matmul(T("q4g64/in3"), wq, sc, bi, true, 32, 4),
       "[quantized_matmul] weight (40, 32) and scales (40, 4) do not fit 40 rows of 256 elements in groups of 32 at 4 bits"},
      {quantized_matmul(ones({2, 100}), wq, sc, bi, true, 64, 4),
       "[quantized_matmul] the input's last axis 100 is not a multiple of the group size 64"},
      {quantized_matmul(T("q4g64/in3"), astype(wq, Dtype::int32), sc, bi, true, 64, 4),
       "[quantized_matmul] the packed weight must be uint32, got int32"},
  };
  for (const E& e : cases) {
    ASSERT_FALSE(e.got.ok()) << e.want;
    EXPECT_EQ(e.got.error().message, e.want);
  }
}

TEST(Quantized, ExpertSlicesAndThreadCountIndependence) {
  // A stack of experts: slicing one out of [E, N, K * bits / 32] is a view, and its product
  // equals the product with that expert's own arrays.
  Array w = random::normal({3, 64, 256}, Dtype::float32, 0, 1, random::key(11));
  Quantized q = quantize(w, 64, 4);
  Array x = random::normal({1, 256}, Dtype::float32, 0, 1, random::key(12));
  auto expert = [&](const Array& a, int e) { return squeeze(slice_axis(a, 0, e, e + 1), 0); };
  Array we = expert(q.weight, 1);
  EXPECT_EQ(we.buffer(), q.weight.buffer());
  Quantized own = quantize(expert(w, 1), 64, 4);
  Array a = quantized_matmul(x, we, expert(q.scales, 1), expert(q.biases, 1), true, 64, 4);
  Array b = quantized_matmul(x, own.weight, own.scales, own.biases, true, 64, 4);
  EXPECT_EQ(*a.to_vector<float>(), *b.to_vector<float>());

  // Results are the same with 1 and 5 threads, on every path at every level.
  Array wl = random::normal({1000, 512}, Dtype::float32, 0, 1, random::key(13));
  Quantized ql = quantize(wl, 32, 4);
  Array x1 = random::normal({1, 512}, Dtype::float32, 0, 1, random::key(14));
  Array x30 = random::normal({30, 512}, Dtype::float32, 0, 1, random::key(15));
  int before = cpu::num_threads();
  std::vector<std::vector<float>> runs[2];
  for (int t : {0, 1}) {
    cpu::set_num_threads(t == 0 ? 1 : 5);
    for (cpu::Isa isa : cpu::kAllIsas) {
      cpu::testing::ScopedIsa level(isa);
      if (!level.ok()) continue;
      runs[t].push_back(*quantized_matmul(x1, ql.weight, ql.scales, ql.biases, true, 32, 4).to_vector<float>());
      runs[t].push_back(*quantized_matmul(x30, ql.weight, ql.scales, ql.biases, true, 32, 4).to_vector<float>());
      runs[t].push_back(*quantized_matmul(x30, ql.weight, ql.scales, ql.biases, true, 32, 4, QuantizedInput::int8).to_vector<float>());
    }
  }
  cpu::set_num_threads(before);
  for (size_t i = 0; i < runs[0].size(); ++i) EXPECT_EQ(runs[0][i], runs[1][i]) << "run " << i;
}

}  // namespace
}  // namespace vek::array
