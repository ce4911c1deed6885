// The memory file: a JSON array with one object per current fact and per skill ("body",
// "content_type", "kind", "subject"), written pretty with two-space indents and read back into
// an emptied engine. A skill comes back as a skill, its statistics and trigger kept; everything
// else comes back as a fact. Node ids, times and other kinds of nodes are not kept.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "records/json/value.hpp"
#include "vek-base/error.hpp"
#include "vek-memgine/engine.hpp"

namespace vek::memgine {

// The file's text for the engine's live Fact and Skill nodes, in slot order.
std::string memory_file_text(const Memgine& engine);
// Replaces the file at `path` in one step (a temporary file beside it, then a rename), so a
// failure leaves the earlier file whole. A missing folder is not created. Errors are io errors.
Result<void> persist_memory(const Memgine& engine, const std::filesystem::path& path);
// The elements of the file at `path`: an io error when it cannot be read or is not UTF-8, a
// value error when it is not a JSON array. Touches no engine.
Result<json::Array> read_memory_file(const std::filesystem::path& path);
// Empties the engine and fills it from the elements, in order; returns their number.
size_t load_memory(Memgine& engine, const json::Array& elements);

}  // namespace vek::memgine
