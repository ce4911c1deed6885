// Post-processors of tokenizer.json: the special tokens put around an encoded sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "records/json/value.hpp"
#include "vek-base/error.hpp"

namespace vek::tokenizer {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Rewrites the ids of one sequence; `add_special` says whether special tokens are added.
  virtual void process(std::vector<uint32_t>& ids, bool add_special) const = 0;
};

Result<std::shared_ptr<const PostProcessor>> make_post_processor(const json::Value& v);

}  // namespace vek::tokenizer
