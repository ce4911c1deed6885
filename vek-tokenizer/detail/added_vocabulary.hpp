// The added and special tokens of tokenizer.json and the cutting of input text around them:
// tokens marked "normalized": false are found in the raw text, the others in the normalized
// text between those, leftmost first and longest among those starting at one place.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/json/value.hpp"
#include "vek-base/error.hpp"
#include "vek-tokenizer/detail/normalizer.hpp"
#include "vek-tokenizer/detail/vocab.hpp"

namespace vek::tokenizer {

struct AddedToken {
  std::string content;
  uint32_t id = 0;
  bool special = false;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
};

// A cut of the input: text still to be encoded, or an added token's id.
struct Segment {
  std::string text;
  std::optional<uint32_t> id;
  bool at_origin = false;
};

class AddedVocabulary {
 public:
  // `normalizer` (may be null) turns the contents of normalized tokens into their patterns.
  static Result<AddedVocabulary> from_json(const json::Value& list, const Normalizer* normalizer);

  // Cuts `text` at the added tokens; the text segments come out normalized.
  Result<void> extract(std::string_view text, const Normalizer* normalizer, std::vector<Segment>& out) const;

  std::optional<uint32_t> id_of(std::string_view content) const;
  const AddedToken* by_id(uint32_t id) const;
  bool is_special(uint32_t id) const;
  bool empty() const { return tokens_.empty(); }

 private:
  // A byte trie of token patterns for leftmost-longest search.
  struct Trie {
    struct Node {
      std::vector<std::pair<unsigned char, uint32_t>> next;  // sorted by byte
      int32_t token = -1;                                   // index into tokens_
    };
    std::vector<Node> nodes{1};
    std::array<bool, 256> first{};
    void insert(std::string_view pattern, int32_t token);
    // Longest pattern starting at `pos`: (token, length) or token -1.
    std::pair<int32_t, size_t> longest_at(std::string_view text, size_t pos) const;
    bool empty() const { return nodes.size() == 1; }
  };

  void split(std::string_view text, const Trie& trie, bool at_origin, std::vector<Segment>& out) const;

  std::vector<AddedToken> tokens_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> by_content_;
  std::unordered_map<uint32_t, size_t> by_id_;
  Trie raw_;
  Trie normalized_;
};

}  // namespace vek::tokenizer
