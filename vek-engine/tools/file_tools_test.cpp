// The built-in file tools on temporary trees: results, windows, skipped names, limits and the
// exact failure texts.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "records/json/json.hpp"
#include "vek-engine/tools/detail/builtin.hpp"
#include "vek-engine/tools/detail/common.hpp"

namespace vek::engine::tools {
namespace {

namespace fs = std::filesystem;

// Exercises the file tools against real files in a fresh temporary folder for each test. The
// fixture creates the folder, and its teardown restores the working folder and deletes the tree.
// Helpers write files, read them back and build parameter objects, while the result of a tool is
// flattened to one string so that success and failure compare alike. This parser dereferences its
// result unchecked, so tests must pass it valid JSON.
json::Value params(std::string_view text) { return *json::parse(text); }
std::string text_of(const ToolResult& r) { return r ? json::to_text(*r) : "error: " + r.error(); }

struct FileTools : ::testing::Test {
  fs::path root;
  // Captured when the fixture is built, before a test body can change the working folder.
  fs::path old_cwd = fs::current_path();

  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it picked.
    char tmpl[] = "/tmp/vek-tools-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  // Moves out of the tree before deleting it, since a test may have made root the working folder.
  void TearDown() override {
    fs::current_path(old_cwd);
    fs::permissions(root, fs::perms::owner_all);
    fs::remove_all(root);
  }
  // The stream is a temporary, so it is flushed and closed at the end of its statement and the
  // file is complete on return. Binary mode keeps "\r\n" as written.
  fs::path put(const std::string& rel, std::string_view content) {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // rest is the inside of a JSON object without its braces, such as "limit":1. The path is
  // assigned afterwards as a value, so it needs no JSON escaping.
  json::Value with_path(const fs::path& p, std::string rest = "") {
    json::Value v = params("{" + rest + "}");
    v["path"] = p.string();
    return v;
  }
};

TEST_F(FileTools, ReadFileWholeOrByLines) {
  fs::path f = put("a.txt", "one\r\ntwo\nthree\n");
  const std::string p = f.string();
  // With no window the line ends survive: 5 + 4 + 6 bytes make 15. The expected text lists its
  // keys in alphabetical order.
  EXPECT_EQ(text_of(read_file(with_path(f))),
            R"({"content":"one\r\ntwo\nthree\n","path":")" + p + R"(","size_bytes":15,"total_lines":3})");
  // Windowed reads lose "\r" and the final line end. The offsets 2.0, -1 and "2" are not counts
  // and fall back to 0, so each of those cases returns the first line. An offset past the end
  // gives empty content, not an error.
  struct Case {
    std::string extra, content;
  } cases[] = {
      {R"("limit":100)", "one\ntwo\nthree"},
      {R"("offset":1,"limit":18446744073709551615)", "two\nthree"},
      {R"("offset":5)", ""},
      {R"("limit":0)", ""},
      {R"("offset":2.0,"limit":1)", "one"},
      {R"("offset":-1,"limit":1)", "one"},
      {R"("offset":"2","limit":1)", "one"},
  };
  for (const auto& c : cases) {
    auto r = read_file(with_path(f, c.extra));
    ASSERT_TRUE(r) << c.extra;
    EXPECT_EQ(r->find("content")->as_string(), c.content) << c.extra;
    EXPECT_EQ(r->find("total_lines")->as_u64(), 3u);
  }
  // An empty file has no lines, while a lone "\n" is one empty line.
  EXPECT_EQ(read_file(with_path(put("empty", "")))->find("total_lines")->as_u64(), 0u);
  EXPECT_EQ(read_file(with_path(put("nl", "\n")))->find("total_lines")->as_u64(), 1u);
}

TEST_F(FileTools, ReadFileFailures) {
  EXPECT_EQ(text_of(read_file(params(R"({"path":5})"))), "error: missing 'path' parameter");
  // The byte 0xFF cannot occur in UTF-8, so this file fails the check whatever follows it.
  fs::path bad = put("bad.txt", "\xff\xfe");
  EXPECT_EQ(text_of(read_file(with_path(bad))),
            "error: failed to read file '" + bad.string() + "': stream did not contain valid UTF-8");
  EXPECT_EQ(text_of(read_file(with_path(root / "none"))),
            "error: failed to read file '" + (root / "none").string() + "': No such file or directory");
  EXPECT_EQ(text_of(read_file(with_path(root))), "error: failed to read file '" + root.string() + "': Is a directory");
  // A pipe with no writer is refused at once instead of waited on.
  fs::path fifo = root / "pipe";
  // A blocking open for reading would wait here for a writer and hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(text_of(read_file(with_path(fifo))), "error: failed to read file '" + fifo.string() + "': not a regular file");
}

TEST_F(FileTools, BoundedReadStopsAtTheLimit) {
  // One file tried on both sides of its size: a limit of 99 refuses it, and 100, its exact length,
  // is still allowed.
  fs::path f = put("big", std::string(100, 'x'));
  auto r = read_regular_file(f, 99);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().too_large);
  EXPECT_EQ(read_regular_file(f, 100).value().size(), 100u);
  // A device reports no size; the read stops one byte past the limit.
  auto zero = read_regular_file("/dev/zero", 10);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().reason, "not a regular file");
}

TEST_F(FileTools, RelativePathsResolveAgainstTheWorkingFolderUnnormalised) {
  put("sub/x.txt", "1");
  fs::current_path(root);
  // Asked from the system instead of taken from root, because the working folder is reported with
  // links resolved and may differ from the path mkdtemp returned.
  std::string cwd = fs::current_path().string();
  auto r = list_dir(params("{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("path")->as_string(), cwd + "/.");
  EXPECT_EQ(text_of(json::Value(r->find("entries")->as_array())),
            R"([{"is_dir":true,"name":"sub","path":")" + cwd + R"(/./sub","size_bytes":null}])");
  // The parent folders out/a do not exist yet and are created by the call. "é" is one character
  // but two bytes in UTF-8, hence bytes_written 2.
  auto w = write_file(params(R"({"path":"out/a/b.txt","content":"é"})"));
  EXPECT_EQ(text_of(w), R"({"append":false,"bytes_written":2,"path":")" + cwd + R"(/out/a/b.txt"})");
  EXPECT_EQ(read(root / "out/a/b.txt"), "é");
}

TEST_F(FileTools, ListDirSkipsHiddenAndBuildNamesAndDoesNotFollowLinks) {
  put("keep.txt", "abc");
  put(".env", "x");
  put("target/t", "x");
  put("node_modules/m", "x");
  put("__pycache__/c", "x");
  fs::create_directory(root / "dir");
  fs::create_directory_symlink(root / "dir", root / "link");
  auto r = list_dir(with_path(root));
  ASSERT_TRUE(r);
  // Keyed by name because the system lists entries in no fixed order.
  std::map<std::string, std::string> seen;
  for (const auto& e : r->find("entries")->as_array()) {
    // A copy, since path and name are erased from it to leave only the two fields under
    // comparison; the name is saved first.
    json::Value entry = e;
    std::string name = entry.find("name")->as_string();
    entry.as_object().erase("path");
    entry.as_object().erase("name");
    seen[name] = json::to_text(entry);
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"dir", R"({"is_dir":true,"size_bytes":null})"},
                                                      {"keep.txt", R"({"is_dir":false,"size_bytes":3})"},
                                                      {"link", R"({"is_dir":false,"size_bytes":null})"}}));
  fs::path file = root / "keep.txt";
  EXPECT_EQ(text_of(list_dir(with_path(file))), "error: failed to read dir '" + file.string() + "': Not a directory");
}

