// The post-processor types of tokenizer.json, for single sequences.
#include "vek-tokenizer/detail/post_processor.hpp"

#include <string>

#include "vek-tokenizer/detail/errors.hpp"

namespace vek::tokenizer {

namespace {

// Ids before and after the sequence.
class Wrap final : public PostProcessor {
 public:
  Wrap(std::vector<uint32_t> before, std::vector<uint32_t> after) : before_(std::move(before)), after_(std::move(after)) {}
  void process(std::vector<uint32_t>& ids, bool add_special) const override {
    if (!add_special) return;
    // With 1 before and 2 after, the ids 7, 8 become 1, 7, 8, 2. An empty sequence still gets both
    // sides.
    ids.insert(ids.begin(), before_.begin(), before_.end());
    ids.insert(ids.end(), after_.begin(), after_.end());
  }

 private:
  std::vector<uint32_t> before_, after_;
};

// Leaves the ids alone whatever `add_special` says. It lets a known type without special tokens be
// accepted as an object that can be called like the others.
class Nothing final : public PostProcessor {
 public:
  void process(std::vector<uint32_t>&, bool) const override {}
};

// Runs its items in list order on the same ids, so a later one wraps the output of an earlier one:
// wrapping 7 in 1 and 2 and then in 3 and 4 gives 3, 1, 7, 2, 4. The items must not be null.
class SequencePost final : public PostProcessor {
 public:
  explicit SequencePost(std::vector<std::shared_ptr<const PostProcessor>> items) : items_(std::move(items)) {}
  void process(std::vector<uint32_t>& ids, bool add_special) const override {
    for (const auto& p : items_) p->process(ids, add_special);
  }

