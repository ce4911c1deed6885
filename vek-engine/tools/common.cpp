// Parameters, paths, lines, walks and bounded reads of the built-in file tools.
#include "vek-engine/tools/detail/common.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "vek-base/file.hpp"
#include "vek-base/utf8.hpp"
#include "vek-engine/tools/detail/messages.hpp"

namespace vek::engine::tools {

// Supplies the file tools with typed parameter lookup, absolute paths, line handling, a recursive
// walk and bounded reads. Parameters of the wrong type come back as absent, so callers handle both
// cases in one branch. Failures travel as finished message texts or as a reason that the caller
// puts into its own message. The functions share no state; the pointer returned here and the views
// from the line splitter point into the caller's data and must not outlive it.
const std::string* text_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<uint64_t> count_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  if (!v || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

std::optional<bool> flag_param(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

std::string os_error(int err) { return std::error_code(err, std::system_category()).message(); }

std::expected<fs::path, std::string> resolve_path(std::string_view text) {
  if (text.starts_with('/')) return fs::path(std::string(text));
  std::string cwd;
  // ERANGE means the buffer was too small, so it doubles (256, 512, 1024) until the folder fits;
  // other errors end the attempt.
  for (size_t size = 256;; size *= 2) {
    cwd.resize(size);
    if (::getcwd(cwd.data(), size)) break;
    if (errno != ERANGE) return std::unexpected(msg::no_working_dir(os_error(errno)));
  }
  // Cuts the string back to the text before the terminating zero; otherwise the unused buffer
  // bytes would end up inside the path.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  // The root folder already ends in "/", so "x" there becomes "/x" and not "//x".
  if (!cwd.ends_with('/')) cwd += '/';
  cwd += text;
  return fs::path(std::move(cwd));
}

std::string path_text(const fs::path& p) { return utf8::lossy(p.native()); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A "\r" goes only when a "\n" follows it; on an unterminated last line it stays as content.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Must agree with split_lines, because read_file uses this total to index its result. "a\nb" has
// one "\n" plus an unterminated tail, giving 2; "a\n" gives 1.
size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return text.back() == '\n' ? n : n + 1;
}

bool is_skipped_name(std::string_view name) {
  return name.starts_with('.') || name == "target" || name == "__pycache__" || name == "node_modules";
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace

std::optional<std::string> walk_files(const fs::path& root, const std::function<void(const fs::path&)>& visit) {
  struct stat st{};
  if (::stat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    visit(root);
    return std::nullopt;
  }
  // An explicit stack instead of recursion: the tree's depth comes from outside.
  struct Frame {
    fs::path path;
    DirHandle dir;
  };
  std::vector<Frame> stack;
  DirHandle first(::opendir(root.c_str()));
  if (!first) return msg::read_dir_failed(path_text(root), os_error(errno));
  stack.push_back(Frame{root, std::move(first)});
  while (!stack.empty()) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because the calls in between, including visit, may have set it.
    errno = 0;
    dirent* e = ::readdir(stack.back().dir.get());
    if (!e) {
      if (errno != 0) return msg::read_dir_entry_failed(os_error(errno));
      stack.pop_back();
      continue;
    }
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    // Skipping a folder here prunes everything below it. The root's own name is not tested.
    if (is_skipped_name(utf8::lossy(raw))) continue;
    // Built from the raw bytes, not the lossy text, so that names with invalid UTF-8 can still be
    // opened.
    fs::path path = stack.back().path / std::string(raw);
    struct stat entry{};
    // lstat reports a link as a link, which is neither folder nor regular file below, so link
    // cycles cannot trap the walk.
    if (::lstat(path.c_str(), &entry) != 0) return msg::metadata_failed(path_text(path), os_error(errno));
    if (S_ISDIR(entry.st_mode)) {
      DirHandle sub(::opendir(path.c_str()));
      if (!sub) return msg::read_dir_failed(path_text(path), os_error(errno));
      stack.push_back(Frame{std::move(path), std::move(sub)});
    } else if (S_ISREG(entry.st_mode)) {
      visit(path);
    }
  }
  return std::nullopt;
}

std::expected<std::string, ReadFailure> read_regular_file(const fs::path& path, size_t max_bytes) {
  auto text = file::read_regular(path, max_bytes);
  if (text) return std::move(*text);
  switch (text.error().why) {
    case file::ReadFailure::Why::too_large:
      return std::unexpected(ReadFailure{msg::too_large(max_bytes), true});
    case file::ReadFailure::Why::not_regular:
      return std::unexpected(ReadFailure{std::string(msg::kNotRegular)});
    case file::ReadFailure::Why::os:
      break;
  }
  return std::unexpected(ReadFailure{os_error(text.error().os_error)});
}

}  // namespace vek::engine::tools