TEST_F(FileTools, FindFilesMatchesWholeNamesCaseSensitively) {
  // Only two of these match "*.rs". The ".bak" name fails at the end anchor, "MAIN.RS" differs in
  // case, and target is skipped. The alias link is not followed, so main.rs is not reported a
  // second time.
  put("src/main.rs", "");
  put("src/main.rs.bak", "");
  put("src/MAIN.RS", "");
  put("target/debug/x.rs", "");
  put("a?b.rs", "");
  fs::create_directory_symlink(root / "src", root / "alias");
  auto r = find_files(with_path(root, R"("pattern":"*.rs")"));
  ASSERT_TRUE(r);
  std::vector<std::string> files;
  for (const auto& f : r->find("files")->as_array()) files.push_back(f.as_string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{(root / "a?b.rs").string(), (root / "src/main.rs").string()}));
  EXPECT_FALSE(r->find("truncated")->as_bool());
  // The "?" matches any one character, here a real question mark in the file name.
  EXPECT_EQ(find_files(with_path(root, R"("pattern":"a?b.rs")"))->find("count")->as_u64(), 1u);
  // The root itself may be a link or a file.
  EXPECT_EQ(find_files(with_path(root / "alias", R"("pattern":"main.*")"))->find("count")->as_u64(), 2u);
  // A root that is a regular file is visited directly, so the pattern is tested against its own
  // name.
  EXPECT_EQ(find_files(with_path(root / "a?b.rs", R"("pattern":"a*")"))->find("count")->as_u64(), 1u);
  EXPECT_EQ(text_of(find_files(with_path(root, R"("pattern":"*","max_results":0)"))),
            R"({"count":0,"files":[],"truncated":true})");
  // Four files would match, so the cap of 2 is what limits the count.
  EXPECT_EQ(text_of(find_files(with_path(root, R"("pattern":"*","max_results":2)")))
                .find(R"("count":2)") != std::string::npos, true);
  EXPECT_EQ(text_of(find_files(params("{}"))), "error: missing 'pattern' parameter");
}

