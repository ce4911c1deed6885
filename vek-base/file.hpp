// File helpers: whole-file reads and writes, atomic rewrites and single-write appends of JSON lines.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vek-base/error.hpp"

namespace vek::file {

// The whole content; a read that fails part way (a folder, an I/O error) is an error.
Result<std::string> read_all(const std::filesystem::path& path);

// Writes `content` to `path`, creating or truncating the file (mode 0666 less the umask);
// creates no folder. A failure may leave part of the content written.
Result<void> write_all(const std::filesystem::path& path, std::string_view content);

// Replaces `path` with `content`: writes a temporary file in the same folder, syncs it and
// renames it into place, so a reader sees the old file or the new one, never a part. Creates
// missing parent folders. On failure the old file is left as it was.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view content);

// Appends `line` (a newline is added when missing) with one O_APPEND write, so lines written by
// several writers never interleave. Creates the file with mode 0666 (less the umask) and its
// parent folders.
Result<void> append_line(const std::filesystem::path& path, std::string_view line);

// True when `name` is one plain path component: not empty, not "." or "..", no separator and
// no NUL, so joining it to a folder stays inside that folder.
bool is_plain_component(std::string_view name);

// True when the relative path `rel` stays inside its base folder: no absolute path, no ".."
// component, no NUL.
bool is_contained_relative(std::string_view rel);

}  // namespace vek::file
