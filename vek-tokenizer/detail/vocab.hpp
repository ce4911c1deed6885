// A token-to-id table with lookups by string_view and the reverse table; shared by the models.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vek::tokenizer {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Both directions are sized by the number of entries, never by the ids: a file may name any id
// up to 2^32 - 1 without making a table that large.
class Vocab {
 public:
  Vocab() = default;
  // The reverse table points into the forward one: moving keeps that, copying would not.
  Vocab(const Vocab&) = delete;
  Vocab& operator=(const Vocab&) = delete;
  Vocab(Vocab&&) = default;
  Vocab& operator=(Vocab&&) = default;

  void reserve(size_t n) {
    ids_.reserve(n);
    tokens_.reserve(n);
  }
  // A later entry for the same token replaces the earlier one in the forward table; a later
  // entry for the same id replaces the earlier one in the reverse table.
  void insert(std::string token, uint32_t id) {
    auto it = ids_.insert_or_assign(std::move(token), id).first;
    // Keys of the forward table never move, so the reverse table refers to them.
    tokens_.insert_or_assign(id, std::string_view(it->first));
    id_bound_ = std::max(id_bound_, static_cast<size_t>(id) + 1);
  }
  std::optional<uint32_t> find(std::string_view token) const {
    auto it = ids_.find(token);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string_view> token(uint32_t id) const {
    auto it = tokens_.find(id);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  size_t size() const { return ids_.size(); }
  // One more than the largest id.
  size_t id_bound() const { return id_bound_; }

 private:
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> ids_;
  std::unordered_map<uint32_t, std::string_view> tokens_;
  size_t id_bound_ = 0;
};

}  // namespace vek::tokenizer
