// Decoders of tokenizer.json: token strings back to text. Each step rewrites the list of token
// strings; the text is their concatenation at the end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "records/json/value.hpp"
#include "vek-base/error.hpp"

namespace vek::tokenizer {

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Result<void> decode_chain(std::vector<std::string>& tokens) const = 0;
};

Result<std::shared_ptr<const Decoder>> make_decoder(const json::Value& v);

}  // namespace vek::tokenizer
