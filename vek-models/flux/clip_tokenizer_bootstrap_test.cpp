// The CLIP tokenizer.json written from vocab.json and merges.txt: the merge lines kept, the
// layout, and the failures before anything is written.
#include "vek-models/flux/detail/clip_tokenizer_bootstrap.hpp"

#include <gtest/gtest.h>

#include "records/json/json.hpp"
#include "vek-base/file.hpp"

namespace fs = std::filesystem;
using namespace vek::backend;

namespace {

// Each test builds its input files in a temporary folder of its own, runs the bootstrap on them,
// and inspects the written text or the error. The destructor removes the folder even when a failed
// ASSERT leaves the test early. put returns the full path, so a file can be created directly in
// the argument of the call under test.
struct Folder {
  fs::path dir;
  Folder() {
    char tmpl[] = "/tmp/clip-bootstrap-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Folder() { fs::remove_all(dir); }
  fs::path put(const std::string& name, const std::string& text) const {
    vek::file::write_all(dir / name, text).value();
    return dir / name;
  }
};

TEST(ClipBootstrap, MergeLinesSplitAtTheirFirstBlank) {
  // One line for each rule: "#version" and "#x y" are skipped as comments, "lonely" has no blank,
  // "a b c" splits once, and the carriage returns after "t h" and "d e" must not reach the pairs.
  const std::string text = "#version: 0.2\r\nt h\n\nlonely\na b c\nd e\r\n#x y\n";
  EXPECT_EQ(vek::json::to_text(clip_merge_pairs(text)), R"([["t","h"],["a","b c"],["d","e"]])");
  EXPECT_EQ(vek::json::to_text(clip_merge_pairs("")), "[]");
}

TEST(ClipBootstrap, WritesTheFixedSettingsAroundTheSortedVocabulary) {
  Folder f;
  // The keys are deliberately out of order; in the output "<" (0x3C) must come before "a" (0x61)
  // and "a" before "z" (0x7A).
  const fs::path vocab = f.put("vocab.json", R"({"z</w>": 0, "a": 1, "<|endoftext|>": 5})");
  const fs::path merges = f.put("merges.txt", "");
  ASSERT_TRUE(synthesize_clip_tokenizer(vocab, merges, f.dir / "tokenizer.json").has_value());
  const std::string out = vek::file::read_all(f.dir / "tokenizer.json").value();
  EXPECT_TRUE(out.starts_with("{\n  \"added_tokens\": [\n    {\n      \"content\": \"<|startoftext|>\",\n      \"id\": 49406,"));
  EXPECT_FALSE(out.ends_with("\n"));
  EXPECT_NE(out.find("\"merges\": [],"), std::string::npos);
  EXPECT_LT(out.find("\"<|endoftext|>\": 5"), out.find("\"a\": 1"));
  EXPECT_LT(out.find("\"a\": 1"), out.find("\"z</w>\": 0"));
  auto doc = vek::json::parse(out).value();
  // The vocabulary above gives this token the id 5, yet the added token keeps the fixed 49407.
  EXPECT_EQ(doc.find("added_tokens")->as_array()[1].find("id")->as_i64(), 49407);
  EXPECT_EQ(doc.find("model")->find("continuing_subword_prefix")->as_string(), "");
  EXPECT_EQ(doc.find("post_processor")->find("type")->as_string(), "RobertaProcessing");
  // The length after a round trip through JSON shows that no backslash of the pattern was lost or
  // doubled by escaping.
  EXPECT_EQ(doc.find("pre_tokenizer")->find("pretokenizers")->as_array()[0].find("pattern")->find("Regex")->as_string().size(),
            91u);
  // A vocabulary that is an empty array is copied as it is.
  const fs::path list = f.put("list.json", "[] \n");
  ASSERT_TRUE(synthesize_clip_tokenizer(list, merges, f.dir / "list_out.json").has_value());
  EXPECT_NE(vek::file::read_all(f.dir / "list_out.json")->find("\"vocab\": []"), std::string::npos);
}

TEST(ClipBootstrap, FailuresNameTheFileAndWriteNothing) {
  Folder f;
  const fs::path merges = f.put("merges.txt", "a b\n");
  const fs::path out = f.dir / "tokenizer.json";
  auto missing = synthesize_clip_tokenizer(f.dir / "nope.json", merges, out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "read " + (f.dir / "nope.json").string() + ": No such file or directory");
  // A complete object followed by a stray "x", so the parser has to reject trailing text as well
  // as broken syntax.
  const fs::path bad = f.put("bad.json", "{\"a\": 1} x");
  auto parse = synthesize_clip_tokenizer(bad, merges, out);
  ASSERT_FALSE(parse.has_value());
  EXPECT_TRUE(parse.error().message.starts_with("parse " + bad.string() + ": ")) << parse.error().message;
  // Both inputs are valid here; only the absent folder "no" makes the call fail, at the write
  // step.
  auto unwritable = synthesize_clip_tokenizer(f.put("v.json", "{}"), merges, f.dir / "no" / "tokenizer.json");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(unwritable.error().message.starts_with("write " + (f.dir / "no" / "tokenizer.json").string() + ": "));
  // Covers the first two calls, which were both given this output path.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
