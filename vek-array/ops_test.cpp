// The operations against numpy reference cases, plus the behaviours numpy cannot show: error
// passing, views, bounds checks, host reads, random draws and thread-count independence.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/ops.hpp"
#include "vek-array/testing/cases.hpp"

namespace vek::array {
namespace {

using In = std::vector<Array>;

// One row of the reference table. The name is also the key into the case file: inputs are read
// from "name/in0", "name/in1" and so on, and the expected result from "name/out". A name that does
// not match the file therefore fails for want of inputs rather than being skipped.
struct OpCase {
  const char* name;
  std::function<std::vector<Array>(const In&)> run;
  // Negative means not set, so 0 is a real request for an exact match, as the half-type
  // conversions use it. A case that sets neither value gets the dtype's relative tolerance for
  // both, since an unset atol copies the rtol already chosen.
  double rtol = -1;  // -1: by the output dtype
  double atol = -1;
};

// Cases return a vector so that check_all can number several outputs the same way; this wraps the
// usual single result.
std::vector<Array> one(Array a) { return {std::move(a)}; }

// The table is a function-local static, built on the first call and handed out by reference
// afterwards. The indices in each lambda follow the numbering of the inputs in the case file, so
// i[2] is the tensor stored as "in2".
const std::vector<OpCase>& op_cases() {
  static const std::vector<OpCase> cases = {
      // element-wise, promotion, broadcasting, strided operands
      {"add_bcast_f32", [](const In& i) { return one(i[0] + i[1]); }},
      {"add_i32_u8", [](const In& i) { return one(add(i[0], i[1])); }},
      {"add_u8_i8", [](const In& i) { return one(add(i[0], i[1])); }},
      {"mul_bf16_f32scalar", [](const In& i) { return one(i[0] * i[1]); }},
      {"mul_bf16", [](const In& i) { return one(i[0] * i[1]); }},
      {"add_f16_bf16", [](const In& i) { return one(i[0] + i[1]); }},
      {"sub_transposed", [](const In& i) { return one(transpose(i[0]) - i[1]); }},
      {"div_int", [](const In& i) { return one(i[0] / i[1]); }},
      {"maximum_nan", [](const In& i) { return one(maximum(i[0], i[1])); }},
      {"minimum_nan", [](const In& i) { return one(minimum(i[0], i[1])); }},
      {"power_f32", [](const In& i) { return one(power(i[0], i[1])); }, 1e-4, 1e-5},
      {"power_i32", [](const In& i) { return one(power(i[0], i[1])); }},
      {"less_bcast", [](const In& i) { return one(less(i[0], i[1])); }},
      {"equal_i32", [](const In& i) { return one(equal(i[0], transpose(i[0]))); }},
      {"where_bcast", [](const In& i) { return one(where(i[0], i[1], i[2])); }},
      {"exp", [](const In& i) { return one(exp(i[0])); }},
      {"log", [](const In& i) { return one(log(i[0])); }},
      {"sin", [](const In& i) { return one(sin(i[0])); }},
      {"cos", [](const In& i) { return one(cos(i[0])); }},
      {"tanh", [](const In& i) { return one(tanh(i[0])); }},
      {"sigmoid", [](const In& i) { return one(sigmoid(i[0])); }},
      {"erf", [](const In& i) { return one(erf(i[0])); }},
      {"sqrt", [](const In& i) { return one(sqrt(i[0])); }},
      {"rsqrt", [](const In& i) { return one(rsqrt(i[0])); }},
      {"square", [](const In& i) { return one(square(i[0])); }},
      {"negative", [](const In& i) { return one(-i[0]); }},
      {"abs_i8", [](const In& i) { return one(abs(i[0])); }},
      {"exp_bf16", [](const In& i) { return one(exp(i[0])); }},
      {"sigmoid_f16", [](const In& i) { return one(sigmoid(i[0])); }},
      {"sqrt_i32", [](const In& i) { return one(sqrt(i[0])); }},
      {"abs_c64", [](const In& i) { return one(abs(i[0])); }},
      {"mul_c64", [](const In& i) { return one(i[0] * i[1]); }},
      // conversions
      {"astype_f32_i8", [](const In& i) { return one(astype(i[0], Dtype::int8)); }},
      {"astype_f32_bf16", [](const In& i) { return one(astype(i[0], Dtype::bfloat16)); }, 0, 0},
      {"astype_f32_f16", [](const In& i) { return one(astype(i[0], Dtype::float16)); }, 0, 0},
      {"astype_f16_f32", [](const In& i) { return one(astype(i[0], Dtype::float32)); }, 0, 0},
      {"astype_i32_bool", [](const In& i) { return one(astype(i[0], Dtype::bool_)); }},
      {"astype_bool_f32", [](const In& i) { return one(astype(i[0], Dtype::float32)); }},
      {"astype_c64_f32", [](const In& i) { return one(astype(i[0], Dtype::float32)); }},
      // reductions
      {"sum_axis1_keep", [](const In& i) { return one(sum(i[0], {1}, true)); }},
      {"sum_all_i32", [](const In& i) { return one(sum(i[0])); }},
      {"sum_bool", [](const In& i) { return one(sum(i[0], {0})); }},
      {"mean_transposed", [](const In& i) { return one(mean(transpose(i[0], {2, 0, 1}), {0, 2})); }},
      {"mean_i32", [](const In& i) { return one(mean(i[0], {1})); }},
      {"max_bf16", [](const In& i) { return one(max(i[0], {-1})); }},
      {"min_axis0", [](const In& i) { return one(min(i[0], {0})); }},
      {"argmax_ties", [](const In& i) { return one(argmax(i[0], 1)); }},
      {"softmax_last", [](const In& i) { return one(softmax(i[0])); }},
      {"softmax_axis0_bf16", [](const In& i) { return one(softmax(i[0], {0})); }},
      {"softmax_strided", [](const In& i) { return one(softmax(transpose(i[0]))); }},
      // views and copies
      {"reshape_of_transpose", [](const In& i) { return one(reshape(transpose(i[0], {2, 0, 1}), {4, 6})); }},
      {"slice_steps", [](const In& i) { return one(slice(i[0], {1, -1, 1}, {2, -4, 4}, {1, -2, 2})); }},
      {"slice_negative", [](const In& i) { return one(slice(i[0], {-1, -3, -1}, {99, -1, 99})); }},
      {"concat_mixed", [](const In& i) { return one(concatenate({i[0], i[1]}, 1)); }},
      {"stack_axis1", [](const In& i) { return one(stack({i[0], i[1]}, 1)); }},
      {"tile", [](const In& i) { return one(tile(i[0], {2, 1, 3})); }},
      {"repeat_axis1", [](const In& i) { return one(repeat(i[0], 3, 1)); }},
      {"take_axis0", [](const In& i) { return one(take(i[0], i[1], 0)); }},
      {"take_axis1_2d", [](const In& i) { return one(take(i[0], i[1], 1)); }},
      {"take_flat", [](const In& i) { return one(take(i[0], i[1])); }},
      {"take_bf16", [](const In& i) { return one(take(i[0], i[1], 0)); }, 0, 0},
      {"broadcast_contiguous", [](const In& i) { return one(contiguous(broadcast_to(i[0], {2, 3, 4}))); }},
      // linear algebra
      {"matmul_batch", [](const In& i) { return one(matmul(i[0], i[1])); }},
      {"matmul_bcast", [](const In& i) { return one(matmul(i[0], i[1])); }},
      {"matmul_transposed", [](const In& i) { return one(matmul(transpose(i[0]), transpose(i[1]))); }},
      {"matmul_vec", [](const In& i) { return one(matmul(i[0], i[1])); }},
      {"matmul_mat_vec", [](const In& i) { return one(matmul(i[0], i[1])); }},
      {"matmul_bf16", [](const In& i) { return one(matmul(i[0], i[1])); }},
      {"addmm_bias", [](const In& i) { return one(addmm(i[0], i[1], transpose(i[2]), 2.0f, 0.5f)); }},
      // fused layers
      {"rms_norm", [](const In& i) { return one(rms_norm(i[0], i[1], 1e-5f)); }},
      {"rms_norm_bf16_f32w", [](const In& i) { return one(rms_norm(i[0], i[1], 1e-6f)); }},
      {"layer_norm", [](const In& i) { return one(layer_norm(i[0], i[1], i[2], 1e-5f)); }},
      {"layer_norm_plain", [](const In& i) { return one(layer_norm(i[0], std::nullopt, std::nullopt, 1e-5f)); }},
      {"rope_halves", [](const In& i) { return one(rope(transpose(i[0], {0, 2, 1, 3}), 8, false, 10000.0f, 1.0f, 3)); }},
      {"rope_traditional_partial",
       [](const In& i) { return one(rope(transpose(i[0], {0, 2, 1, 3}), 6, true, 500.0f, 0.5f, 0)); }},
      {"sdpa_gqa", [](const In& i) { return one(scaled_dot_product_attention(i[0], i[1], i[2], 0.35f)); }},
      {"sdpa_mask", [](const In& i) { return one(scaled_dot_product_attention(i[0], i[1], i[2], 0.35f, i[3])); }},
      {"sdpa_causal_blocks",
       [](const In& i) { return one(scaled_dot_product_attention(i[0], i[1], i[2], 0.5f, std::nullopt, true)); }},
      // convolutions
      {"conv1d_stride_pad_dil", [](const In& i) { return one(conv1d(i[0], i[1], 2, 1, 2, 1)); }},
      {"conv1d_groups", [](const In& i) { return one(conv1d(i[0], i[1], 1, 1, 1, 2)); }},
      {"conv1d_depthwise", [](const In& i) { return one(conv1d(i[0], i[1], 1, 2, 1, 4)); }},
      {"conv2d", [](const In& i) { return one(conv2d(i[0], i[1], {2, 1}, {1, 2}, {1, 2}, 1)); }},
      {"conv2d_groups", [](const In& i) { return one(conv2d(i[0], i[1], {1, 1}, {1, 1}, {1, 1}, 2)); }},
      {"conv_transpose1d", [](const In& i) { return one(conv_transpose1d(i[0], i[1], 3, 1, 2, 1, 1)); }},
      {"conv_transpose1d_groups", [](const In& i) { return one(conv_transpose1d(i[0], i[1], 2, 0, 1, 0, 2)); }},
      {"conv1d_bf16", [](const In& i) { return one(conv1d(i[0], i[1], 1, 1, 1, 1)); }},
      // FFT
      {"rfft_even", [](const In& i) { return one(rfft(i[0])); }, 1e-4, 1e-4},
      {"rfft_odd", [](const In& i) { return one(rfft(i[0])); }, 1e-4, 1e-4},
      {"rfft_pad", [](const In& i) { return one(rfft(i[0], 12)); }, 1e-4, 1e-4},
      {"rfft_cut_axis0", [](const In& i) { return one(rfft(i[0], 2, 0)); }, 1e-4, 1e-4},
  };
  return cases;
}

class NumpyCases : public ::testing::Test {
 protected:
  const std::map<std::string, Array>& tensors_ = testing::numpy_cases();
};

// Chosen by the dtype of the expected output, not of the inputs. bfloat16 stores 7 fraction bits,
// a relative step of about 0.0078, so 1e-2 allows little more than one step; float16 stores 10, a
// step of about 0.00098, so 2e-3 allows about two. Integers, bool and complex64 share the float32
// value.
double default_rtol(Dtype t) {
  switch (t) {
    case Dtype::bfloat16: return 1e-2;
    case Dtype::float16: return 2e-3;
    default: return 2e-5;
  }
}

// Runs every case and checks each output; reports all failing cases at once.
void check_all(const std::map<std::string, Array>& tensors) {
  // The ASSERT macros return from the function they stand in, which is why this helper returns
  // void. Checking for an empty map first gives the real cause instead of a complaint about the
  // first case's inputs.
  ASSERT_FALSE(tensors.empty()) << "the numpy case maker did not run";
  // Tests the comparison itself: 1 against 1.01 is off by 0.01, several times what a tolerance of
  // 1e-3 permits. compare returns an empty string for agreement and a description otherwise, so a
  // compare that accepted everything would be caught here before it let the whole table pass.
  ASSERT_NE(testing::compare(ones({3}), full({3}, 1.01f), 1e-3, 1e-3), "") << "the comparison must catch a difference";
  for (const OpCase& c : op_cases()) {
    In in;
    // Inputs are numbered from 0 without gaps, and the first missing number ends the list. A gap
    // would shorten the list, and the lambda would then index past its end.
    for (int k = 0;; ++k) {
      auto it = tensors.find(fmt::format("{}/in{}", c.name, k));
      if (it == tensors.end()) break;
      in.push_back(it->second);
    }
    // A case without inputs ends the whole run, because its lambda would read i[0] of an empty
    // vector. Wrong values, in contrast, are reported by the EXPECT below and the loop goes on to
    // the next case.
    ASSERT_FALSE(in.empty()) << c.name << ": no inputs in the case file";
    std::vector<Array> got = c.run(in);
    for (size_t k = 0; k < got.size(); ++k) {
      // The first output carries no number: k = 0 looks up "exp/out", while k = 1 would look up
      // "exp/out1".
      auto it = tensors.find(fmt::format("{}/out{}", c.name, k ? std::to_string(k) : ""));
      ASSERT_NE(it, tensors.end()) << c.name;
      // The case's own tolerance wins when it is 0 or more. For example power_f32 compares with
      // 1e-4 and 1e-5, whereas a case with a float32 result and no setting gets 2e-5 for both.
      double rtol = c.rtol >= 0 ? c.rtol : default_rtol(it->second.dtype());
      double atol = c.atol >= 0 ? c.atol : rtol;
      EXPECT_EQ(testing::compare(got[k], it->second, rtol, atol), "") << c.name;
    }
  }
}

TEST_F(NumpyCases, AgreeAcrossDtypesBroadcastingAndStrides) { check_all(tensors_); }

// Runs the same operations on the same inputs with one thread and with seven and compares the raw
// bytes. Floating-point addition is not associative, so this holds only if an operation's partial
// sums are cut and combined in the same way whatever the number of threads. An operation that made
// one partial sum per thread would be likely to fail here.
TEST_F(NumpyCases, ResultsDoNotDependOnTheThreadCount) {
  // Kept so that it can be put back before the first assertion; a failed ASSERT returns at once
  // and would otherwise leave seven threads set for the tests that follow.
  int before = cpu::num_threads();
  Array x = random::normal({300, 257}, Dtype::float32, 0, 1, random::key(3));
  Array w = random::normal({257, 190}, Dtype::float32, 0, 1, random::key(4));
  Array q = random::normal({1, 4, 100, 32}, Dtype::float32, 0, 1, random::key(5));
  Array c = random::normal({2, 400, 64}, Dtype::float32, 0, 1, random::key(6));
  Array cw = random::normal({32, 5, 64}, Dtype::float32, 0, 1, random::key(7));
  Array wide = random::normal({900, 257}, Dtype::float32, 0, 1, random::key(8));
  Array dw = random::normal({64, 9, 1}, Dtype::float32, 0, 1, random::key(9));
  auto run = [&]() {
    // The second product has a single row, [1, 257] by [257, 900], and so takes the one-row road
    // rather than the general one. The second conv1d has 64 groups over 64 channels, one filter to
    // a channel. A failure reports its index in this list, counted from 0.
    return std::vector<Array>{matmul(x, w), matmul(slice_axis(x, 0, 0, 1), transpose(wide)), sum(x, {0}), softmax(x), exp(x),
                              scaled_dot_product_attention(q, q, q, 0.2f, std::nullopt, true),
                              conv1d(c, cw, 1, 2), conv1d(c, dw, 1, 4, 1, 64), conv_transpose1d(c, cw, 2, 1), rfft(x)};
  };
  cpu::set_num_threads(1);
  auto a = run();
  // Seven does not divide 300, 257, 400 or 100, so an even split of those axes leaves a remainder:
  // 300 rows make six shares of 43 and one of 42.
  cpu::set_num_threads(7);
  auto b = run();
  cpu::set_num_threads(before);
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(a[i].ok() && b[i].ok()) << i;
    // The memcmp below takes its length from the first result only, so the sizes must agree before
    // it reads the second.
    ASSERT_EQ(a[i].nbytes(), b[i].nbytes());
    // Raw bytes follow the memory layout, not the logical order, so both results are laid out
    // row-major before they are compared.
    Array ac = contiguous(a[i]), bc = contiguous(b[i]);
    // Stricter than comparing floats: 0.0 and -0.0 count as different here, and two NaNs are equal
    // only if their bits are.
    EXPECT_EQ(std::memcmp(ac.raw(), bc.raw(), ac.nbytes()), 0) << "result " << i;
  }
}

// A one-row product takes its own road (a matrix-vector kernel, cut into column blocks); it
// must give the row of the full product for every layout of either operand.
TEST(Matmul, OneRowGivesTheRowOfTheFullProduct) {
  // Here K is 300 and N is 700. The left operands have three rows, and each case is computed once
  // with all three and once with the middle row alone.
  Array x = random::normal({3, 300}, Dtype::float32, 0, 1, random::key(21));
  Array stored = random::normal({300, 700}, Dtype::float32, 0, 1, random::key(22));  // [K, N]
  Array rows = random::normal({700, 300}, Dtype::float32, 0, 1, random::key(23));    // [N, K]
  Array bias = random::normal({700}, Dtype::float32, 0, 1, random::key(24));
  Array col = random::normal({300, 1}, Dtype::float32, 0, 1, random::key(25));
  Array wide_x = random::normal({3, 600}, Dtype::float32, 0, 1, random::key(26));
  // The product is a function of its left operand, so the same expression serves for the full
  // matrix and for the single row. The lambdas hold the right operands by reference, which works
  // because those arrays are declared before the table and outlive it.
  struct Case {
    const char* name;
    std::function<Array(const Array& lhs)> product;
    Array lhs;
  };
  const std::vector<Case> cases = {
      {"b as stored", [&](const Array& a) { return matmul(a, stored); }, x},
      {"b a transpose", [&](const Array& a) { return matmul(a, transpose(rows)); }, x},
      {"strided row", [&](const Array& a) { return matmul(a, stored); }, slice_axis(wide_x, 1, 0, 600, 2)},
      {"row of a transpose", [&](const Array& a) { return matmul(a, stored); },
       transpose(random::normal({300, 3}, Dtype::float32, 0, 1, random::key(27)))},
      {"one column", [&](const Array& a) { return matmul(a, col); }, x},
      {"addmm, scaled", [&](const Array& a) { return addmm(bias, a, transpose(rows), 0.5f, 2.0f); }, x},
      {"K of one", [&](const Array& a) { return matmul(slice_axis(a, 1, 0, 1), slice_axis(stored, 0, 0, 1)); }, x},
  };
  for (const Case& c : cases) {
    Array full = c.product(c.lhs);
    // Row 1 is taken because its elements do not begin at the start of the buffer. In the strided
    // case it begins at element 600 and steps by 2; in the row of a transpose it begins at element
    // 1 and steps by 3. A kernel that ignored the offset or the stride would give other numbers.
    Array one = c.product(slice_axis(c.lhs, 0, 1, 2));
    ASSERT_TRUE(full.ok() && one.ok()) << c.name;
    ASSERT_EQ(one.dim(0), 1) << c.name;
    auto want = slice_axis(full, 0, 1, 2).to_vector<float>().value();
    auto got = one.to_vector<float>().value();
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // The two roads may add the same products in a different order, so they need not agree to
      // the bit. The allowance grows with the value: 1e-4 near zero, and 2.1e-3 for an expected
      // 20.
      ASSERT_NEAR(got[i], want[i], 1e-4f * (1.0f + std::abs(want[i]))) << c.name << " at " << i;
    }
  }
}

