// Decode attention at every instruction-set level against the blocked attention op with the
// heads repeated and the causal limit written as an explicit mask.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "vek-array/cpu/testing/levels.hpp"
#include "vek-array/cpu/thread_pool.hpp"
#include "vek-array/ops.hpp"

namespace vek::array {
namespace {

// Query row i sees keys 0 … offset + i.
Array causal_limit(int64_t L, int64_t S, int64_t offset) {
  std::vector<float> m(static_cast<size_t>(L * S), 0.0f);
  for (int64_t i = 0; i < L; ++i) {
    for (int64_t j = offset + i + 1; j < S; ++j) {
      if (j >= 0) m[static_cast<size_t>(i * S + j)] = -std::numeric_limits<float>::infinity();
    }
  }
  return Array::from_vector(std::move(m), {1, 1, L, S});
}

Array reference(const Array& q, const Array& k, const Array& v, float scale, std::optional<int64_t> offset) {
  const int64_t rep = q.dim(1) / k.dim(1);
  Array kf = astype(k, Dtype::float32), vf = astype(v, Dtype::float32);
  Array kr = repeat(kf, rep, 1), vr = repeat(vf, rep, 1);
  std::optional<Array> mask;
  if (offset) mask = causal_limit(q.dim(2), k.dim(2), *offset);
  return scaled_dot_product_attention(astype(q, Dtype::float32), kr, vr, scale, mask);
}

void expect_close(const Array& got, const Array& want, float tol) {
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(want.ok()) << want.error().message;
  ASSERT_EQ(got.shape(), want.shape());
  auto g = astype(got, Dtype::float32).to_vector<float>();
  auto w = astype(want, Dtype::float32).to_vector<float>();
  ASSERT_TRUE(g && w);
  for (size_t i = 0; i < g->size(); ++i) {
    ASSERT_NEAR((*g)[i], (*w)[i], tol * (1 + std::abs((*w)[i]))) << "element " << i;
  }
}

struct Case {
  const char* name;
  int64_t B, Hq, Hkv, L, S, D, Dv;
  std::optional<int64_t> offset;
};

class DecodeAttention : public ::testing::TestWithParam<cpu::Isa> {};

TEST_P(DecodeAttention, MatchesRepeatedHeadAttention) {
  VEK_AT_LEVEL(GetParam());
  const Case cases[] = {
      {"one_step", 1, 16, 8, 1, 129, 128, 128, std::nullopt},
      {"one_step_causal_end", 1, 4, 2, 1, 40, 64, 64, 39},
      {"several_blocks", 1, 8, 2, 1, 1000, 32, 32, std::nullopt},  // 256-position blocks merged
      {"exact_blocks", 2, 4, 4, 1, 512, 16, 16, std::nullopt},
      {"chunk_causal", 1, 6, 2, 3, 300, 64, 64, 297},             // rows see 297, 298, 299
      {"chunk_early_offset", 1, 4, 1, 2, 600, 48, 48, 100},      // later positions hidden
      {"odd_dims", 2, 3, 1, 2, 17, 24, 20, 15},                   // D, Dv not multiples of 16
      {"single_key", 1, 2, 1, 1, 1, 8, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Array q = random::normal({c.B, c.Hq, c.L, c.D}, Dtype::float32, 0, 1, random::key(1));
    Array k = random::normal({c.B, c.Hkv, c.S, c.D}, Dtype::float32, 0, 1, random::key(2));
    Array v = random::normal({c.B, c.Hkv, c.S, c.Dv}, Dtype::float32, 0, 1, random::key(3));
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
    expect_close(decode_attention(q, k, v, scale, c.offset), reference(q, k, v, scale, c.offset), 1e-5f);
  }
}

// A cache with spare room is a strided view; it is read in place with the same result, and
// bfloat16 and float16 caches are read as their float values.
TEST_P(DecodeAttention, ReadsStridedAndHalfPrecisionCaches) {
  VEK_AT_LEVEL(GetParam());
  const int64_t KV = 2, S = 300, cap = 520, D = 64;
  Array q = random::normal({1, 4, 1, D}, Dtype::float32, 0, 1, random::key(4));
  Array kbuf = random::normal({1, KV, cap, D}, Dtype::float32, 0, 1, random::key(5));
  Array vbuf = random::normal({1, KV, cap, D}, Dtype::float32, 0, 1, random::key(6));
  Array k = slice_axis(kbuf, 2, 0, S), v = slice_axis(vbuf, 2, 0, S);
  ASSERT_FALSE(k.is_row_contiguous());
  expect_close(decode_attention(q, k, v, 0.125f), reference(q, contiguous(k), contiguous(v), 0.125f, {}), 1e-5f);
  for (Dtype t : {Dtype::bfloat16, Dtype::float16}) {
    SCOPED_TRACE(dtype_name(t));
    Array kh = slice_axis(astype(kbuf, t), 2, 0, S), vh = slice_axis(astype(vbuf, t), 2, 0, S);
    Array got = decode_attention(q, kh, vh, 0.125f, S - 1);
    EXPECT_EQ(got.dtype(), Dtype::float32);  // float32 queries promote
    expect_close(got, reference(q, contiguous(kh), contiguous(vh), 0.125f, S - 1), 1e-5f);
  }
}

TEST_P(DecodeAttention, SameBitsForAnyThreadCount) {
  VEK_AT_LEVEL(GetParam());
  Array q = random::normal({1, 16, 2, 128}, Dtype::float32, 0, 1, random::key(7));
  Array k = random::normal({1, 8, 1500, 128}, Dtype::float32, 0, 1, random::key(8));
  Array v = random::normal({1, 8, 1500, 128}, Dtype::float32, 0, 1, random::key(9));
  const int before = cpu::num_threads();
  cpu::set_num_threads(1);
  auto a = decode_attention(q, k, v, 0.09f, 1498).to_vector<float>();
  cpu::set_num_threads(7);
  auto b = decode_attention(q, k, v, 0.09f, 1498).to_vector<float>();
  cpu::set_num_threads(before);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::memcmp(a->data(), b->data(), a->size() * sizeof(float)), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, DecodeAttention, ::testing::ValuesIn(cpu::kAllIsas),
                         [](const auto& info) { return cpu::testing::level_name(info.param); });

TEST(DecodeAttentionOp, ErrorsAndEdges) {
  Array q = zeros({1, 4, 1, 8}), k = zeros({1, 2, 5, 8}), v = zeros({1, 2, 5, 8});
  auto message = [](const Array& a) { return a.ok() ? std::string("ok") : a.error().message; };
  EXPECT_NE(message(decode_attention(zeros({4, 1, 8}), k, v, 1.0f)).find("queries"), std::string::npos);
  EXPECT_NE(message(decode_attention(q, zeros({1, 2, 5, 7}), v, 1.0f)).find("do not fit"), std::string::npos);
  EXPECT_NE(message(decode_attention(zeros({1, 3, 1, 8}), k, v, 1.0f)).find("cannot share"), std::string::npos);
  EXPECT_NE(message(decode_attention(q, k, zeros({1, 2, 4, 8}), 1.0f)).find("do not fit"), std::string::npos);
  EXPECT_FALSE(decode_attention(astype(q, Dtype::int32), astype(k, Dtype::int32), astype(v, Dtype::int32), 1.0f).ok());
  // An error carried by an input comes out unchanged.
  Array bad = Array::failed(Error("[x] broken", ErrorKind::value));
  EXPECT_EQ(message(decode_attention(q, bad, v, 1.0f)), "[x] broken");
  // A key cache whose last axis is strided is copied first and gives the same values.
  Array kq = random::normal({1, 2, 8, 5}, Dtype::float32, 0, 1, random::key(10));
  Array kt = swapaxes(kq, 2, 3);  // [1, 2, 5, 8], last axis strided
  Array qq = random::normal({1, 4, 1, 8}, Dtype::float32, 0, 1, random::key(11));
  Array vv = random::normal({1, 2, 5, 8}, Dtype::float32, 0, 1, random::key(12));
  expect_close(decode_attention(qq, kt, vv, 0.3f), reference(qq, contiguous(kt), vv, 0.3f, {}), 1e-5f);
  // A row that sees no key is NaN, as the softmax of an all −inf row is.
  auto hidden = decode_attention(qq, kt, vv, 0.3f, -1).to_vector<float>();
  ASSERT_TRUE(hidden);
  for (float x : *hidden) EXPECT_TRUE(std::isnan(x));
}

}  // namespace
}  // namespace vek::array
