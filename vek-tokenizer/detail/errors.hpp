// Every error text of the tokenizer library, built from its template here.
#pragma once

#include <string_view>

#include "vek-base/error.hpp"

namespace vek::tokenizer::err {

// Builds the message of each failure and tags it with a kind, for callers to wrap in
// std::unexpected and hand up as a failed Result. Builders that take a component name let one
// template serve many JSON objects. The text is formatted into a string of its own at once, so the
// views passed in need to live only through the call.
inline Error make(std::string text) { return Error(std::move(text), ErrorKind::value); }

inline Error unknown_type(std::string_view component, std::string_view type) {
  return make(fmt::format("unknown {} type `{}`", component, type));
}
// Covers an absent key and a value of the wrong type alike, since callers test both in one
// condition.
inline Error missing_member(std::string_view component, std::string_view key) {
  return make(fmt::format("{}: missing or invalid `{}`", component, key));
}
inline Error not_object(std::string_view component) {
  return make(fmt::format("{} must be an object", component));
}
inline Error regex(std::string_view pattern, std::string_view why) {
  return make(fmt::format("invalid regex `{}`: {}", pattern, why));
}
inline Error regex_search(std::string_view why) { return make(fmt::format("regex search failed: {}", why)); }
inline Error merge_token(std::string_view token) {
  return make(fmt::format("merge token `{}` is not in the vocabulary", token));
}
inline Error unk_token(std::string_view token) {
  return make(fmt::format("unk token `{}` is not in the vocabulary", token));
}
inline Error missing_unk_id() { return make("the Unigram model has no unk_id for an unknown character"); }
inline Error unk_id_range(uint64_t id, size_t vocab) {
  return make(fmt::format("unk_id {} is outside the vocabulary of {} pieces", id, vocab));
}
// Takes the id as 64 bits so that the message can show the value before any narrowing, such as
// 4294967296.
inline Error token_id_range(std::string_view component, uint64_t id) {
  return make(fmt::format("{}: token id {} does not fit in 32 bits", component, id));
}
inline Error template_token(std::string_view token) {
  return make(fmt::format("template special token `{}` is not defined", token));
}
inline Error precompiled(std::string_view why) { return make(fmt::format("precompiled charsmap: {}", why)); }
inline Error invalid_utf8() { return make("input is not valid UTF-8"); }
inline Error normalization(std::string_view why) { return make(fmt::format("normalization failed: {}", why)); }
// Does not go through `make`, because a file that cannot be read is an `io` error and not a
// `value` error.
inline Error read_file(std::string_view path, std::string_view why) {
  return Error(fmt::format("{}: {}", path, why), ErrorKind::io);
}

}  // namespace vek::tokenizer::err