// Decoding rotates one position at a time, with the angles of a table kept between calls: each
// step must match its row of one call over every position, whatever was asked before it.
TEST(Rope, StepsMatchTheRowsOfOneCallInAnyOrder) {
  // The axes are batch, 4 heads, 9 positions and 16 features. The reference call rotates all nine
  // positions from offset 0.
  Array x = random::normal({1, 4, 9, 16}, Dtype::float32, 0, 1, random::key(31));
  Array full = rope(x, 16, false, 10000.0f, 1.0f, 0);
  const auto want = full.to_vector<float>().value();
  // The order goes forward, back to a position already asked for, to the start and then to the
  // last one, and the base changes on every call. A kept table that was looked up by position
  // alone, or that assumed positions only grow, would fail.
  for (int64_t p : {5, 6, 5, 0, 8}) {
    for (float base : {10000.0f, 500.0f}) {
      // The slice holds a single position, so its place in the sequence reaches rope only through
      // the last argument, the offset p.
      Array step = rope(slice_axis(x, 2, p, p + 1), 16, false, base, 1.0f, p);
      const auto got = step.to_vector<float>().value();
      for (int64_t h = 0; h < 4; ++h) {
        for (int64_t i = 0; i < 16; ++i) {
          // Row-major index into [1, 4, 9, 16]: head 2, position 5, feature 3 is (2 * 9 + 5) * 16
          // + 3 = 371. The step has one position only, so the same feature there is 2 * 16 + 3 =
          // 35.
          const float w = want[static_cast<size_t>((h * 9 + p) * 16 + i)];
          const float g = got[static_cast<size_t>(h * 16 + i)];
          // With the same base the values must be equal to the bit. With base 500 only feature 1
          // is checked: its pair turns by 500^(-1/8), about 0.46 per position, against about 0.32
          // for base 10000. Position 0 is left out because its angle is 0 whatever the base.
          if (base == 10000.0f) {
            ASSERT_EQ(g, w) << "position " << p << " head " << h << " at " << i;
          } else if (i == 1 && p > 0) {  // the first pair turns at the same rate for every base
            ASSERT_NE(g, w) << "position " << p << ": another base kept the old angles";
          }
        }
      }
    }
  }
}

