// The pool of provider API keys per endpoint: keys read from environment variables (a value with
// commas holds several), handed out one per request by their usage statistics (keys rate-limited
// in the last 60 seconds are avoided, unused keys preferred, then the lowest estimated load), and
// the outcome of each request counted back. Endpoints and keys are only ever added.
//
// A `KeyPool` is not synchronised itself: its owner (`RemoteBackend`) keeps it behind one
// asynchronous lock and holds that lock for exactly one operation at a time. No operation waits.
// Key texts are never logged; logs name a key by its label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/routing.hpp"

namespace vek::inference {

struct PooledKey {
  std::string label;  // the variable's name, or "NAME[i]" for piece i of a split value
  std::string key;
};

struct EndpointKeys {
  std::vector<PooledKey> keys;  // registration order; the position is the key's index
  std::unordered_map<std::string, records::KeyUsageStats> stats;  // by label
  uint64_t rotation = 0;
};

struct AcquiredKey {
  std::string key;
  std::string label;
  size_t index = 0;
};

class KeyPool {
 public:
  // Whole seconds since the UNIX epoch, or none when the clock reads before it.
  using Clock = std::function<std::optional<uint64_t>()>;
  static std::optional<uint64_t> system_now();

  explicit KeyPool(Clock now = &KeyPool::system_now) : now_(std::move(now)) {}

  // Creates the endpoint's record when missing and adds the keys of the named variables that it
  // does not know yet (a variable already known as one key is not read again).
  void register_endpoint(std::string_view endpoint, const std::vector<std::string>& names);
  // A fresh record holding the keys of `names`, each with zeroed statistics.
  static EndpointKeys keys_from_env(const std::vector<std::string>& names);
  // A key for one request, counted as in flight; none when the endpoint has no keys.
  std::optional<AcquiredKey> acquire_key(std::string_view endpoint);
  // Finish one acquisition; unknown endpoints and labels are ignored.
  void record_success(std::string_view endpoint, std::string_view label, uint64_t latency_ms,
                      uint64_t input_tokens, uint64_t output_tokens);
  void record_failure(std::string_view endpoint, std::string_view label, bool rate_limited);
  // Ends an acquisition without counting an outcome: the request ended without an answer.
  void release(std::string_view endpoint, std::string_view label);
  // A copy of every key's statistics by endpoint, in no defined order.
  std::unordered_map<std::string, std::vector<records::KeyUsageStats>> all_stats() const;

  // The endpoint's record, for tests and diagnostics; null when unknown.
  const EndpointKeys* endpoint(std::string_view endpoint) const;

 private:
  size_t select_key(EndpointKeys& e);
  static AcquiredKey take_key(EndpointKeys& e, size_t index);

  Clock now_;
  std::map<std::string, EndpointKeys, std::less<>> endpoints_;
};

// The keys that one environment variable holds, by the reading rule of the pool.
std::vector<PooledKey> read_env_keys(const std::string& name);

}  // namespace vek::inference
