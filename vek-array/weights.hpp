// The weights of a model folder: every tensor of its safetensors files in one name-to-array
// map, plus the alias names under which split checkpoints are read. Arrays view the mapped
// files; an alias shares its source's array. Nothing is kept between calls; safe from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

#include "vek-array/array.hpp"
#include "vek-base/error.hpp"

namespace vek::array {

using WeightMap = std::unordered_map<std::string, Array>;

// Loads the folder's weights: the shards named by "model.safetensors.index.json" when that
// exists (names must stay inside the folder), else "model.safetensors", else every safetensors
// file below the folder in path order (a tensor found twice keeps the later file's array).
// Then adds the aliases. Errors carry the texts the model loaders report.
Result<WeightMap> load_safetensors_weights(const std::filesystem::path& model_dir);

// The files `load_safetensors_weights` reads, by the same rules, in its order; not checked for
// being there. The model store calls a folder whole by this list, so the two never disagree.
Result<std::vector<std::filesystem::path>> weight_files(const std::filesystem::path& model_dir);

// Appends every file below `dir` whose extension is "safetensors" in any letter case, in the
// order the file system lists them; folders (links followed) are walked, each once.
Result<void> collect_safetensors_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// Adds the alias names of every tensor name present, never replacing an existing entry.
void add_weight_aliases(WeightMap& weights);

// The tensor named `name`, when present.
std::optional<Array> find_weight(const WeightMap& weights, const std::string& name);

// The largest index right after `prefix` among the tensor names, plus one; 0 when none. An index
// is an unsigned decimal with an optional leading "+" (as the checkpoints' converters write
// them), up to the next "."; it saturates.
uint64_t count_weight_indices(const WeightMap& weights, std::string_view prefix);

}  // namespace vek::array