TEST(Promotion, FollowsMlxTable) {
  // Each pair is checked in both orders, as promotion must be symmetric. uint8 with int8 needs
  // int16 to hold both -128 and 255. float16 has the finer precision and bfloat16 the wider range,
  // so neither can hold the other and the result is float32. An integer with bfloat16 stays
  // bfloat16, however wide the integer.
  struct P {
    Dtype a, b, want;
  } cases[] = {
      {Dtype::bfloat16, Dtype::float32, Dtype::float32}, {Dtype::float16, Dtype::bfloat16, Dtype::float32},
      {Dtype::int32, Dtype::bfloat16, Dtype::bfloat16},  {Dtype::uint8, Dtype::int8, Dtype::int16},
      {Dtype::uint32, Dtype::int32, Dtype::int64},       {Dtype::uint64, Dtype::int8, Dtype::float32},
      {Dtype::bool_, Dtype::uint16, Dtype::uint16},      {Dtype::int64, Dtype::complex64, Dtype::complex64},
      {Dtype::uint16, Dtype::uint64, Dtype::uint64},     {Dtype::int16, Dtype::uint8, Dtype::int16},
  };
  for (const P& p : cases) {
    EXPECT_EQ(promote_types(p.a, p.b), p.want) << dtype_name(p.a) << " " << dtype_name(p.b);
    EXPECT_EQ(promote_types(p.b, p.a), p.want);
  }
  // A float32 scalar array promotes a bfloat16 array (no weak scalars).
  Array x = astype(ones({2}), Dtype::bfloat16);
  EXPECT_EQ((x * Array(2.0f)).dtype(), Dtype::float32);
}

