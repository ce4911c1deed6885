// POSIX-level file writes: plain writes, temporary-and-rename and single-call appends.
#include "vek-base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vek::file {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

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

Result<void> ensure_parent(const fs::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail_kind(ErrorKind::io, "{}: {}", parent.string(), ec.message());
  return {};
}

}  // namespace

// POSIX reads, so a failing read (a folder opened as a file, an I/O error) is reported instead
// of ending the content early as a stream would.
Result<std::string> read_all(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_kind(ErrorKind::io, "{}: {}", path.string(), errno_text(errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail_kind(ErrorKind::io, "{}: {}", path.string(), errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> write_all(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_kind(ErrorKind::io, "{}: {}", path.string(), errno_text(errno));
  auto w = write_fully(fd, content);
  if (::close(fd) != 0 && w) w = fail_kind(ErrorKind::io, "{}", errno_text(errno));
  if (!w) return fail_kind(ErrorKind::io, "{}: {}", path.string(), w.error().message);
  return {};
}

Result<void> write_atomic(const fs::path& path, std::string_view content) {
  if (auto r = ensure_parent(path); !r) return r;
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail_kind(ErrorKind::io, "{}: {}", path.string(), errno_text(errno));
  auto cleanup = [&] { ::unlink(tmpl.c_str()); };
  // mkstemp creates 0600; give the file the mode a plain create would.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  auto w = write_fully(fd, content);
  if (w && ::fsync(fd) != 0) w = fail_kind(ErrorKind::io, "{}", errno_text(errno));
  if (::close(fd) != 0 && w) w = fail_kind(ErrorKind::io, "{}", errno_text(errno));
  if (!w) {
    cleanup();
    return fail_kind(ErrorKind::io, "{}: {}", path.string(), w.error().message);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    cleanup();
    return fail_kind(ErrorKind::io, "{}: {}", path.string(), errno_text(err));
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

}  // namespace vek::file
