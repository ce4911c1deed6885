// Weight files and the shared layers of the native models: the name-to-array map loaded from a
// model folder's safetensors files, the dense-or-quantized linear layer, the embedding table
// and the stacked expert matrices, with their forward operations. Layers are read-only after
// loading and may be shared between threads; a forward operation only reads them.
//
// This is the small subset the Qwen3 model needs, written against the array layer's
// MLX-like operations until the array layer ships its own loader and layers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vek-array/array.hpp"
#include "vek-inference/inference_error.hpp"

namespace vek::backend {

using array::Array;
using inference::InferenceError;
using inference::InferenceResult;

using WeightMap = std::unordered_map<std::string, Array>;

struct QuantConfig {
  int32_t group_size = 64;
  int32_t bits = 4;
  bool operator==(const QuantConfig&) const = default;
};

// Every tensor of every weight file of the folder: the shard index, else "model.safetensors",
// else every *.safetensors file below the folder in path order (a later file wins a name).
InferenceResult<WeightMap> load_safetensors_weights(const std::filesystem::path& folder);
// The tensors of one safetensors file, memory-mapped: the arrays view the mapping.
Result<WeightMap> load_safetensors_file(const std::filesystem::path& file);
// Appends every file below `folder` whose extension is "safetensors" (any case).
InferenceResult<void> collect_safetensors_files(const std::filesystem::path& folder,
                                                std::vector<std::filesystem::path>& out);

struct QLinear {
  Array weight;  // dense [out, in], or packed uint32 [out, in * bits / 32]
  std::optional<Array> bias;
  std::optional<Array> scales;  // present exactly when quantized
  std::optional<Array> biases;
  int32_t group_size = 0;
  int32_t bits = 0;

  bool quantized() const { return scales.has_value(); }
  // Quantized when `quant` is given and "{prefix}.scales" and "{prefix}.biases" exist; fails
  // only when "{prefix}.weight" is missing ("missing {}").
  static InferenceResult<QLinear> load(const WeightMap& map, const std::string& prefix,
                                       const std::optional<QuantConfig>& quant);
  std::vector<std::pair<std::string, Array>> parameters() const;
};

struct QEmbedding {
  Array weight;  // dense [vocab, hidden], or packed [vocab, hidden * bits / 32]
  std::optional<Array> scales;
  std::optional<Array> biases;
  int32_t group_size = 0;
  int32_t bits = 0;

  bool quantized() const { return scales.has_value(); }
  int64_t rows() const { return weight.ndim() > 0 ? weight.dim(0) : 0; }
  static InferenceResult<QEmbedding> load(const WeightMap& map, const std::string& prefix,
                                          const std::optional<QuantConfig>& quant);
};

// The matrices of all experts of one projection, always quantized; axis 0 is the expert.
struct SwitchLinear {
  Array weight;  // [experts, out, in * bits / 32]
  Array scales;  // [experts, out, in / group_size]
  Array biases;
  int32_t group_size = 0;
  int32_t bits = 0;
};

// x [..., in] -> [..., out]; every leading axis is kept.
Array qlinear_forward(const QLinear& layer, const Array& x);
// Integer ids of any shape -> [ids..., hidden]. An id outside the table is an error.
Array embedding_forward(const QEmbedding& table, const Array& ids);
// x [tokens, in] through expert e's matrices -> [tokens, out].
Array expert_qmatmul(const SwitchLinear& stack, const Array& x, int64_t expert);

}  // namespace vek::backend