TEST(Views, ShareTheBufferWithoutCopying) {
  // r has shape (2, 3, 4) and strides (12, 4, 1), so t has shape (4, 2, 3) and strides (1, 12, 4).
  // The reshapes further down depend on these numbers.
  Array a = arange(0, 24, 1, Dtype::float32);
  Array r = reshape(a, {2, 3, 4});
  Array t = transpose(r, {2, 0, 1});
  Array s = slice_axis(t, 0, 1, 3);
  Array b = broadcast_to(reshape(a, {1, 24}), {5, 24});
  Array e = squeeze(expand_dims(r, 0));
  for (const Array* v : {&r, &t, &s, &b, &e}) {
    ASSERT_TRUE(v->ok());
    EXPECT_EQ(v->buffer(), a.buffer());
  }
  // A stride of 0 makes the five rows read the same 24 elements, which is how a broadcast needs no
  // memory of its own.
  EXPECT_EQ(b.strides()[0], 0);
  // Reshaping a transposed view that only splits an axis stays a view; merging copies.
  Array split_view = reshape(t, {2, 2, 2, 3});
  // The axis of 4 with stride 1 splits into 2 by 2 with strides 2 and 1, so the old buffer still
  // serves.
  EXPECT_EQ(split_view.buffer(), a.buffer());
  // Joining the axes of 4 and 2 would need the outer stride to be 2 * 12 = 24, but it is 1. No
  // single stride describes the joined axis, hence the new buffer.
  Array merged = reshape(t, {8, 3});
  EXPECT_NE(merged.buffer(), a.buffer());
  // Sharing a buffer does not prove the strides right, so one value is read as well: logical
  // element 1 of t is t[0][0][1], the value 4, both through the split view and through a row-major
  // copy.
  EXPECT_EQ((*reshape(t, {2, 2, 2, 3}).to_vector<float>())[1], (*contiguous(t).to_vector<float>())[1]);
}

