// A token-to-id table with lookups by string_view and the reverse table; shared by the models.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vek::tokenizer {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class Vocab {
 public:
  void reserve(size_t n) {
    ids_.reserve(n);
    tokens_.reserve(n);
  }
  // A later entry for the same token replaces the earlier one in the forward table.
  void insert(std::string token, uint32_t id) {
    if (id >= tokens_.size()) {
      tokens_.resize(static_cast<size_t>(id) + 1);
      present_.resize(static_cast<size_t>(id) + 1, false);
    }
    tokens_[id] = token;
    present_[id] = true;
    ids_.insert_or_assign(std::move(token), id);
  }
  std::optional<uint32_t> find(std::string_view token) const {
    auto it = ids_.find(token);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string_view> token(uint32_t id) const {
    if (id >= tokens_.size() || !present_[id]) return std::nullopt;
    return std::string_view(tokens_[id]);
  }
  size_t size() const { return ids_.size(); }
  size_t id_bound() const { return tokens_.size(); }

 private:
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> ids_;
  std::vector<std::string> tokens_;
  std::vector<bool> present_;
};

}  // namespace vek::tokenizer