TEST_F(FileTools, GrepFilesSearchesKnownExtensionsUpToTheirSize) {
  put("a.py", "import os\r\nx = 1\nprint(x)\n");
  put("README.MD", "x = 1\n");
  put("Makefile", "x = 1\n");
  // 614401 bytes, above the 524288 that grep_files accepts. Although it is full of "x", it must
  // add no match.
  put("big.txt", std::string(600 * 1024, 'x') + "\n");
  put("bad.txt", "x\xff\n");
  auto r = grep_files(with_path(root, R"("pattern":"x")"));
  ASSERT_TRUE(r);
  const std::string a = (root / "a.py").string();
  // The second literal uses the delimiter j because its text contains )" after print(x, which
  // would end a plain raw string early.
  EXPECT_EQ(text_of(*r), R"({"count":2,"matches":[{"line":2,"path":")" + a + R"(","text":"x = 1"},{"line":3,"path":")" + a +
                             R"j(","text":"print(x)"}],"truncated":false})j");
  // An empty pattern matches every line, so the three lines of a.py are enough to reach the cap of
  // 2.
  EXPECT_EQ(grep_files(with_path(root, R"("pattern":"","max_results":2)"))->find("truncated")->as_bool(), true);
  // "1" is a string, so the default cap applies; the count is 1 because only one line starts with
  // "import".
  EXPECT_EQ(grep_files(with_path(root, R"("pattern":"^import","max_results":"1")"))->find("count")->as_u64(), 1u);
  // Only the prefix is compared, as the rest is RE2's own wording.
  EXPECT_TRUE(text_of(grep_files(with_path(root, R"("pattern":"(")"))).starts_with("error: invalid regex pattern: "));
  fs::path locked = root / "locked";
  fs::create_directory(locked);
  // Root can open the folder whatever its mode, so the check would fail there. For other users an
  // unreadable folder ends the whole search, unlike an unreadable file.
  if (::geteuid() != 0) {
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(text_of(grep_files(with_path(root, R"("pattern":"x")"))),
              "error: failed to read dir '" + locked.string() + "': Permission denied");
  }
}

TEST_F(FileTools, WriteFileReplacesOrAppends) {
  fs::path f = root / "w.txt";
  EXPECT_EQ(text_of(write_file(with_path(f, R"("content":"abc")"))),
            R"({"append":false,"bytes_written":3,"path":")" + f.string() + "\"}");
  write_file(with_path(f, R"("content":"de","append":true)"));
  EXPECT_EQ(read(f), "abcde");
  // The string "true" is not a boolean, so append counts as absent and the file is replaced,
  // leaving "z" and not "abcdez".
  write_file(with_path(f, R"("content":"z","append":"true")"));
  EXPECT_EQ(read(f), "z");
  write_file(with_path(f, R"("content":"")"));
  EXPECT_EQ(read(f), "");
  EXPECT_EQ(text_of(write_file(with_path(root, R"("content":"x")"))),
            "error: failed to write file '" + root.string() + "': Is a directory");
  // w.txt is a regular file, so it cannot serve as a parent folder. The message names that parent,
  // not the requested path, and only its beginning is compared because the system's reason
  // follows.
  fs::path under_file = root / "w.txt" / "x";
  EXPECT_EQ(text_of(write_file(with_path(under_file, R"("content":"x")"))).rfind("error: failed to create parent dir '" +
                                                                                     f.string() + "': ",
                                                                                 0),
            0u);
  EXPECT_EQ(text_of(write_file(params(R"({"path":"p"})"))), "error: missing 'content' parameter");
}