TEST(Views, AsStridedFramesOverlapAndStayInside) {
  // The element values equal their positions, so the lists expected below are also the positions
  // read.
  Array a = arange(0, 10, 1, Dtype::float32);
  // Overlapping windows of 4 every 3 elements: the framing of a signal.
  Array f = as_strided(a, {3, 4}, {3, 1});
  // Window w starts at element 3 * w. The last one covers 6 to 9, which just fits the ten
  // elements.
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.buffer(), a.buffer());
  EXPECT_EQ(*f.to_vector<float>(), (std::vector<float>{0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9}));
  // A non-contiguous input is laid out row-major first.
  Array t = transpose(reshape(a, {2, 5}));
  // t reads 0, 5, 1, 6, 2 and so on in row-major order. The offset and strides count in that order
  // and not in the original buffer, so offset 1 with stride 1 gives 5 and 1.
  EXPECT_EQ(*as_strided(t, {2}, {1}, 1).to_vector<float>(), (std::vector<float>{5, 1}));
  // A negative stride walks backwards from the offset: the lowest element reached is 9 - 2 * 2 =
  // 5, still inside.
  EXPECT_EQ(*as_strided(a, {3}, {-2}, 9).to_vector<float>(), (std::vector<float>{9, 7, 5}));
  // With no elements the bounds check does not run, so even offset 50 into ten elements is
  // accepted.
  EXPECT_TRUE(as_strided(a, {0, 4}, {100, 1}, 50).ok());  // empty: reaches nothing
  // The first view reaches 3 * 3 + 3 = 12, past the last element 9; the second goes down to 3 - 4
  // = -1; the third reaches the largest int64. Only the start of each message is compared, as the
  // rest gives the offset and the element count.
  for (auto [view, want] : {std::pair{as_strided(a, {4, 4}, {3, 1}), "the view (4, 4) with strides (3, 1) from offset 0"},
                            {as_strided(a, {3}, {-2}, 3), "the view (3,) with strides (-2,) from offset 3"},
                            {as_strided(a, {2}, {INT64_MAX}), "the view (2,) with strides (9223372036854775807,)"}}) {
    ASSERT_FALSE(view.ok()) << want;
    EXPECT_TRUE(view.error().message.starts_with(std::string("[as_strided] ") + want)) << view.error().message;
  }
  // Two dimensions with one stride are refused before the strides are read, since the loop over
  // the dimensions indexes both lists together.
  EXPECT_FALSE(as_strided(a, {2, 2}, {1}).ok());
}

