// The file writing and editing tools: write_file, edit_file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vek-base/file.hpp"
#include "vek-base/utf8.hpp"
#include "vek-engine/tools/detail/builtin.hpp"
#include "vek-engine/tools/detail/common.hpp"
#include "vek-engine/tools/detail/messages.hpp"

namespace vek::engine::tools {

namespace {

using json::Value;

// The largest file edit_file reads.
constexpr size_t kEditLimit = 16 * 1024 * 1024;

ToolResult fail(std::string text) { return std::unexpected(std::move(text)); }

// The reason of a failed atomic write, without the path the helper puts in front of it.
std::string write_reason(const fs::path& path, const Error& e) {
  // The message is only viewed here, and the prefix is dropped when it matches exactly: for path
  // /a/b, "/a/b: disk full" becomes "disk full". A message without that prefix is returned whole.
  std::string_view m = e.message;
  std::string prefix = path.string() + ": ";
  if (m.starts_with(prefix)) m.remove_prefix(prefix.size());
  return std::string(m);
}

// Writes beside the file and renames into place, so a failed write never leaves a part.
std::optional<std::string> replace_file(const fs::path& path, std::string_view content, const std::string& shown) {
  auto written = file::write_atomic(path, content);
  if (!written) return msg::write_failed(shown, write_reason(path, written.error()));
  return std::nullopt;
}

// Adds to the end of the file, creating it when missing. Unlike replace_file it works in place, so
// after a failure the bytes already written stay in the file.
std::optional<std::string> append_file(const fs::path& path, std::string_view content, const std::string& shown) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return msg::open_failed(shown, os_error(errno));
  std::optional<std::string> error;
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      error = msg::append_failed(shown, os_error(errno));
      break;
    }
    // A write may take fewer bytes than asked. If 10 are left and 4 go out, the next round starts
    // at the fifth.
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return error;
}

// Counts matches that don't overlap: "aa" is found twice in "aaaa". An empty needle matches before
// each character and at the end, so "abc" gives 4 and an empty text gives 1.
size_t count_occurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return utf8::char_count(text) + 1;
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace

ToolResult write_file(const Value& params) {
  const std::string* path_param = text_param(params, "path");
  if (!path_param) return fail(msg::missing("path"));
  const std::string* content = text_param(params, "content");
  if (!content) return fail(msg::missing("content"));
  const bool append = flag_param(params, "append").value_or(false);
  auto path = resolve_path(*path_param);
  if (!path) return fail(path.error());
  const std::string shown = path_text(*path);
  // A bare file name has no parent to create. Folders that exist already are no error, and new
  // ones remain even if the write then fails.
  if (fs::path parent = path->parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(msg::create_parent_failed(path_text(parent), ec.message()));
  }
  auto error = append ? append_file(*path, *content, shown) : replace_file(*path, *content, shown);
  if (error) return fail(std::move(*error));
  // The count is the size of this call's content, not of the whole file after an append.
  return Value::object({{"path", shown}, {"bytes_written", static_cast<uint64_t>(content->size())}, {"append", append}});
}

ToolResult edit_file(const Value& params) {
  const std::string* path_param = text_param(params, "path");
  if (!path_param) return fail(msg::missing("path"));
  const std::string* old_text = text_param(params, "old_text");
  if (!old_text) return fail(msg::missing("old_text"));
  const std::string* new_text = text_param(params, "new_text");
  if (!new_text) return fail(msg::missing("new_text"));
  auto path = resolve_path(*path_param);
  if (!path) return fail(path.error());
  const std::string shown = path_text(*path);
  auto text = read_regular_file(*path, kEditLimit);
  if (!text) return fail(msg::read_file_failed(shown, text.error().reason));
  // Checked before counting, which counts characters when old_text is empty.
  if (!utf8::is_valid(*text)) return fail(msg::read_file_failed(shown, msg::kNotUtf8));
  const size_t count = count_occurrences(*text, *old_text);
  if (count == 0) return fail(msg::old_text_not_found(shown));
  // Exactly one match is required, so the edit can't land in the wrong place. An empty old_text
  // therefore passes only for an empty file, which new_text then fills.
  if (count > 1) return fail(msg::old_text_not_unique(count, shown));
  std::string updated = *text;
  updated.replace(old_text->empty() ? 0 : text->find(*old_text), old_text->size(), *new_text);
  if (auto error = replace_file(*path, updated, shown)) return fail(std::move(*error));
  return Value::object({{"edited", shown}, {"diff_summary", msg::diff_summary(count_lines(*old_text), count_lines(*new_text))}});
}

}  // namespace vek::engine::tools
