// What the native image and video pipelines share: the tensor lookup of their loaders, the
// check that a folder's layer stacks are the configuration's, the working-memory bound, the
// stage dumps that write intermediate tensors for parity checks (a float32 ".bin" and a ".meta"
// shape line per tensor), and the per-thread caches of constant arrays. The device choice is
// device.hpp's. Safe from any thread: the name sets of the dumps are behind their own locks,
// held only while a name is inserted; each thread has its own caches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "vek-array/array.hpp"
#include "vek-array/weights.hpp"
#include "vek-models/common/inference_error.hpp"

namespace vek::backend {

// Writes `{dir}/{name}.bin` (the elements as little-endian float32, row-major) and then
// `{dir}/{name}.meta` ("[1, 77, 768]" and a line feed); the paths are the folder text, "/",
// the name and the extension. Never fails: a tensor that does not convert is not written, a
// failed write is passed over.
void write_stage_dump(std::string_view dir, std::string_view name, const array::Array& tensor);

// The most working memory a generation may plan for. A request past it is refused before any
// work: it would otherwise fail only after minutes of compute or be killed for memory.
inline constexpr uint64_t kMaxGenerationBytes = uint64_t{16} << 30;

// The product of the factors, saturating at the largest uint64_t.
uint64_t saturating_product(std::initializer_list<uint64_t> factors);

// Nothing when the folder's weights hold exactly `expected` entries of the stack under `prefix`
// ("...transformer_blocks."); else the failure that the folder's configuration does not match
// the model, with both counts, so a folder of other sizes is never reported as one missing
// tensor.
inference::InferenceResult<void> check_layer_count(const array::WeightMap& weights, std::string_view prefix,
                                                   uint64_t expected);

namespace mlx_flux {
// The array stored under exactly `name` (shared), or "missing tensor: {name}".
inference::InferenceResult<array::Array> get_tensor(const array::WeightMap& weights, const std::string& name);
// Dumps into the folder VEK_DUMP_FLUX_STAGE named at the first call of the process (creating
// it); nothing when it was unset then.
void dump_stage(std::string_view name, const array::Array& tensor);
// dump_stage the first time the name is passed in the process; later calls do nothing.
void dump_stage_once(std::string_view name, const array::Array& tensor);
}  // namespace mlx_flux

namespace mlx_ltx {
inference::InferenceResult<array::Array> get_tensor(const array::WeightMap& weights, const std::string& name);
// The first time the name is passed in the process: dumps into VEK_DUMP_LTX_STAGE as set now.
void dump_stage(std::string_view name, const array::Array& tensor);
}  // namespace mlx_ltx

namespace mlx_gemma3 {
// Always dumps, into a folder the caller made.
void dump_stage(std::string_view dir, std::string_view name, const array::Array& tensor);
}  // namespace mlx_gemma3

// A shape as the pipelines' log fields give it: "[1, 77, 768]".
std::string shape_list(const array::Shape& shape);

// True when the variable is present with valid UTF-8 (an empty value counts).
bool diagnostic_switch(const char* name);

// The T5 relative-position buckets of n tokens, int32 [n * n] (row: query, column: key):
// bidirectional, 32 buckets, maximum distance 128. Built once per thread and length.
const array::Array& t5_relative_position_buckets(uint64_t n);
// float32 [n] of ones, once per thread and length.
const array::Array& cached_ones(int32_t n);

}  // namespace vek::backend