TEST(Errors, PassThroughChainsAndSurfaceAtReads) {
  // Operations do not throw: a failure is stored in the returned Array, and later operations hand
  // it on unchanged until a read or eval reports it.
  Array a = ones({2, 3});
  Array bad = add(a, ones({4}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "[add] shapes (2, 3) and (4,) cannot be broadcast");
  // Three more operations run on the failed array, and the message must still be the one from add.
  // An operation that looked at its operands before passing the error on would put its own
  // complaint in its place.
  Array chained = exp(matmul(bad, a) * Array(2.0f));
  ASSERT_FALSE(chained.ok());
  EXPECT_EQ(chained.error().message, bad.error().message);
  EXPECT_FALSE(chained.to_vector<float>().has_value());
  std::vector<Array> all{a, chained};
  EXPECT_EQ(eval(all).error().message, bad.error().message);
  // An array never set, or whose value moved on, reads as not set wherever it is used.
  Array moved = ones({2});
  Array taken = std::move(moved);
  // The braces copy both arrays into a list, so the not-set state must also survive a copy.
  for (const Array& unset : {Array(), moved}) {
    EXPECT_FALSE(unset.ok());
    EXPECT_EQ(unset.error().message, "[array] array not set");
    EXPECT_EQ(unset.status().error().message, "[array] array not set");
    EXPECT_EQ(unset.to_vector<float>().error().message, "[array] array not set");
    EXPECT_EQ(add(unset, a).error().message, "[array] array not set");
  }
  EXPECT_TRUE(taken.ok());

  // Because failures are values, the whole table can be built first and checked afterwards. The
  // texts are compared in full, so a change of wording in the library has to be made here too.
  struct E {
    Array got;
    const char* want;
  } cases[] = {
      {reshape(a, {4, 2}), "[reshape] cannot reshape an array of shape (2, 3) into shape (4, 2)"},
      {transpose(a, {0, 0}), "[transpose] axis 0 is given twice"},
      {sum(a, {2}), "[sum] axis 2 is out of range for an array of 2 dimensions"},
      {matmul(a, a), "[matmul] the last axis of (2, 3) does not match the second-to-last of (2, 3)"},
      {matmul(astype(a, Dtype::int32), astype(reshape(a, {3, 2}), Dtype::int32)), "[matmul] only floating-point arrays are supported"},
      {exp(astype(a, Dtype::complex64)), "[exp] complex64 arrays are not supported"},
      {conv1d(ones({1, 5, 4}), ones({2, 3, 3})), "[conv1d] 4 input channels, weight (2, 3, 3) and 1 groups do not fit together"},
      {scaled_dot_product_attention(ones({1, 3, 2, 4}), ones({1, 2, 2, 4}), ones({1, 2, 2, 4}), 1.0f),
       "[scaled_dot_product_attention] 3 query heads cannot share 2 key heads"},
  };
  for (const E& e : cases) {
    ASSERT_FALSE(e.got.ok()) << e.want;
    EXPECT_EQ(e.got.error().message, e.want);
  }
}

// Shapes from outside (a model's config) whose element or byte counts overflow int64 are
// refused with the layer's error, never wrapped into a small count.
TEST(Errors, ShapesWhoseCountsOverflowAreRefused) {
  // 2^62 is small enough for an int64 itself, but not once multiplied: 2^62 * 4 is 2^64, which
  // wraps to 0, and 2^62 float32 elements need 2^64 bytes. 274177 * 67280421310721 is 2^64 + 1,
  // which wraps to 1; an unchecked reshape would then infer 6 for the -1 and accept the shape.
  constexpr int64_t kMax = INT64_MAX, k62 = int64_t{1} << 62;
  Array a = ones({2, 3});
  // For tile and repeat the shape in the message is an intermediate one, with an extra axis for
  // the copies, and not the shape the caller would have received.
  struct E {
    Array got;
    const char* want;
  } cases[] = {
      // Heads near 2^63 with the sequence length inferred.
      {reshape(a, {1, -1, kMax, 64}), "[reshape] cannot reshape an array of shape (2, 3) into shape (1, -1, 9223372036854775807, 64)"},
      // Products that wrap to 1 and to 0.
      {reshape(a, {-1, 274177, 67280421310721}), "[reshape] cannot reshape an array of shape (2, 3) into shape (-1, 274177, 67280421310721)"},
      {reshape(a, {k62, 4, -1}), "[reshape] cannot reshape an array of shape (2, 3) into shape (4611686018427387904, 4, -1)"},
      // Empty, but its strides would overflow.
      {reshape(zeros({0}), {0, int64_t{1} << 32, int64_t{1} << 32}), "[reshape] cannot reshape an array of shape (0,) into shape (0, 4294967296, 4294967296)"},
      // Elements that fit whose bytes do not.
      {zeros({k62}), "[array] invalid shape (4611686018427387904,)"},
      {zeros({kMax / 2, 2}, Dtype::int64), "[array] invalid shape (4611686018427387903, 2)"},
      {Array::from_bytes(nullptr, 0, Dtype::float32, {k62}), "[array] 0 bytes do not fill a float32 array of shape (4611686018427387904,)"},
      {tile(a, {k62, 4}), "[tile] invalid shape (4611686018427387904, 2, 4, 3)"},
      {repeat(a, k62, 1), "[repeat] invalid shape (2, 3, 4611686018427387904)"},
  };
  for (const E& e : cases) {
    ASSERT_FALSE(e.got.ok()) << e.want;
    EXPECT_EQ(e.got.error().message, e.want);
  }
}

TEST(Take, RefusesIndicesOutsideTheTable) {
  // Four rows of three, so indices -4 to 3 are valid and negative ones count from the end. 4 and
  // -5 are the first values outside on either side.
  Array table = reshape(arange(0, 12, 1, Dtype::float32), {4, 3});
  // UINT64_MAX turns into -1 when cast to int64, which would quietly select the last row, so it
  // must be refused and printed as unsigned. Float indices are refused even when they hold whole
  // numbers.
  struct C {
    Array idx;
    const char* want;
  } cases[] = {
      {Array::from_vector<int32_t>({0, 4}), "[take] index 4 is out of range for an axis of size 4"},
      {Array::from_vector<int32_t>({-5}), "[take] index -5 is out of range for an axis of size 4"},
      {Array::from_vector<uint64_t>({UINT64_MAX}),
       "[take] index 18446744073709551615 is out of range for an axis of size 4"},
      {Array::from_vector<float>({1.0f}), "[take] indices must be integers"},
  };
  for (const C& c : cases) {
    Array r = take(table, c.idx, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.want);
  }
  EXPECT_EQ(*take(table, Array::from_vector<int32_t>({-1}), 0).to_vector<float>(), (std::vector<float>{9, 10, 11}));
}

TEST(HostReads, RefuseAnotherDtype) {
  // to_vector does not convert: the element type asked for must be the array's own dtype, so a
  // bfloat16 array reads as bfloat16_t but not as float.
  Array a = astype(ones({3}), Dtype::bfloat16);
  auto v = a.to_vector<float>();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "[array] cannot read a bfloat16 array as float32");
  EXPECT_EQ(v.error().kind, ErrorKind::type);
  EXPECT_TRUE(a.to_vector<bfloat16_t>().has_value());
  // item follows the same rule, even for a value such as 1 that an int32 could hold. It also needs
  // exactly one element, hence the failure for ones({2}) below.
  EXPECT_FALSE(Array(1.0f).item<int32_t>().has_value());
  EXPECT_EQ(*Array(1.5f).item<float>(), 1.5f);
  EXPECT_FALSE(ones({2}).item<float>().has_value());
  // A strided view reads in logical order.
  Array t = transpose(reshape(arange(0, 6, 1, Dtype::int32), {2, 3}));
  // The buffer still holds 0 to 5 in order; the read follows the strides of the (3, 2) view
  // instead, which gives 0, 3, 1, 4, 2, 5.
  EXPECT_EQ(*t.to_vector<int32_t>(), (std::vector<int32_t>{0, 3, 1, 4, 2, 5}));
}

