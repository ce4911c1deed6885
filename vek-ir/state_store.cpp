// The state store: map and history behind one lock.
#include "vek-ir/state_store.hpp"

#include <algorithm>

#include "vek-base/mutex.hpp"

namespace vek::ir {

StateMap new_state_map() { return StateMap(0, KeyedHash{random_hash_key()}); }

StateStore::StateStore() : values_(new_state_map()) {}

std::optional<json::Value> StateStore::get(std::string_view key) const {
  MutexLock lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool StateStore::exists(std::string_view key) const {
  MutexLock lock(mu_);
  return values_.find(key) != values_.end();
}

uint64_t StateStore::write_locked(std::string_view key, json::Value value, std::string_view actor, Timestamp at,
                                  std::optional<json::Value>& old) {
  // One hash either way; the key text goes to the history entry when the map already had it.
  std::string owned(key);
  auto [it, inserted] = values_.try_emplace(std::move(owned), value);
  if (inserted) {
    owned = it->first;
  } else {
    old = std::exchange(it->second, value);
  }
  history_.emplace_back(std::move(owned), old, std::move(value), std::string(actor), at);
  history_len_.store(history_.size(), std::memory_order_release);
  history_seq_.push_back(next_seq_);
  return next_seq_++;
}

StateChange StateStore::set(std::string_view key, json::Value value, std::string_view actor) {
  MutexLock lock(mu_);
  std::optional<json::Value> old;
  write_locked(key, std::move(value), actor, vek::now(), old);
  return history_.back();
}

void StateStore::set_logged(std::string_view key, json::Value value, std::string_view actor, Timestamp at,
                            WriteLog& log) {
  MutexLock lock(mu_);
  std::optional<json::Value> old;
  log.seqs_.push_back(write_locked(key, std::move(value), actor, at, old));
}

void StateStore::undo(WriteLog& log) {
  if (log.seqs_.empty()) return;
  const std::vector<uint64_t> seqs = std::move(log.seqs_);
  log.seqs_.clear();
  std::vector<StateChange> cut;  // freed after the lock is released
  cut.reserve(seqs.size());
  MutexLock lock(mu_);
  // The logged entries still in the history, oldest first; every other entry moves down over
  // the gaps they leave.
  size_t keep = std::lower_bound(history_seq_.begin(), history_seq_.end(), seqs.front()) - history_seq_.begin();
  size_t next = 0;  // the next logged sequence number to drop
  for (size_t i = keep; i < history_.size(); ++i) {
    while (next < seqs.size() && seqs[next] < history_seq_[i]) ++next;
    if (next < seqs.size() && seqs[next] == history_seq_[i]) {
      cut.push_back(std::move(history_[i]));
      continue;
    }
    if (i != keep) {
      history_[keep] = std::move(history_[i]);
      history_seq_[keep] = history_seq_[i];
    }
    ++keep;
  }
  history_.resize(keep);
  history_len_.store(keep, std::memory_order_release);
  history_seq_.resize(keep);
  // Newest first, so a key written several times ends with the value before its first write.
  for (auto c = cut.rbegin(); c != cut.rend(); ++c) {
    if (c->old) {
      values_.insert_or_assign(std::move(c->key), std::move(*c->old));
    } else if (auto it = values_.find(c->key); it != values_.end()) {
      values_.erase(it);
    }
  }
}

std::vector<std::string> StateStore::keys() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (const auto& [k, v] : values_) out.push_back(k);
  return out;
}

StateMap StateStore::snapshot() const {
  MutexLock lock(mu_);
  return values_;
}

StateMap StateStore::snapshot_at(size_t history_len) const {
  MutexLock lock(mu_);
  StateMap out = values_;
  for (size_t i = history_.size(); i-- > history_len;) {
    const StateChange& c = history_[i];
    if (c.old) {
      out.insert_or_assign(c.key, *c.old);
    } else if (auto it = out.find(c.key); it != out.end()) {
      out.erase(it);
    }
  }
  return out;
}

void StateStore::restore(StateMap snapshot, size_t history_len) {
  StateMap dropped;  // freed after the lock is released
  std::vector<StateChange> cut;
  MutexLock lock(mu_);
  dropped = std::exchange(values_, std::move(snapshot));
  if (history_.size() > history_len) {
    cut.assign(std::make_move_iterator(history_.begin() + static_cast<ptrdiff_t>(history_len)),
               std::make_move_iterator(history_.end()));
    history_.erase(history_.begin() + static_cast<ptrdiff_t>(history_len), history_.end());
    history_len_.store(history_len, std::memory_order_release);
    history_seq_.resize(history_len);
  }
}

size_t StateStore::history_len() const { return history_len_.load(std::memory_order_acquire); }

void StateStore::reserve_writes(size_t n) {
  MutexLock lock(mu_);
  // Grown geometrically, so small batches over a large map do not rehash it every time.
  if (const size_t want = values_.size() + n; want > values_.max_load())
    values_.reserve(std::max(want, 2 * values_.size()));
  const size_t want = history_.size() + n;
  if (want <= history_.capacity()) return;
  history_.reserve(std::max(want, 2 * history_.capacity()));
  history_seq_.reserve(history_.capacity());
}

std::vector<StateChange> StateStore::changes_since(size_t n) const {
  MutexLock lock(mu_);
  if (n >= history_.size()) return {};
  return {history_.begin() + static_cast<ptrdiff_t>(n), history_.end()};
}

}  // namespace vek::ir
