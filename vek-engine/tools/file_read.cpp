// The file reading and search tools: read_file, list_dir, find_files, grep_files.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <re2/re2.h>

#include "vek-base/utf8.hpp"
#include "vek-engine/tools/detail/builtin.hpp"
#include "vek-engine/tools/detail/common.hpp"
#include "vek-engine/tools/detail/messages.hpp"

namespace vek::engine::tools {

namespace {

using json::Value;

// The largest file read_file reads, and the largest grep_files searches.
constexpr size_t kReadLimit = 16 * 1024 * 1024;
// 524288 bytes. A larger file is passed over by grep_files without an error, whereas read_file
// reports its own limit as a failure.
constexpr size_t kGrepLimit = 512 * 1024;
// Applies when max_results is absent or not a count. An explicit 0 is kept and yields an empty
// result marked as truncated.
constexpr uint64_t kDefaultMaxResults = 50;

// Compared exactly and case-sensitively, so "README.MD" is not searched. Keep the array size in
// step with the list: an unfilled slot would be an empty text, which matches the extension of a
// name ending in a dot.
constexpr std::array<std::string_view, 27> kGrepExtensions = {
    "c",   "h",   "cc",  "cs",  "go",  "js",  "kt",   "md",   "py",   "rb",   "rs",   "sh",   "ts",  "cpp",
    "css", "ini", "jsx", "sql", "tsx", "txt", "xml",  "yml",  "html", "java", "json", "toml", "yaml"};

ToolResult fail(std::string text) { return std::unexpected(std::move(text)); }

// The default "." is joined as it stands, so results then show paths such as "/work/./a.txt".
std::string root_param(const Value& params) {
  const std::string* p = text_param(params, "path");
  return p ? *p : std::string(".");
}

// A bad pattern does not throw; it leaves an object whose ok() is false, so callers test that
// before matching. Logging is off because they return the error text themselves.
std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<RE2>(pattern, options);
}

// The text after the last "." of a file name; none when there is no dot or the only dot leads.
std::optional<std::string_view> extension(std::string_view name) {
  // "a.tar.gz" gives "gz", ".env" gives none, and "a." gives an empty text rather than none.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

ToolResult read_file(const Value& params) {
  const std::string* path_param = text_param(params, "path");
  if (!path_param) return fail(msg::missing("path"));
  auto offset = count_param(params, "offset").value_or(0);
  auto limit = count_param(params, "limit");
  auto path = resolve_path(*path_param);
  if (!path) return fail(path.error());
  // The lossy text is for messages and the result only; the file is opened through the real path.
  const std::string shown = path_text(*path);
  auto text = read_regular_file(*path, kReadLimit);
  if (!text) return fail(msg::read_file_failed(shown, text.error().reason));
  // Checked over the whole file, so a bad byte outside the requested lines also fails the call.
  if (!utf8::is_valid(*text)) return fail(msg::read_file_failed(shown, msg::kNotUtf8));
  const size_t total = count_lines(*text);
  std::string content;
  // Without a window the text is returned byte for byte. Any limit or non-zero offset goes through
  // the line splitter, which drops "\r" before "\n" and the final line end.
  if (!limit && offset == 0) {
    content = *text;
  } else {
    auto lines = split_lines(*text);
    size_t start = static_cast<size_t>(std::min<uint64_t>(offset, total));
    // The limit is cut to the lines that remain before it is added, so a huge value cannot wrap.
    // With 3 lines, offset 1 and limit 2^64-1, it becomes 2 and end is 3.
    size_t end = limit ? static_cast<size_t>(std::min<uint64_t>(total, start + std::min<uint64_t>(*limit, total - start)))
                       : total;
    for (size_t i = start; i < end; ++i) {
      if (i > start) content += '\n';
      content += lines[i];
    }
  }
  return Value::object({{"path", shown},
                        {"content", std::move(content)},
                        {"size_bytes", static_cast<uint64_t>(text->size())},
                        {"total_lines", static_cast<uint64_t>(total)}});
}

ToolResult list_dir(const Value& params) {
  auto path = resolve_path(root_param(params));
  if (!path) return fail(path.error());
  const std::string shown = path_text(*path);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path->c_str()), &::closedir);
  if (!dir) return fail(msg::read_dir_failed(shown, os_error(errno)));
  json::Array entries;
  for (;;) {
    // Cleared before each readdir so that a null result with errno still 0 means the end of the
    // folder.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return fail(msg::read_dir_entry_failed(os_error(errno)));
      break;
    }
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = utf8::lossy(raw);
    if (is_skipped_name(name)) continue;
    fs::path entry_path = *path / std::string(raw);
    struct stat st{};
    if (::lstat(entry_path.c_str(), &st) != 0) return fail(msg::metadata_failed(name, os_error(errno)));
    // Only regular files carry a size; folders, links and the rest get null. As lstat was used, a
    // link to a folder has is_dir false.
    entries.push_back(Value::object({{"name", name},
                                     {"path", path_text(entry_path)},
                                     {"is_dir", S_ISDIR(st.st_mode)},
                                     {"size_bytes", S_ISREG(st.st_mode) ? Value(static_cast<uint64_t>(st.st_size)) : Value()}}));
  }
  return Value::object({{"path", shown}, {"entries", Value(std::move(entries))}});
}

