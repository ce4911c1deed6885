// The runtime's key-value state with its change history.
//
// A StateStore is safe for concurrent use from any number of threads without outside
// synchronisation. One short thread lock guards the map and the history together, so a write
// takes one lock; no operation waits on other work while holding it, so it may be used from
// asynchronous tasks and Python threads alike. Values are copied in and out: no reference into
// the map escapes. Nothing fails; a missing key is an absent value.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "records/json/value.hpp"
#include "vek-base/hash.hpp"
#include "vek-base/mutex.hpp"
#include "vek-base/time.hpp"
#include "vek-ir/detail/state_view.hpp"

namespace vek::ir {

// Keys hashed under a fresh random key per map, so key order is neither sorted nor stable
// between stores or runs. Open addressing: a new key needs no node of its own, and iterators
// and references are good only until the next insertion.
using StateMap = boost::unordered_flat_map<std::string, json::Value, KeyedHash, std::equal_to<>>;

// A map with a fresh random hash key.
StateMap new_state_map();

struct StateChange {
  std::string key;
  std::optional<json::Value> old;  // absent when the key was new
  json::Value new_value;
  std::string actor;  // "python", or the id of the writing action
  Timestamp timestamp;
  bool operator==(const StateChange&) const = default;
};

// The writes one caller made through `StateStore::set_logged`, kept so that `StateStore::undo`
// can take them back together: the sequence numbers of their history entries, which hold what
// each write replaced. A plain value; used by one thread at a time.
class WriteLog {
 public:
  bool empty() const { return seqs_.empty(); }
  size_t size() const { return seqs_.size(); }
  // Room for `n` more writes, so many writes made together do not move the earlier along.
  void reserve(size_t n) { seqs_.reserve(seqs_.size() + n); }

 private:
  friend class StateStore;
  std::vector<uint64_t> seqs_;  // rising: each is taken under the store's lock as it is noted
};

class StateStore final : public StateView {
 public:
  StateStore();

  std::optional<json::Value> get(std::string_view key) const override;
  bool exists(std::string_view key) const override;
  bool is_pending(std::string_view) const override { return false; }

  // Stores a copy of `value` and appends the change record, which it also returns.
  StateChange set(std::string_view key, json::Value value, std::string_view actor);
  // The same write stamped `at`, noted in `log` instead of answered.
  void set_logged(std::string_view key, json::Value value, std::string_view actor, Timestamp at, WriteLog& log);
  // Takes back the writes noted in `log` and empties it: each key they wrote gets the value it
  // had just before the log's first write of it (or is removed when it had none), and their
  // history entries go. Every other key and history entry stays as it is; a write whose entry a
  // `restore` already cut is left as the restore made it. Linear in the log and in the history
  // since the log's first write.
  void undo(WriteLog& log);
  // Copies of all keys, in the map's iteration order.
  std::vector<std::string> keys() const;
  // A copy of the whole map (same hash seeding).
  StateMap snapshot() const;
  // The map as it was when the history was `history_len` entries long: a copy of the current
  // one with every later history entry undone, newest first. Linear in the map and that part of
  // the history; writes that `restore` or `undo` removed from the history are not seen.
  StateMap snapshot_at(size_t history_len) const;
  // Replaces the map by `snapshot` and cuts the history back to its first `history_len` entries
  // (left as it is when shorter). Under one hold of the lock, so a concurrent `set` lands
  // either wholly before (and is undone with its record) or wholly after (and keeps both).
  void restore(StateMap snapshot, size_t history_len);
  size_t history_len() const;
  // Room for `n` more writes (history entries and new keys), made once for a batch of writes
  // about to come instead of moving the history and rehashing the map as they grow; the room
  // still grows geometrically over calls.
  void reserve_writes(size_t n);
  // Copies of the entries from min(n, length) on, oldest first.
  std::vector<StateChange> changes_since(size_t n) const;
  // Calls `visit` with each of those entries in turn, under the store's lock: `visit` must be
  // short and must not use the store.
  template <class F>
  void visit_changes_since(size_t n, F&& visit) const {
    if (history_len() <= n) return;  // nothing to visit, and no lock to take for it
    MutexLock lock(mu_);
    for (size_t i = n; i < history_.size(); ++i) visit(history_[i]);
  }

 private:
  // Stores the value and appends its change record; answers the record's sequence number and
  // hands out the previous value. Needs `mu_`.
  uint64_t write_locked(std::string_view key, json::Value value, std::string_view actor, Timestamp at,
                        std::optional<json::Value>& old) REQUIRES(mu_);

  mutable Mutex mu_;
  StateMap values_ GUARDED_BY(mu_);
  std::vector<StateChange> history_ GUARDED_BY(mu_);
  std::vector<uint64_t> history_seq_ GUARDED_BY(mu_);  // beside `history_`: each entry's sequence number, rising
  // The history's length, stored under the lock at every change, read without it: an action
  // reads it to mark where its changes will start.
  std::atomic<size_t> history_len_ = 0;
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace vek::ir