TEST_F(FileTools, FailedWritesLeaveTheOldFileWhole) {
  fs::path f = put("keep/f.txt", "original");
  // A file-size limit makes every write past 4 bytes fail, also for root.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Only the soft limit is lowered. The hard limit stays, which lets the process raise the soft
  // one again afterwards.
  rlimit small = old_limit;
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // Both results are stored and checked after the limit is restored, because it applies to every
  // file the process writes, including redirected test output.
  auto written = write_file(with_path(f, R"("content":"a longer text")"));
  // "orig" occurs once in "original", so the edit gets past its search and fails at the write.
  auto edited = edit_file(with_path(f, R"("old_text":"orig","new_text":"a longer text")"));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(text_of(written), "error: failed to write file '" + f.string() + "': File too large");
  EXPECT_EQ(text_of(edited), "error: failed to write file '" + f.string() + "': File too large");
  EXPECT_EQ(read(f), "original");
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "keep"), fs::directory_iterator()), 1);
}

TEST_F(FileTools, EditFileReplacesOneUniqueSpan) {
  // outcome holds either the JSON text of diff_summary, quotes included, or an error with {} for
  // the path. Matches do not overlap: "aa" is found once in "aaa", which becomes "ba". An empty
  // old_text fits an empty file exactly once, so it can fill one, but "abc" has 4 such places.
  // Removing "x\n" leaves the "\r\n" ends of the other lines alone.
  struct Case {
    std::string before, old_text, new_text, outcome, after;
  } cases[] = {
      {"aaa", "aa", "b", R"("replaced 1 lines with 1 lines")", "ba"},
      {"", "", "new", R"("replaced 0 lines with 1 lines")", "new"},
      {"abc", "", "x", "old_text found 4 times in '{}' and must match uniquely", "abc"},
      {"x y x", "x", "z", "old_text found 2 times in '{}' and must match uniquely", "x y x"},
      {"a\r\nx\nb\r\n", "x\n", "", R"("replaced 1 lines with 0 lines")", "a\r\nb\r\n"},
      {"abc", "q", "z", "old_text not found in '{}'", "abc"},
  };
  fs::path f = root / "e.txt";
  for (const auto& c : cases) {
    // Rewritten for each case, since a successful edit changes the file.
    put("e.txt", c.before);
    json::Value p = with_path(f);
    p["old_text"] = c.old_text;
    p["new_text"] = c.new_text;
    auto r = edit_file(p);
    std::string expected = c.outcome;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, f.string());
    if (r) {
      EXPECT_EQ(json::to_text(*r->find("diff_summary")), expected) << c.before;
      EXPECT_EQ(r->find("edited")->as_string(), f.string());
    } else {
      EXPECT_EQ(r.error(), expected) << c.before;
    }
    // Checked after failures as well: a refused edit must leave the content as it was.
    EXPECT_EQ(read(f), c.after) << c.before;
  }
  fs::path missing = root / "missing.txt";
  EXPECT_EQ(text_of(edit_file(with_path(missing, R"("old_text":"a","new_text":"b")"))),
            "error: failed to read file '" + missing.string() + "': No such file or directory");
  // A failed edit must not create the file it was asked to change.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(text_of(edit_file(with_path(f, R"("old_text":"a")"))), "error: missing 'new_text' parameter");
}

TEST(LineRule, SplitsAndCounts) {
  EXPECT_EQ(split_lines("a\nb"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\n"), (std::vector<std::string_view>{"a", ""}));
  // The "\r" between b and c stays, because only one directly before "\n" belongs to a line end.
  EXPECT_EQ(split_lines("a\r\nb\rc\n"), (std::vector<std::string_view>{"a", "b\rc"}));
  EXPECT_EQ(count_lines("\n"), 1u);
  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(count_lines("a\nb"), 2u);
}

}  // namespace
}  // namespace vek::engine::tools