ToolResult find_files(const Value& params) {
  const std::string* pattern = text_param(params, "pattern");
  if (!pattern) return fail(msg::missing("pattern"));
  const uint64_t max_results = count_param(params, "max_results").value_or(kDefaultMaxResults);
  auto root = resolve_path(root_param(params));
  if (!root) return fail(root.error());
  // "*" any run, "?" one character, everything else itself.
  std::string expr = "^";
  // The loop has no step of its own: decode moves i past one whole character, so "?" stands for a
  // character and not a byte. "a?b.rs" becomes "^a.b\.rs$".
  for (size_t i = 0; i < pattern->size();) {
    size_t start = i;
    utf8::decode(*pattern, i);
    std::string_view ch(pattern->data() + start, i - start);
    if (ch == "*") {
      expr += ".*";
    } else if (ch == "?") {
      expr += '.';
    } else {
      expr += RE2::QuoteMeta(ch);
    }
  }
  expr += '$';
  auto re = compile(expr);
  if (!re->ok()) return fail(msg::invalid_glob(re->error()));
  json::Array files;
  auto walked = walk_files(*root, [&](const fs::path& file) {
    // Returning ends only this visit. The walk goes on, so a folder that cannot be read still
    // fails the call after the cap is reached.
    if (files.size() >= max_results) return;
    const std::string name = file.filename().native();
    if (name.empty() || !utf8::is_valid(name)) return;
    if (RE2::FullMatch(name, *re)) files.emplace_back(path_text(file));
  });
  if (walked) return fail(std::move(*walked));
  // Taken before the array is moved into the result. In the next line, truncated means the cap was
  // reached, not that further files exist: exactly 50 matches under the default also set it.
  const uint64_t count = files.size();
  return Value::object({{"files", Value(std::move(files))}, {"count", count}, {"truncated", count >= max_results}});
}

ToolResult grep_files(const Value& params) {
  const std::string* pattern = text_param(params, "pattern");
  if (!pattern) return fail(msg::missing("pattern"));
  const uint64_t max_results = count_param(params, "max_results").value_or(kDefaultMaxResults);
  auto root = resolve_path(root_param(params));
  if (!root) return fail(root.error());
  // The pattern is used as given and may match anywhere in a line, unlike the anchored name match
  // in find_files.
  auto re = compile(*pattern);
  if (!re->ok()) return fail(msg::invalid_regex(re->error()));
  json::Array matches;
  auto walked = walk_files(*root, [&](const fs::path& file) {
    if (matches.size() >= max_results) return;
    const std::string name = file.filename().native();
    auto ext = extension(name);
    // Tested before the read, so files of other kinds are never opened.
    if (!ext || std::find(kGrepExtensions.begin(), kGrepExtensions.end(), *ext) == kGrepExtensions.end()) return;
    // Unreadable, oversized and non-UTF-8 files are passed over silently.
    auto text = read_regular_file(file, kGrepLimit);
    if (!text || !utf8::is_valid(*text)) return;
    const std::string shown = path_text(file);
    uint64_t number = 0;
    // The lines are views into text, which stays alive for the whole loop. Numbers start at 1, and
    // lines without a match count too.
    for (std::string_view line : split_lines(*text)) {
      ++number;
      if (!RE2::PartialMatch(line, *re)) continue;
      matches.push_back(Value::object({{"path", shown}, {"line", number}, {"text", line}}));
      // Leaves this file at the cap; the check at the top of the lambda then turns away the files
      // that follow.
      if (matches.size() >= max_results) break;
    }
  });
  if (walked) return fail(std::move(*walked));
  const uint64_t count = matches.size();
  return Value::object({{"matches", Value(std::move(matches))}, {"count", count}, {"truncated", count >= max_results}});
}

}  // namespace vek::engine::tools
