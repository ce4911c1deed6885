// The state store: map and history, each behind its own lock.
#include "vek-ir/state_store.hpp"

#include <cstring>
#include <random>

namespace vek::ir {

namespace {

inline uint64_t mix(uint64_t a, uint64_t b) {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;

}  // namespace

size_t SeededHash::operator()(std::string_view s) const {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  uint64_t h = seed ^ mix(n ^ k0, k1);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h ^ w, k2 ^ k1);
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  h = mix(h ^ tail ^ (static_cast<uint64_t>(n) << 56), k0 ^ seed);
  return static_cast<size_t>(mix(h, k2));
}

StateMap new_state_map() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  SeededHash hash{gen() | 1};
  return StateMap(0, hash);
}

StateStore::StateStore() : values_(new_state_map()) {}

std::optional<json::Value> StateStore::get(std::string_view key) const {
  std::lock_guard lock(values_mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool StateStore::exists(std::string_view key) const {
  std::lock_guard lock(values_mu_);
  return values_.find(key) != values_.end();
}

StateChange StateStore::set(std::string_view key, json::Value value, std::string_view actor) {
  std::lock_guard lock(values_mu_);
  StateChange change{std::string(key), std::nullopt, value, std::string(actor), vek::now()};
  auto it = values_.find(key);
  if (it != values_.end()) {
    change.old = std::move(it->second);
    it->second = std::move(value);
  } else {
    values_.emplace(std::string(key), std::move(value));
  }
  {
    std::lock_guard hlock(history_mu_);
    history_.push_back(change);
  }
  return change;
}

std::vector<std::string> StateStore::keys() const {
  std::lock_guard lock(values_mu_);
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (const auto& [k, v] : values_) out.push_back(k);
  return out;
}

StateMap StateStore::snapshot() const {
  std::lock_guard lock(values_mu_);
  return values_;
}

void StateStore::restore(StateMap snapshot, size_t history_len) {
  StateMap dropped;  // freed after the locks are released
  std::vector<StateChange> cut;
  std::lock_guard lock(values_mu_);
  dropped = std::exchange(values_, std::move(snapshot));
  std::lock_guard hlock(history_mu_);
  if (history_.size() > history_len) {
    cut.assign(std::make_move_iterator(history_.begin() + static_cast<ptrdiff_t>(history_len)),
               std::make_move_iterator(history_.end()));
    history_.erase(history_.begin() + static_cast<ptrdiff_t>(history_len), history_.end());
  }
}

size_t StateStore::history_len() const {
  std::lock_guard lock(history_mu_);
  return history_.size();
}

std::vector<StateChange> StateStore::changes_since(size_t n) const {
  std::lock_guard lock(history_mu_);
  if (n >= history_.size()) return {};
  return {history_.begin() + static_cast<ptrdiff_t>(n), history_.end()};
}

}  // namespace vek::ir
