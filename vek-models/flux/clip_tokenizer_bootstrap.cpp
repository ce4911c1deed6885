// The CLIP tokenizer.json written from vocab.json and merges.txt.
#include "vek-models/flux/detail/clip_tokenizer_bootstrap.hpp"

#include "records/json/json.hpp"
#include "vek-base/file.hpp"
#include "vek-models/flux/detail/flux_errors.hpp"

namespace vek::backend {

namespace fs = std::filesystem;
using json::Value;

namespace {

// synthesize_clip_tokenizer reads and parses the vocabulary, then reads the merges, and only after
// that builds the document and writes it, so a bad input returns before the output is touched.
// clip_merge_pairs and clip_tokenizer_document do no file access and report no errors. The
// vocabulary is not checked beyond being valid JSON: whatever value was parsed goes into the model
// section as it is.
constexpr std::string_view kSplitPattern =
    R"(<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+)";

Value added_token(std::string_view content, unsigned id) {
  return Value::object({{"content", content},
                        {"id", id},
                        {"lstrip", false},
                        {"normalized", true},
                        {"rstrip", false},
                        {"single_word", false},
                        {"special", true}});
}

// Puts the path in front of the plain system message, giving texts such as "read /x/vocab.json: No
// such file or directory".
Result<std::string> read_text(const fs::path& p) {
  auto text = file::read_regular(p, file::kReadLimit);
  if (!text) return fail(Error(flux_errors::bootstrap_read(p.string(), text.error().code().message())));
  return std::move(*text);
}

}  // namespace

Value clip_merge_pairs(std::string_view text) {
  json::Array pairs;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then lands one past the
    // size, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Has to come before the empty check, so that a blank line with a Windows line ending also
    // counts as empty.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    // Only the first blank separates, so "a b c" becomes the pair "a" and "b c".
    pairs.push_back(Value::array({line.substr(0, blank), line.substr(blank + 1)}));
  }
  return Value(std::move(pairs));
}

Value clip_tokenizer_document(Value vocab, Value merges) {
  Value model = Value::object({{"byte_fallback", false},
                               {"continuing_subword_prefix", ""},
                               {"dropout", nullptr},
                               {"end_of_word_suffix", "</w>"},
                               {"fuse_unk", false},
                               {"ignore_merges", false},
                               {"merges", std::move(merges)},
                               {"type", "BPE"},
                               {"unk_token", "<|endoftext|>"},
                               {"vocab", std::move(vocab)}});
  // The steps run in this order: NFC composition, each run of whitespace replaced by one space,
  // then lowercasing. "A \n B" becomes "a b".
  Value normalizer = Value::object(
      {{"normalizers",
        Value::array({Value::object({{"type", "NFC"}}),
                      Value::object({{"content", " "}, {"pattern", Value::object({{"Regex", "\\s+"}})}, {"type", "Replace"}}),
                      Value::object({{"type", "Lowercase"}})})},
       {"type", "Sequence"}});
  // With "invert" set, the pattern describes the pieces to keep and "Removed" drops what lies
  // between them. "it's 42" gives "it", "'s", "4" and "2", since a digit matches alone. ByteLevel
  // has its own regex turned off so that it does not split these pieces again.
  Value pre_tokenizer = Value::object(
      {{"pretokenizers",
        Value::array({Value::object({{"behavior", "Removed"},
                                     {"invert", true},
                                     {"pattern", Value::object({{"Regex", kSplitPattern}})},
                                     {"type", "Split"}}),
                      Value::object({{"add_prefix_space", false},
                                     {"trim_offsets", true},
                                     {"type", "ByteLevel"},
                                     {"use_regex", false}})})},
       {"type", "Sequence"}});
  // Puts the start token before the text and the end token after it. The two ids are constants,
  // not looked up in the vocabulary, and must stay equal to those in added_tokens below.
  Value post = Value::object({{"add_prefix_space", false},
                              {"cls", Value::array({"<|startoftext|>", 49406})},
                              {"sep", Value::array({"<|endoftext|>", 49407})},
                              {"trim_offsets", false},
                              {"type", "RobertaProcessing"}});
  return Value::object(
      {{"added_tokens", Value::array({added_token("<|startoftext|>", 49406), added_token("<|endoftext|>", 49407)})},
       {"decoder", Value::object({{"add_prefix_space", true}, {"trim_offsets", true}, {"type", "ByteLevel"}, {"use_regex", true}})},
       {"model", std::move(model)},
       {"normalizer", std::move(normalizer)},
       {"padding", nullptr},
       {"post_processor", std::move(post)},
       {"pre_tokenizer", std::move(pre_tokenizer)},
       {"truncation", nullptr},
       {"version", "1.0"}});
}

Result<void> synthesize_clip_tokenizer(const fs::path& vocab_path, const fs::path& merges_path, const fs::path& output) {
  auto vocab_text = read_text(vocab_path);
  if (!vocab_text) return std::unexpected(vocab_text.error());
  auto vocab = json::parse(*vocab_text);
  if (!vocab) return fail(vocab.error().reworded(flux_errors::bootstrap_parse(vocab_path.string(), vocab.error().message)));
  // Read only once the vocabulary has parsed, so when both files are bad the error names the
  // vocabulary.
  auto merges_text = read_text(merges_path);
  if (!merges_text) return std::unexpected(merges_text.error());
  // Both parsed values are moved into the document, so the vocabulary must not be used after this
  // line.
  const std::string doc = json::to_pretty(clip_tokenizer_document(std::move(*vocab), clip_merge_pairs(*merges_text)));
  // Replaced whole, so an interrupted write never leaves a file later loads would trust.
  if (auto w = file::write_atomic(output, doc, file::Parents::must_exist); !w) {
    // A missing output folder ends up here too, because the write is told not to create parents.
    return fail(w.error().reworded(flux_errors::bootstrap_write(output.string(), w.error().message)));
  }
  return {};
}

}  // namespace vek::backend
