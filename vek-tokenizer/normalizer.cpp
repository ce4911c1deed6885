// The normalizer types of tokenizer.json.
#include "vek-tokenizer/detail/normalizer.hpp"

#include <vector>

#include "vek-base/text.hpp"
#include "vek-tokenizer/detail/errors.hpp"
#include "vek-tokenizer/detail/precompiled.hpp"
#include "vek-tokenizer/detail/regex.hpp"
#include "vek-tokenizer/unicode.hpp"

namespace vek::tokenizer {

namespace {

// Turns a JSON description into a tree of text transforms that later rewrite a string in place.
// make_normalizer reads the `type` member, checks the members that type needs and builds the
// matching class, calling itself for the entries of a sequence, so errors in the description
// surface at build time. Each transform overwrites the caller's string with its result and changes
// nothing in itself. A null pointer stands for a step with nothing to do, and a sequence stops at
// the first step that fails.
class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(unicode::Form f) : form_(f) {}
  Result<void> normalize(std::string& text) const override {
    auto r = unicode::normalize(form_, text);
    if (!r) return std::unexpected(r.error());
    text = std::move(*r);
    return {};
  }

 private:
  unicode::Form form_;
};

class Lowercase final : public Normalizer {
 public:
  Result<void> normalize(std::string& text) const override {
    // A lower-case form can differ in byte length (the Kelvin sign takes three bytes, `k` one), so
    // a new string takes the place of the old one.
    text = unicode_lower_by_character(text);
    return {};
  }
};

class StripAccents final : public Normalizer {
 public:
  Result<void> normalize(std::string& text) const override {
    text = unicode::strip_marks(text);
    return {};
  }
};

class Replace final : public Normalizer {
 public:
  Replace(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
  Result<void> normalize(std::string& text) const override {
    // The match list is local to the call: kept in the object, it would be mutable state shared by
    // threads that normalize at the same time.
    std::vector<Span> m;
    return pattern_.replace_all(text, content_, m);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string p) : prepend_(std::move(p)) {}
  Result<void> normalize(std::string& text) const override {
    // Empty text stays empty; a prefix would make text where there was none.
    if (!text.empty()) text.insert(0, prepend_);
    return {};
  }

 private:
  std::string prepend_;
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  Result<void> normalize(std::string& text) const override {
    std::string_view kept = text;
    if (left_) kept = trim_start_white_space(kept);
    if (right_) kept = trim_end_white_space(kept);
    // `kept` is a view into `text` itself, so the range is copied to a new string before `text` is
    // overwritten.
    text = std::string(kept);
    return {};
  }

 private:
  bool left_, right_;
};

class Precompiled final : public Normalizer {
 public:
  explicit Precompiled(CharsMap m) : map_(std::move(m)) {}
  Result<void> normalize(std::string& text) const override {
    text = map_.normalize(text);
    return {};
  }

 private:
  CharsMap map_;
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::shared_ptr<const Normalizer>> items) : items_(std::move(items)) {}
  Result<void> normalize(std::string& text) const override {
    // Order matters, as each step sees the output of the one before: prepending `_` and then
    // replacing blanks by `_` turns `a b` into `_a b` and then `_a_b`. The steps share one string,
    // so after a failure the changes of earlier steps remain.
    for (const auto& n : items_) {
      if (auto r = n->normalize(text); !r) return r;
    }
    return {};
  }

 private:
  std::vector<std::shared_ptr<const Normalizer>> items_;
};

// A member that is absent or not a boolean gives the fallback and no error, so `"strip_left": 1`
// counts as the default.
bool flag(const json::Value& v, std::string_view key, bool fallback) {
  const auto* f = v.find(key);
  return f && f->is_bool() ? f->as_bool() : fallback;
}

}  // namespace

// There are three outcomes: an error, a null pointer or a transform. Callers must test the Result
// first and then the pointer.
Result<std::shared_ptr<const Normalizer>> make_normalizer(const json::Value& v) {
  using Ptr = std::shared_ptr<const Normalizer>;
  if (v.is_null()) return Ptr();
  if (!v.is_object()) return std::unexpected(err::not_object("normalizer"));
  const auto* t = v.find("type");
  if (!t || !t->is_string()) return std::unexpected(err::missing_member("normalizer", "type"));
  const std::string& type = t->as_string();
  if (type == "NFC") return Ptr(std::make_shared<FormNormalizer>(unicode::Form::nfc));
  if (type == "NFD") return Ptr(std::make_shared<FormNormalizer>(unicode::Form::nfd));
  if (type == "NFKC") return Ptr(std::make_shared<FormNormalizer>(unicode::Form::nfkc));
  if (type == "NFKD") return Ptr(std::make_shared<FormNormalizer>(unicode::Form::nfkd));
  if (type == "Lowercase") return Ptr(std::make_shared<Lowercase>());
  if (type == "StripAccents") return Ptr(std::make_shared<StripAccents>());
  if (type == "Replace") {
    const auto* p = v.find("pattern");
    const auto* c = v.find("content");
    if (!p) return std::unexpected(err::missing_member("Replace", "pattern"));
    if (!c || !c->is_string()) return std::unexpected(err::missing_member("Replace", "content"));
    auto pat = Pattern::from_json(*p);
    if (!pat) return std::unexpected(pat.error());
    return Ptr(std::make_shared<Replace>(std::move(*pat), c->as_string()));
  }
  if (type == "Prepend") {
    const auto* p = v.find("prepend");
    if (!p || !p->is_string()) return std::unexpected(err::missing_member("Prepend", "prepend"));
    return Ptr(std::make_shared<Prepend>(p->as_string()));
  }
  if (type == "Strip") return Ptr(std::make_shared<Strip>(flag(v, "strip_left", true), flag(v, "strip_right", true)));
  if (type == "Precompiled") {
    const auto* m = v.find("precompiled_charsmap");
    if (!m || m->is_null()) return Ptr();  // an empty map changes nothing
    if (!m->is_string()) return std::unexpected(err::missing_member("Precompiled", "precompiled_charsmap"));
    if (m->as_string().empty()) return Ptr();
    auto map = CharsMap::from_base64(m->as_string());
    if (!map) return std::unexpected(map.error());
    return Ptr(std::make_shared<Precompiled>(std::move(*map)));
  }
  if (type == "Sequence") {
    const auto* list = v.find("normalizers");
    if (!list || !list->is_array()) return std::unexpected(err::missing_member("Sequence", "normalizers"));
    std::vector<Ptr> items;
    for (const auto& item : list->as_array()) {
      auto n = make_normalizer(item);
      if (!n) return std::unexpected(n.error());
      // Entries that build to null, such as a JSON null, are left out, so the loop in Sequence can
      // call each item without a test.
      if (*n) items.push_back(std::move(*n));
    }
    // An empty list still gives an object, whose loop then leaves the text as it is.
    return Ptr(std::make_shared<Sequence>(std::move(items)));
  }
  return std::unexpected(err::unknown_type("normalizer", type));
}

}  // namespace vek::tokenizer
