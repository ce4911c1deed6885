// POSIX-level file access: bounded non-blocking reads, temporary-and-rename and single-call
// appends.
#include "vek-base/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "vek-base/id.hpp"

namespace vek::file {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

Result<void> ensure_parent(const fs::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail_kind(ErrorKind::io, "{}: {}", parent.string(), ec.message());
  return {};
}

// Puts the written temporary file `tmp` in place of `path`; 0 or an error number. Without a
// sync, a regular file in the way is swapped with the new one and its old content unlinked:
// ext4 starts writing a file's data out when a plain rename replaces another (its guard for
// replacements that were not synced), about 0.1 ms, and readers see one whole file or the other
// either way.
int put_in_place(const char* tmp, const char* path, Sync sync) {
  struct stat st;
  if (sync == Sync::none && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    if (::renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
      ::unlink(tmp);
      return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) return errno;  // else no swap here
  }
  return ::rename(tmp, path) == 0 ? 0 : errno;
}

// A writer holds its temporary file locked until the file has its final name, so one that is
// not locked belongs to a writer that died (a kill, a power cut). A file this young may be one
// whose writer has made it and not yet locked it, and is left alone.
constexpr int kStaleAfterSeconds = 2;

// Removes the temporary files of `path` (".{name}.tmp-*") that dead writers left behind. A
// temporary file a live writer holds is never touched, whichever process it is in.
void remove_stale_temps(const fs::path& path) {
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string prefix = fmt::format(".{}.tmp-", path.filename().string());
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return;
  const int dfd = ::dirfd(dir);
  const time_t now = ::time(nullptr);
  while (const dirent* e = ::readdir(dir)) {
    if (!std::string_view(e->d_name).starts_with(prefix)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime < kStaleAfterSeconds) continue;
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    // Unlinked only while this lock shows nobody holds it, and only if the name is still it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && held.st_ino == st.st_ino &&
        held.st_dev == st.st_dev)
      ::unlinkat(dfd, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

// Makes the rename into `path` itself durable: the folder's entry is synced too, so after a
// power cut the name holds the new file rather than the old one or none. 0 or an error number;
// a file system that cannot sync folders (EINVAL) has nothing more to do.
int sync_folder_of(const fs::path& path) {
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

std::expected<std::string, ReadFailure> read_regular(const fs::path& path, size_t max_bytes) {
  auto os = [](int err) { return std::unexpected(ReadFailure{ReadFailure::Why::os, err}); };
  auto refused = [](ReadFailure::Why why) { return std::unexpected(ReadFailure{why, 0}); };
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os(errno);
  if (S_ISDIR(st.st_mode)) return os(EISDIR);
  if (!S_ISREG(st.st_mode)) return refused(ReadFailure::Why::not_regular);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return refused(ReadFailure::Why::too_large);
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t used = 0;
  // The file may grow while it is read: stop one byte past the limit.
  for (;;) {
    if (used == out.size()) {
      if (out.size() > max_bytes) return refused(ReadFailure::Why::too_large);
      out.resize(std::min(std::min(max_bytes, SIZE_MAX - 1) + 1, std::max<size_t>(out.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os(errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  if (out.size() > max_bytes) return refused(ReadFailure::Why::too_large);
  return out;
}

Result<void> write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_kind(ErrorKind::io, "{}", errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

class ReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vek.file"; }
  std::string message(int) const override { return "not a regular file"; }
};

std::string reason(const ReadFailure& failure, size_t max_bytes) {
  switch (failure.why) {
    case ReadFailure::Why::os: break;
    case ReadFailure::Why::not_regular: return failure.code().message();
    case ReadFailure::Why::too_large: return fmt::format("larger than {} bytes", max_bytes);
  }
  return errno_text(failure.os_error);
}

}  // namespace

std::error_code ReadFailure::code() const {
  static const ReadCategory category;
  switch (why) {
    case Why::os: break;
    case Why::not_regular: return {1, category};
    case Why::too_large: return {EFBIG, std::generic_category()};
  }
  return {os_error, std::generic_category()};
}

Result<std::string> read_all(const fs::path& path, size_t max_bytes) {
  auto r = read_regular(path, max_bytes);
  if (!r) return fail_kind(ErrorKind::io, "{}: {}", path.string(), reason(r.error(), max_bytes));
  return std::move(*r);
}

Result<TempFile> create_temp_beside(const fs::path& target, std::string_view tag) {
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string stem = (dir / fmt::format(".{}.{}-", target.filename().string(), tag)).string();
  // O_EXCL with a random name does what mkstemp does, but with the mode a plain create gets:
  // the kernel applies the umask, so nobody has to read it (reading it means changing it).
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = stem + short_id();
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile{fd, std::move(name)};
    if (errno != EEXIST) return fail_kind(ErrorKind::io, "{}: {}", target.string(), errno_text(errno));
  }
  return fail_kind(ErrorKind::io, "{}: {}", target.string(), errno_text(EEXIST));
}

Result<void> write_all(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_kind(ErrorKind::io, "{}: {}", path.string(), errno_text(errno));
  auto w = write_fully(fd, content);
  if (::close(fd) != 0 && w) w = fail_kind(ErrorKind::io, "{}", errno_text(errno));
  if (!w) return fail(w.error().wrapped(path.string() + ": "));
  return {};
}

Result<void> write_atomic(const fs::path& path, std::string_view content, Parents parents, Sync sync) {
  if (parents == Parents::create) {
    if (auto r = ensure_parent(path); !r) return r;
  }
  remove_stale_temps(path);
  auto tmp = create_temp_beside(path, "tmp");
  if (!tmp) return fail(tmp.error());
  // Held until the file has its name, and released by the kernel when the writer dies.
  Result<void> w = ::flock(tmp->fd, LOCK_EX | LOCK_NB) == 0 ? Result<void>() : fail_kind(ErrorKind::io, "{}", errno_text(errno));
  if (w) w = write_fully(tmp->fd, content);
  if (w && sync == Sync::before_rename && ::fsync(tmp->fd) != 0) w = fail_kind(ErrorKind::io, "{}", errno_text(errno));
  if (int err = w ? put_in_place(tmp->path.c_str(), path.c_str(), sync) : 0; err != 0)
    w = fail_kind(ErrorKind::io, "{}", errno_text(err));
  if (::close(tmp->fd) != 0 && w) w = fail_kind(ErrorKind::io, "{}", errno_text(errno));
  if (!w) {
    ::unlink(tmp->path.c_str());
    return fail(w.error().wrapped(path.string() + ": "));
  }
  if (sync == Sync::before_rename) {
    if (int err = sync_folder_of(path); err != 0)
      return fail_kind(ErrorKind::io, "{}: sync folder: {}", path.string(), errno_text(err));
  }
  return {};
}

Result<void> append_line(const fs::path& path, std::string_view line) {
  if (auto r = ensure_parent(path); !r) return r;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail_kind(ErrorKind::io, "{}: {}", path.string(), errno_text(errno));
  std::string buf;
  std::string_view data = line;
  if (line.empty() || line.back() != '\n') {
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    data = buf;
  }
  // One write call: with O_APPEND the kernel places it whole at the end of the file.
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return fail_kind(ErrorKind::io, "{}: {}", path.string(), errno_text(err));
  if (static_cast<size_t>(n) != data.size())
    return fail_kind(ErrorKind::io, "{}: short write", path.string());
  return {};
}

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0' || c == '\\') return false;
  return true;
}

bool is_contained_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::expected<PrivateTempDir, std::error_code> PrivateTempDir::create(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(std::error_code(errno, std::system_category()));
  return PrivateTempDir(fs::path(std::move(tmpl)));
}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
  if (this != &other) {
    PrivateTempDir old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateTempDir::~PrivateTempDir() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

fs::path PrivateTempDir::release() { return std::exchange(path_, {}); }

}  // namespace vek::file