 private:
  std::vector<std::shared_ptr<const PostProcessor>> items_;
};

// ["<s>", 0] as (text, id).
Result<uint32_t> token_pair_id(const json::Value& v, std::string_view what) {
  // The size is tested before `[1]` is read, and `||` stops at the first true operand, so a short
  // array is never indexed.
  if (!v.is_array() || v.as_array().size() != 2 || !v.as_array()[1].is_u64()) {
    return std::unexpected(err::missing_member(what, "token"));
  }
  uint64_t id = v.as_array()[1].as_u64();
  // Compared while still 64 bits wide, because the cast would wrap 4294967296 to 0.
  if (id > UINT32_MAX) return std::unexpected(err::token_id_range(what, id));
  return static_cast<uint32_t>(id);
}

// Resolves a name used in a template to its `ids`, in order; one name may stand for several ids.
// An unknown name, a missing list and an entry that is not an unsigned integer all give the same
// error with that name.
Result<std::vector<uint32_t>> special_ids(const json::Value& specials, std::string_view name) {
  const auto* t = specials.find(name);
  if (!t) return std::unexpected(err::template_token(name));
  const auto* ids = t->find("ids");
  if (!ids || !ids->is_array()) return std::unexpected(err::template_token(name));
  std::vector<uint32_t> out;
  for (const auto& i : ids->as_array()) {
    if (!i.is_u64()) return std::unexpected(err::template_token(name));
    if (i.as_u64() > UINT32_MAX) return std::unexpected(err::token_id_range("TemplateProcessing", i.as_u64()));
    out.push_back(static_cast<uint32_t>(i.as_u64()));
  }
  return out;
}

// The "single" template: pieces before and after the sequence $A.
Result<std::shared_ptr<const PostProcessor>> make_template(const json::Value& v) {
  const auto* single = v.find("single");
  // Stands in for an absent `special_tokens`, so a template that names no special token still
  // builds. It must live as long as `specials`, which may point to it.
  const json::Value empty = json::Value::object();
  const auto* specials = v.find("special_tokens");
  if (!specials) specials = &empty;
  if (!single) return std::unexpected(err::missing_member("TemplateProcessing", "single"));
  std::vector<uint32_t> before, after;
  // Selects the destination: ids go to `before` until a sequence piece is met and to `after` from
  // then on. Without such a piece they all end up in front.
  bool seen_sequence = false;
  auto add_special = [&](std::string_view name) -> Result<void> {
    auto ids = special_ids(*specials, name);
    if (!ids) return std::unexpected(ids.error());
    auto& dst = seen_sequence ? after : before;
    dst.insert(dst.end(), ids->begin(), ids->end());
    return {};
  };
  if (single->is_string()) {
    // "[CLS] $A [SEP]": pieces separated by blanks, each with an optional ":type_id".
    std::string_view s = single->as_string();
    size_t i = 0;
    // In `[CLS] $A:0 [SEP]:1`, `[CLS]` goes to `before`, `$A:0` is cut to `$A` and flips the flag,
    // and `[SEP]:1` is cut to `[SEP]` and goes to `after`.
    while (i < s.size()) {
      while (i < s.size() && s[i] == ' ') ++i;
      size_t j = s.find(' ', i);
      if (j == std::string_view::npos) j = s.size();
      std::string_view piece = s.substr(i, j - i);
      i = j;
      // Blanks at the end leave an empty piece, which must not reach `piece[0]` below.
      if (piece.empty()) continue;
      // Requiring `colon > 0` keeps the cut piece from becoming empty, so `piece[0]` stays valid.
      if (size_t colon = piece.rfind(':'); colon != std::string_view::npos && colon > 0) piece = piece.substr(0, colon);
      if (piece[0] == '$') {
        seen_sequence = true;
        continue;
      }
      if (auto r = add_special(piece); !r) return std::unexpected(r.error());
    }
  } else if (single->is_array()) {
    for (const auto& piece : single->as_array()) {
      // In the array form the key tells the kind of piece, and the order of the entries decides
      // the side just as in the string form.
      if (piece.find("Sequence")) {
        seen_sequence = true;
        continue;
      }
      const auto* sp = piece.find("SpecialToken");
      const auto* id = sp ? sp->find("id") : nullptr;
      if (!id || !id->is_string()) return std::unexpected(err::missing_member("TemplateProcessing", "single"));
      if (auto r = add_special(id->as_string()); !r) return std::unexpected(r.error());
    }
  } else {
    return std::unexpected(err::missing_member("TemplateProcessing", "single"));
  }
  return std::shared_ptr<const PostProcessor>(std::make_shared<Wrap>(std::move(before), std::move(after)));
}

}  // namespace

Result<std::shared_ptr<const PostProcessor>> make_post_processor(const json::Value& v) {
  using Ptr = std::shared_ptr<const PostProcessor>;
  if (v.is_null()) return Ptr();
  if (!v.is_object()) return std::unexpected(err::not_object("post_processor"));
  const auto* t = v.find("type");
  if (!t || !t->is_string()) return std::unexpected(err::missing_member("post_processor", "type"));
  const std::string& type = t->as_string();
  if (type == "ByteLevel") return Ptr(std::make_shared<Nothing>());
  if (type == "TemplateProcessing") return make_template(v);
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    const auto* cls = v.find("cls");
    const auto* sep = v.find("sep");
    if (!cls) return std::unexpected(err::missing_member(type, "cls"));
    if (!sep) return std::unexpected(err::missing_member(type, "sep"));
    auto c = token_pair_id(*cls, type);
    if (!c) return std::unexpected(c.error());
    auto s = token_pair_id(*sep, type);
    if (!s) return std::unexpected(s.error());
    // `cls` goes in front and `sep` behind. Both ids are resolved by now, so processing needs no
    // lookup.
    return Ptr(std::make_shared<Wrap>(std::vector<uint32_t>{*c}, std::vector<uint32_t>{*s}));
  }
  if (type == "Sequence") {
    const auto* list = v.find("processors");
    if (!list || !list->is_array()) return std::unexpected(err::missing_member("Sequence", "processors"));
    std::vector<Ptr> items;
    for (const auto& item : list->as_array()) {
      auto p = make_post_processor(item);
      if (!p) return std::unexpected(p.error());
      // Null results are dropped here, which is what lets SequencePost call its items untested.
      if (*p) items.push_back(std::move(*p));
    }
    return Ptr(std::make_shared<SequencePost>(std::move(items)));
  }
  return std::unexpected(err::unknown_type("post_processor", type));
}

}  // namespace vek::tokenizer
