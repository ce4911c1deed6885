// For the tests: runs the numpy case maker and reads its named tensors; random quantized layers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include "vek-array/array.hpp"
#include "vek-array/linear.hpp"
#include "vek-array/ops.hpp"

namespace vek::array::testing {

inline std::filesystem::path source_dir() {
  const char* s = std::getenv("VEK_SOURCE_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::path(VEK_ARRAY_SOURCE_DIR);
}

// Runs tests/make_array_cases.py with extra arguments; false when it fails.
inline bool run_case_maker(const std::string& args) {
  std::string cmd = "/usr/bin/python3 '" + (source_dir() / "tests" / "make_array_cases.py").string() + "' " + args;
  return std::system(cmd.c_str()) == 0;
}

inline std::optional<Dtype> dtype_from_name(const std::string& n) {
  for (int i = 0; i < kNumDtypes; ++i) {
    if (dtype_name(static_cast<Dtype>(i)) == n) return static_cast<Dtype>(i);
  }
  return std::nullopt;
}

// Reads the case file; an empty map when it cannot be read.
inline std::map<std::string, Array> read_cases(const std::filesystem::path& path) {
  std::map<std::string, Array> out;
  std::ifstream f(path, std::ios::binary);
  char magic[6];
  if (!f.read(magic, 6) || std::string(magic, 6) != "VKAC1\n") return out;
  auto u32 = [&]() {
    uint32_t v = 0;
    f.read(reinterpret_cast<char*>(&v), 4);
    return v;
  };
  auto str = [&]() {
    std::string s(u32(), '\0');
    f.read(s.data(), static_cast<std::streamsize>(s.size()));
    return s;
  };
  while (f.peek() != EOF) {
    std::string name = str();
    std::string dt = str();
    uint32_t rank = u32();
    Shape shape(rank);
    for (auto& d : shape) f.read(reinterpret_cast<char*>(&d), 8);
    uint64_t n = 0;
    f.read(reinterpret_cast<char*>(&n), 8);
    std::string bytes(n, '\0');
    f.read(bytes.data(), static_cast<std::streamsize>(n));
    if (!f) break;
    out.emplace(name, Array::from_bytes(bytes.data(), n, *dtype_from_name(dt), shape));
  }
  return out;
}

// The numpy cases, made once per test process in a temporary folder.
inline const std::map<std::string, Array>& numpy_cases() {
  static const std::map<std::string, Array> cases = [] {
    std::map<std::string, Array> out;
    auto dir = std::filesystem::temp_directory_path() / ("vek_array_cases_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "cases.bin";
    if (run_case_maker("'" + file.string() + "'")) out = read_cases(file);
    std::filesystem::remove_all(dir);
    return out;
  }();
  return cases;
}

// Max abs difference is within atol + rtol * |expected| for every element, NaN where expected
// has NaN; the description of the first mismatch otherwise.
inline std::string compare(const Array& got, const Array& want, double rtol, double atol) {
  if (!got.ok()) return "error: " + got.error().message;
  if (got.dtype() != want.dtype()) {
    return fmt::format("dtype {} instead of {}", dtype_name(got.dtype()), dtype_name(want.dtype()));
  }
  if (got.shape() != want.shape()) {
    return fmt::format("shape {} instead of {}", shape_text(got.shape()), shape_text(want.shape()));
  }
  if (is_complex(want.dtype())) {
    auto g = *got.to_vector<complex64_t>();
    auto w = *want.to_vector<complex64_t>();
    for (size_t i = 0; i < g.size(); ++i) {
      if (std::abs(g[i] - w[i]) > atol + rtol * std::abs(w[i])) {
        return fmt::format("element {}: ({}, {}) instead of ({}, {})", i, g[i].real(), g[i].imag(), w[i].real(),
                           w[i].imag());
      }
    }
    return "";
  }
  // Everything else compares as float64 values (exact for the integer sizes used here).
  auto g = *astype(astype(got, Dtype::float32), Dtype::float32).to_vector<float>();
  auto w = *astype(want, Dtype::float32).to_vector<float>();
  if (want.dtype() == Dtype::int64 || want.dtype() == Dtype::uint64 || want.dtype() == Dtype::uint32 ||
      want.dtype() == Dtype::int32) {
    rtol = 0;
    atol = 0;
  }
  for (size_t i = 0; i < g.size(); ++i) {
    if (std::isnan(w[i]) != std::isnan(g[i])) return fmt::format("element {}: {} instead of {}", i, g[i], w[i]);
    if (std::isnan(w[i])) continue;
    if (std::isinf(w[i]) || std::isinf(g[i])) {
      if (g[i] != w[i]) return fmt::format("element {}: {} instead of {}", i, g[i], w[i]);
      continue;
    }
    if (std::abs(static_cast<double>(g[i]) - w[i]) > atol + rtol * std::abs(static_cast<double>(w[i]))) {
      return fmt::format("element {}: {} instead of {}", i, g[i], w[i]);
    }
  }
  return "";
}

// A 4-bit layer (group 64) of `rows` x `cols` normal weights quantized in `scales` dtype.
inline QLinear random_qlinear(int64_t rows, int64_t cols, Dtype scales, uint64_t seed) {
  Quantized q = quantize(astype(random::normal({rows, cols}, Dtype::float32, 0, 1, random::key(seed)), scales), 64, 4);
  QLinear l;
  l.quantized = true;
  l.weight = q.weight;
  l.scales = q.scales;
  l.biases = q.biases;
  l.group_size = 64;
  l.bits = 4;
  return l;
}

}  // namespace vek::array::testing
