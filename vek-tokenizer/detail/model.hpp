// The vocabulary models of tokenizer.json: byte-pair encoding (with byte fallback, unknown
// tokens, word prefixes and suffixes) and Unigram (best segmentation by piece scores). A model
// is read-only once built and may encode from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/value.hpp"
#include "vek-base/error.hpp"

namespace vek::tokenizer {

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one pre-tokenized word.
  virtual Result<void> tokenize(std::string_view word, std::vector<uint32_t>& out) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string_view> id_to_token(uint32_t id) const = 0;
  // One past the largest id of the vocabulary.
  virtual size_t vocab_size() const = 0;
};

Result<std::shared_ptr<const Model>> make_model(const json::Value& v);

}  // namespace vek::tokenizer
