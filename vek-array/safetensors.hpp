// safetensors files: the file is memory-mapped and each tensor becomes an array viewing the
// mapping (no copy), after the header has been checked: its length inside the file, every
// dtype known, every shape and offset pair consistent and inside the data section. The mapping
// stays alive while any of its arrays does; the file must not be changed meanwhile. Safe to
// call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vek-array/array.hpp"
#include "vek-base/error.hpp"

namespace vek::array {

struct SafetensorsFile {
  std::vector<std::pair<std::string, Array>> tensors;  // in header order
  std::vector<std::pair<std::string, std::string>> metadata;  // "__metadata__" string entries
};

// Maps and checks the file. Errors name the file and the fault.
Result<SafetensorsFile> load_safetensors(const std::filesystem::path& path);

// Parses and checks a file already in memory (for the mapped form and for tests).
// `owner` keeps `data` alive for the arrays.
Result<SafetensorsFile> parse_safetensors(std::shared_ptr<void> owner, const std::byte* data, size_t size);

}  // namespace vek::array
