// The tensor lookups, stage dumps and per-thread constant caches of the native pipelines.
#include "vek-models/common/detail/native_frame.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-base/mutex.hpp"
#include "vek-base/utf8.hpp"
#include "vek-models/flux/detail/flux_errors.hpp"

namespace vek::backend {

namespace fs = std::filesystem;
namespace ar = vek::array;
using inference::InferenceResult;

namespace {

// Serves the native pipelines with weight lookups, stage dumps to disk, per-thread constant arrays
// and checks on sizes and layer counts. The Flux and LTX dumps take their folder from an
// environment variable, the Gemma one from its caller, and they all end in write_stage_dump. The
// sets of names already seen are shared by the threads under a mutex, while the constant caches
// belong to one thread each. Failed lookups and layer counts come back as flux errors, for LTX
// too.
std::optional<std::string> switch_value(const char* name) {
  const char* v = std::getenv(name);
  // Text that is not valid UTF-8 counts as unset, but an empty value counts as set.
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

void create_folder(std::string_view dir) {
  std::error_code ec;
  fs::create_directories(fs::path(std::string(dir)), ec);  // an existing folder is fine
}

// Names seen so far, shared by every thread.
class SeenNames {
 public:
  // Inserts `name`; false when it was already there.
  bool first_time(std::string_view name) {
    // Test and insert share one lock, so of two threads bringing the same new name exactly one
    // gets true.
    MutexLock lock(mutex_);
    return names_.emplace(name).second;
  }

 private:
  Mutex mutex_;
  std::set<std::string> names_ GUARDED_BY(mutex_);
};

// One set per family, so a stage name used by Flux does not suppress the same name in LTX.
SeenNames g_flux_names;
SeenNames g_ltx_names;

InferenceResult<ar::Array> lookup(const ar::WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) return flux_errors::failed(flux_errors::missing_tensor(name));
  return it->second;
}

}  // namespace

bool diagnostic_switch(const char* name) { return switch_value(name).has_value(); }

void write_stage_dump(std::string_view dir, std::string_view name, const ar::Array& tensor) {
  // Converted first, so the dump has four bytes per element whatever the tensor's own type.
  ar::Array f = ar::astype(tensor, ar::Dtype::float32);
  auto values = f.to_vector<float>();
  if (!values) return;
  std::string bin;
  bin.resize(values->size() * 4);
  for (size_t i = 0; i < values->size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &(*values)[i], 4);
    // Lowest byte first on any host: 1.0f, bits 0x3F800000, is written as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) bin[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  std::string meta = "[";
  for (size_t i = 0; i < f.shape().size(); ++i) {
    if (i) meta += ", ";
    meta += std::to_string(static_cast<int32_t>(f.shape()[i]));
  }
  meta += "]\n";
  const std::string base = std::string(dir) + "/" + std::string(name);
  (void)file::write_all(base + ".bin", bin);
  (void)file::write_all(base + ".meta", meta);
}

std::string shape_list(const array::Shape& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

namespace mlx_flux {

InferenceResult<ar::Array> get_tensor(const ar::WeightMap& weights, const std::string& name) {
  return lookup(weights, name);
}

void dump_stage(std::string_view name, const ar::Array& tensor) {
  // Read once, at the first call in the process; later changes to the variable have no effect
  // here.
  static const std::optional<std::string> dir = switch_value("VEK_DUMP_FLUX_STAGE");
  if (!dir) return;
  create_folder(*dir);
  write_stage_dump(*dir, name, tensor);
}

void dump_stage_once(std::string_view name, const ar::Array& tensor) {
  if (!g_flux_names.first_time(name)) return;
  dump_stage(name, tensor);
}

}  // namespace mlx_flux

namespace mlx_ltx {

InferenceResult<ar::Array> get_tensor(const ar::WeightMap& weights, const std::string& name) {
  return lookup(weights, name);
}

void dump_stage(std::string_view name, const ar::Array& tensor) {
  // The name is recorded before the switch is read, so a stage first met while the switch is unset
  // is not dumped later either.
  if (!g_ltx_names.first_time(name)) return;
  auto dir = switch_value("VEK_DUMP_LTX_STAGE");
  if (!dir) return;
  create_folder(*dir);
  write_stage_dump(*dir, name, tensor);
}

}  // namespace mlx_ltx

namespace mlx_gemma3 {

void dump_stage(std::string_view dir, std::string_view name, const ar::Array& tensor) {
  write_stage_dump(dir, name, tensor);
}

}  // namespace mlx_gemma3

const ar::Array& t5_relative_position_buckets(uint64_t n) {
  // Entries are never evicted and map nodes do not move, so the returned reference holds until the
  // calling thread ends; it must not outlive that thread.
  thread_local std::map<uint64_t, ar::Array> cache;
  if (auto it = cache.find(n); it != cache.end()) return it->second;
  std::vector<int32_t> table(n * n);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j < n; ++j) {
      const int64_t r = static_cast<int64_t>(j) - static_cast<int64_t>(i);
      const int64_t m = r < 0 ? -r : r;
      // Positions after i use buckets 16 to 31, those before it and i itself 0 to 15.
      const int32_t base = r > 0 ? 16 : 0;
      int32_t bucket;
      if (m < 8) {
        bucket = static_cast<int32_t>(m);
      } else {
        // 2.7725887 is ln 16, so distances 8 to 128 spread logarithmically over the upper eight
        // buckets: m = 20 gives ln 2.5 / ln 16 * 8 = 2.64, hence bucket 10. From 128 on the cap of
        // 15 applies.
        const float l = std::log(static_cast<float>(m) * 0.125f) / 2.7725887f * 8.0f;
        bucket = std::min<int32_t>(15, 8 + static_cast<int32_t>(std::trunc(l)));
      }
      table[i * n + j] = base + bucket;
    }
  }
  const int64_t size = static_cast<int64_t>(n * n);
  return cache.emplace(n, ar::Array::from_vector(std::move(table), {size})).first->second;
}

const ar::Array& cached_ones(int32_t n) {
  thread_local std::map<int32_t, ar::Array> cache;
  if (auto it = cache.find(n); it != cache.end()) return it->second;
  return cache.emplace(n, ar::ones({n})).first->second;
}

uint64_t saturating_product(std::initializer_list<uint64_t> factors) {
  uint64_t p = 1;
  for (uint64_t f : factors) {
    // Stops at the first overflow, as 2^63 * 2 would wrap to 0 and pass for a small size; an empty
    // list gives 1.
    if (__builtin_mul_overflow(p, f, &p)) return UINT64_MAX;
  }
  return p;
}

InferenceResult<void> check_layer_count(const array::WeightMap& weights, std::string_view prefix, uint64_t expected) {
  const uint64_t found = ar::count_weight_indices(weights, prefix);
  if (found == expected) return {};
  return flux_errors::failed(flux_errors::configuration_mismatch(prefix, expected, found));
}

}  // namespace vek::backend
