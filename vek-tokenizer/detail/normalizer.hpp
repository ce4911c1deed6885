// Normalizers of tokenizer.json: transforms applied to the text between added tokens before it
// is split into words. Built once from the file and read-only afterwards.
#pragma once

#include <memory>
#include <string>

#include "records/json/value.hpp"
#include "vek-base/error.hpp"

namespace vek::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Rewrites `text` (valid UTF-8) in place.
  virtual Result<void> normalize(std::string& text) const = 0;
};

// One normalizer from its JSON object; null gives a null pointer (no normalization).
Result<std::shared_ptr<const Normalizer>> make_normalizer(const json::Value& v);

}  // namespace vek::tokenizer
