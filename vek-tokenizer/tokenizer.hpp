// A tokenizer read from a tokenizer.json file: added and special tokens, normalizer,
// pre-tokenizer, BPE or Unigram model, post-processor and decoder, giving the same token ids
// as the files' reference library. A Tokenizer is immutable once read; copies share it, and
// encode and decode may run on several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vek-base/error.hpp"

namespace vek::tokenizer {

class Tokenizer {
 public:
  // Fails with the I/O error, the JSON reader's message, or what in the file is unsupported.
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  static Result<Tokenizer> from_json(std::string_view text);

  // The ids of `text` encoded as one sequence; `add_special_tokens` lets the post-processor
  // add its tokens. Fails on text that is not valid UTF-8.
  Result<std::vector<uint32_t>> encode(std::string_view text, bool add_special_tokens = true) const;
  // The text of `ids`; ids that name no token are left out, and special tokens too when
  // `skip_special_tokens`.
  Result<std::string> decode(std::span<const uint32_t> ids, bool skip_special_tokens = true) const;

  // The added-token table first, then the model's vocabulary; exact text, no normalization.
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(uint32_t id) const;
  // One past the largest id of the model and the added tokens.
  size_t vocab_size() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vek::tokenizer