// float_values reads any array as astype to float32 would give it: half types in one pass
// (shared over the pool when large), other dtypes and layouts the general way, errors as they are.
TEST(HostReads, FloatValuesAreTheFloat32Elements) {
  // 120000 elements serve as the large input, and the slice of 5 columns, 15 elements, as the
  // small one.
  const Array big = random::normal({3, 40000}, Dtype::float32, 0, 3, random::key(3));
  for (const Array& a : {astype(big, Dtype::bfloat16), astype(big, Dtype::float16), astype(slice_axis(big, 1, 0, 5), Dtype::bfloat16),
                         transpose(astype(big, Dtype::float16)), big, arange(0, 6, 1, Dtype::int32)}) {
    SCOPED_TRACE(fmt::format("{} {}", dtype_name(a.dtype()), shape_text(a.shape())));
    auto got = float_values(a);
    ASSERT_TRUE(got.has_value());
    // No tolerance is needed: float32 can represent each bfloat16 and float16 value exactly, so
    // both ways must give the same numbers.
    EXPECT_EQ(*got, *astype(a, Dtype::float32).to_vector<float>());
  }
  auto failed = float_values(Array::failed(Error("[op] broken")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "[op] broken");
}

TEST(Random, KeysDecideTheDraws) {
  Array k = random::key(42);
  // A key is an ordinary array of two uint32 words; the seed 42 gives 0 and 42.
  EXPECT_EQ(*k.to_vector<uint32_t>(), (std::vector<uint32_t>{0, 42}));
  // Drawing does not use up a key: a and b share k and must be identical. A caller who wants fresh
  // numbers has to pass another key, for example one from split.
  Array a = random::normal({1000}, Dtype::float32, 0, 1, k);
  Array b = random::normal({1000}, Dtype::float32, 0, 1, k);
  Array c = random::normal({1000}, Dtype::float32, 0, 1, random::key(43));
  EXPECT_EQ(*a.to_vector<float>(), *b.to_vector<float>());
  EXPECT_NE(*a.to_vector<float>(), *c.to_vector<float>());
  // A longer draw starts with the shorter one: each value depends on its position only.
  auto longer = *random::normal({2000}, Dtype::float32, 0, 1, k).to_vector<float>();
  auto av = *a.to_vector<float>();
  // Compares the first 1000 of the 2000 longer values, the length being taken from av.
  EXPECT_TRUE(std::equal(av.begin(), av.end(), longer.begin()));

  Array keys = random::split(k, 3);
  ASSERT_EQ(keys.shape(), (Shape{3, 2}));
  // split returns one key to a row. The slice keeps its axis and has shape (1, 2), so it is
  // reshaped to the two-word vector that key itself returns.
  Array k1 = reshape(slice_axis(keys, 0, 1, 2), {2});
  EXPECT_NE(*random::normal({4}, Dtype::float32, 0, 1, k1).to_vector<float>(),
            *random::normal({4}, Dtype::float32, 0, 1, k).to_vector<float>());

  // The moments of a large draw, and the dtype and loc/scale handling.
  auto big = *random::normal({200000}, Dtype::float32, 2.0f, 3.0f, random::key(7)).to_vector<float>();
  // The start value 0.0 makes the running sum a double; with 0.0f the 200000 additions would be
  // rounded to float and blur the mean.
  double m = std::accumulate(big.begin(), big.end(), 0.0) / big.size();
  double var = 0;
  for (float v : big) var += (v - m) * (v - m);
  var /= big.size();
  // The mean of 200000 draws with deviation 3 has a standard error of 3 / sqrt(200000), about
  // 0.0067, so 0.03 is more than four times that. The key is fixed, so the outcome does not vary
  // from run to run.
  EXPECT_NEAR(m, 2.0, 0.03);
  EXPECT_NEAR(std::sqrt(var), 3.0, 0.03);
  // Turning uniform draws into normal ones can reach infinity at the ends of the uniform range,
  // and a large draw is the likeliest to show it.
  for (float v : big) ASSERT_TRUE(std::isfinite(v));
  EXPECT_EQ(random::normal({2}, Dtype::bfloat16, 0, 1, k).dtype(), Dtype::bfloat16);
  auto u = *random::uniform({10000}, -2.0f, 5.0f, Dtype::float32, k).to_vector<float>();
  // The range is half-open: -2 may occur and 5 may not, even by rounding when the draw is scaled.
  for (float v : u) ASSERT_TRUE(v >= -2.0f && v < 5.0f);

  // The thread's sequence repeats after the same seed.
  random::seed(9);
  // Without a key argument each draw advances the thread's own state, so s1 and s2 differ. Seeding
  // again must bring back s1, the first draw after the seed.
  auto s1 = *random::normal({5}).to_vector<float>();
  auto s2 = *random::normal({5}).to_vector<float>();
  random::seed(9);
  EXPECT_EQ(*random::normal({5}).to_vector<float>(), s1);
  EXPECT_NE(s1, s2);
  // The array has a key's length but not its uint32 dtype, and is refused rather than converted.
  EXPECT_FALSE(random::normal({2}, Dtype::float32, 0, 1, ones({2})).ok());
}

TEST(Attention, LongPromptsMatchTheUnblockedForm) {
  // 150 query rows cross several row blocks; compare with the explicit composition.
  Array q = random::normal({1, 2, 150, 16}, Dtype::float32, 0, 1, random::key(1));
  // One key head serves both query heads, so the grouped case is covered along with the long one.
  Array k = random::normal({1, 1, 150, 16}, Dtype::float32, 0, 1, random::key(2));
  Array v = random::normal({1, 1, 150, 16}, Dtype::float32, 0, 1, random::key(3));
  // Holds minus infinity where the key's position is greater than the query's and 0 elsewhere.
  // Added to the scores, it leaves those keys a softmax weight of 0: row 0 sees key 0 only, and
  // row 149 sees all 150.
  Array mask = where(greater(reshape(arange(0, 150, 1), {1, 150}), reshape(arange(0, 150, 1), {150, 1})),
                     Array(-INFINITY), Array(0.0f));
  Array fused = scaled_dot_product_attention(q, k, v, 0.25f, std::nullopt, true);
  // The plain product has no notion of shared heads, so the single key and value head is repeated
  // along axis 1 to match the two query heads.
  Array kk = repeat(k, 2, 1), vv = repeat(v, 2, 1);
  Array s = matmul(q, swapaxes(kk, -1, -2)) * Array(0.25f) + mask;
  Array plain = matmul(softmax(s), vv);
  // The boolean form has the opposite sense to an exclusion list: true marks a key the row may
  // attend to. less_equal is therefore the exact complement of the greater used above.
  Array bool_mask = less_equal(reshape(arange(0, 150, 1), {1, 150}), reshape(arange(0, 150, 1), {150, 1}));
  Array with_bool = scaled_dot_product_attention(q, k, v, 0.25f, bool_mask);
  auto f = *fused.to_vector<float>(), p = *plain.to_vector<float>(), b = *with_bool.to_vector<float>();
  for (size_t i = 0; i < f.size(); ++i) {
    // The blocked and plain forms may add in a different order, so they are compared to 1e-4 and
    // not to the bit.
    ASSERT_NEAR(f[i], p[i], 1e-4) << i;
    ASSERT_NEAR(b[i], p[i], 1e-4) << i;
  }
}

// Causal attention of query rows after cached keys (each row sees i + S - L), with the query
// heads of a group stacked as far as their scores allow, against the explicit composition:
// several row blocks, keys before the rows, and more keys than the heads stack over, with an
// additive mask on top.
TEST(Attention, CausalRowsAfterCachedKeysMatchTheUnblockedForm) {
  // Hq must be a multiple of Hkv, since the reference repeats each key head Hq / Hkv times, and S
  // must be at least L. With fewer keys than rows the first rows would see none, and a softmax
  // over nothing but minus infinity gives NaN.
  struct Case {
    int64_t B, Hq, Hkv, L, S;
    bool masked;
  };
  for (auto [B, Hq, Hkv, L, S, masked] : {Case{1, 4, 2, 150, 150, false}, Case{2, 6, 2, 70, 200, false},
                                           Case{1, 8, 2, 3, 9000, false}, Case{1, 4, 1, 130, 140, true}}) {
    SCOPED_TRACE(fmt::format("[{}, {}, {}] over {} keys of {} heads", B, Hq, L, S, Hkv));
    Array q = random::normal({B, Hq, L, 16}, Dtype::float32, 0, 1, random::key(1));
    Array k = random::normal({B, Hkv, S, 16}, Dtype::float32, 0, 1, random::key(2));
    // The values are 8 wide while queries and keys are 16, so the shape check below also proves
    // that the last axis of the result comes from the values.
    Array v = random::normal({B, Hkv, S, 8}, Dtype::float32, 0, 1, random::key(3));
    std::optional<Array> mask;
    if (masked) mask = random::normal({1, Hq, L, S}, Dtype::float32, 0, 1, random::key(4));
    Array rows = reshape(arange(0, static_cast<double>(L), 1), {L, 1});
    // Row i may see keys up to i + S - L. With 70 rows over 200 keys, row 0 sees keys 0 to 130 and
    // row 69 sees all of them; with S equal to L this is the ordinary triangle.
    Array seen = where(greater(reshape(arange(0, static_cast<double>(S), 1), {1, S}), rows + Array(static_cast<float>(S - L))),
                       Array(-INFINITY), Array(0.0f));
    Array s = matmul(q, swapaxes(repeat(k, Hq / Hkv, 1), -1, -2)) * Array(0.25f) + seen;
    // Added before the softmax, on top of the causal term. Its values are finite, so a key already
    // at minus infinity stays hidden.
    if (mask) s = s + *mask;
    Array plain = matmul(softmax(s), repeat(v, Hq / Hkv, 1));
    // Passes the mask and the causal flag together; the fused form must apply both, not let one
    // replace the other.
    Array fused = scaled_dot_product_attention(q, k, v, 0.25f, mask, true);
    ASSERT_EQ(fused.shape(), plain.shape());
    auto f = *fused.to_vector<float>(), p = *plain.to_vector<float>();
    for (size_t i = 0; i < f.size(); ++i) ASSERT_NEAR(f[i], p[i], 1e-4) << i;
  }
}

}  // namespace
}  // namespace vek::array
