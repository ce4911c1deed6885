// File helpers: bounded reads of regular files, atomic rewrites, temporary files beside their
// target, and single-write appends of JSON lines. None of them changes process-wide state (the
// umask, the working folder), so any thread may call them at any time.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "vek-base/error.hpp"

namespace vek::file {

// The largest file `read_all` takes unless the caller names another limit.
inline constexpr size_t kReadLimit = size_t{256} << 20;

// Why `read_regular` refused: the operating system's error number (a folder is EISDIR), a file
// that is not a regular one (a FIFO, a device, a socket), or one larger than the limit.
struct ReadFailure {
  enum class Why { os, not_regular, too_large };
  Why why = Why::os;
  int os_error = 0;
  // As an error code: the system's for `os`, EFBIG for `too_large`, and for `not_regular` one of
  // this library's whose message is "not a regular file".
  std::error_code code() const;
};

// The content of the regular file at `path`, at most `max_bytes` of it. The file is opened
// without blocking, so a FIFO or a device is refused at once instead of waited on or read
// without end; a file that grows past the limit while it is read is refused too.
std::expected<std::string, ReadFailure> read_regular(const std::filesystem::path& path, size_t max_bytes);

// `read_regular` with its failure as an io error "{path}: {why}": the system's text, "not a
// regular file" or "larger than {max_bytes} bytes".
Result<std::string> read_all(const std::filesystem::path& path, size_t max_bytes = kReadLimit);

// Writes `content` to `path`, creating or truncating the file (mode 0666 less the umask);
// creates no folder. A failure may leave part of the content written.
Result<void> write_all(const std::filesystem::path& path, std::string_view content);

enum class Parents { create, must_exist };

// Whether a replacement reaches the disk before it takes the old file's place. Without the sync
// the rename still keeps readers and a crashed process from ever seeing a part, but a power cut
// may lose the newest content (or leave the file empty): only for files rewritten so often that
// the next write repairs them, where a sync on every write would cost more than it keeps. Such a
// write also keeps the file system from starting the write-out itself (ext4 does on a rename
// over a file).
enum class Sync { before_rename, none };

// Replaces `path` with `content`: writes a temporary file in the same folder, syncs it (unless
// told not to), renames it into place and syncs the folder, so a reader sees the old file or the
// new one, never a part, and after a power cut the name holds one of them whole. The temporary
// file stays locked until renamed; those of `path` that dead writers left (unlocked, older than
// two seconds) are removed first. Creates missing parent folders unless told they must exist. The file gets mode 0666 less
// the umask, as a plain create would. On failure the old file is left as it was.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view content,
                          Parents parents = Parents::create, Sync sync = Sync::before_rename);

// A new, empty file beside `target` with a random name ".{name}.{tag}-{random}", opened for
// writing with mode 0666 less the umask. The caller closes `fd` and renames or unlinks `path`.
struct TempFile {
  int fd = -1;
  std::string path;
};
Result<TempFile> create_temp_beside(const std::filesystem::path& target, std::string_view tag);

// Writes all of `data` to `fd`, resuming short writes; the error's message is the system's text.
Result<void> write_fully(int fd, std::string_view data);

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

// A new folder "{prefix}{random}" under the system temporary folder, made by mkdtemp: mode 0700
// and a name nobody else holds, so nothing another user put there is ever taken over. Removed
// with its content when dropped, unless released first.
class PrivateTempDir {
 public:
  static std::expected<PrivateTempDir, std::error_code> create(std::string_view prefix);
  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir();

  const std::filesystem::path& path() const { return path_; }
  // Keeps the folder; the caller removes it.
  std::filesystem::path release();

 private:
  explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace vek::file
