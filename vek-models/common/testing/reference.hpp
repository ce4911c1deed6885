// What the tests of the native models share: the source folder (for the fixture scripts under
// tests/), reading arrays back to the host, and comparing them with a numpy reference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vek-array/array.hpp"
#include "vek-array/ops.hpp"
#include "vek-base/log.hpp"

namespace vek::backend::testing {

// VEK_SOURCE_DIR when set (ctest sets it), else the folder this file sits two levels below.
inline std::filesystem::path source_dir() {
  const char* s = std::getenv("VEK_SOURCE_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// Runs tests/{script} with /usr/bin/python3 (the one with numpy) and the given arguments.
inline ::testing::AssertionResult run_fixture_script(const std::string& script, const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 '" + (source_dir() / "tests" / script).string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  if (std::system(cmd.c_str()) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << cmd << " failed";
}

// The value of a log record's field, or "<absent>".
inline std::string log_field(const log::Record& r, std::string_view key) {
  for (const auto& f : r.fields)
    if (f.key == key) return f.value;
  return "<absent>";
}

// The elements as float32; a failed array fails the test and gives nothing.
inline std::vector<float> host(const array::Array& a) {
  auto v = array::astype(a, array::Dtype::float32).to_vector<float>();
  EXPECT_TRUE(v.has_value()) << (a.ok() ? (v ? "" : v.error().message) : a.error().message);
  return v ? *v : std::vector<float>{};
}

// A file of little-endian float32 values, as the fixture scripts write them.
inline std::vector<float> read_floats(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// The largest difference relative to the reference's largest magnitude.
inline void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol,
                         const std::string& what = "") {
  ASSERT_EQ(got.size(), want.size()) << what;
  float worst = 0, scale = 1e-6f;
  for (size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::abs(got[i] - want[i]));
    scale = std::max(scale, std::abs(want[i]));
  }
  EXPECT_LE(worst / scale, tol) << what << ": largest difference " << worst << " at scale " << scale;
}

// The same for arrays, which must have the same shape.
inline void expect_close(const array::Array& got, const array::Array& want, float tol, const std::string& what = "") {
  ASSERT_TRUE(got.ok()) << what << ": " << got.error().message;
  ASSERT_EQ(got.shape(), want.shape()) << what;
  expect_close(host(got), host(want), tol, what);
}

// The largest absolute difference, and where it is.
inline void expect_close_absolute(const std::vector<float>& got, const std::vector<float>& want, float tol,
                                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  float worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const float d = std::abs(got[i] - want[i]);
    if (!(d <= worst)) {
      worst = d;
      at = i;
    }
  }
  if (got.empty()) return;
  EXPECT_LE(worst, tol) << what << ": largest difference " << worst << " at " << at << " (" << got[at] << " vs "
                        << want[at] << ")";
}

}  // namespace vek::backend::testing
