// Choosing the vocabulary model of a tokenizer.json file.
#include "vek-tokenizer/detail/model.hpp"

#include "vek-tokenizer/detail/errors.hpp"

namespace vek::tokenizer {

Result<std::shared_ptr<const Model>> make_bpe(const json::Value& v);
Result<std::shared_ptr<const Model>> make_unigram(const json::Value& v);

Result<std::shared_ptr<const Model>> make_model(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(err::not_object("model"));
  const auto* t = v.find("type");
  if (t && t->is_string()) {
    if (t->as_string() == "BPE") return make_bpe(v);
    if (t->as_string() == "Unigram") return make_unigram(v);
    return std::unexpected(err::unknown_type("model", t->as_string()));
  }
  // Older files leave the type out; the vocabulary's shape tells.
  const auto* vocab = v.find("vocab");
  if (vocab && vocab->is_array()) return make_unigram(v);
  if (vocab && vocab->is_object() && v.find("merges")) return make_bpe(v);
  return std::unexpected(err::missing_member("model", "type"));
}

}  // namespace vek::tokenizer
