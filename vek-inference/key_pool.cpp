// Key registration, selection and outcome counting.
#include "vek-inference/detail/key_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "vek-base/log.hpp"
#include "vek-base/text.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/detail/remote_helpers.hpp"

namespace vek::inference {

namespace {
// Keeps, per endpoint, the keys read from environment variables and the usage counts under their
// labels, and picks the key for the next request. Registration fills both; acquire_key chooses
// through select_key and books the request through take_key. The caller then reports with
// record_success, record_failure or release under the same label, which lowers the in-flight
// count. The counts feed the next selection, so a request that is not reported goes on counting as
// in flight.
constexpr std::string_view kTarget = "vek_inference::key_pool";
// A key limited 59 seconds ago is still skipped; at 60 it is a candidate again.
constexpr uint64_t kCooldownSeconds = 60;

records::KeyUsageStats zeroed(const std::string& label) {
  records::KeyUsageStats s{};
  s.env_var = label;
  return s;
}
}  // namespace

// A clock set before the epoch yields no time, since a negative count would turn into a huge
// unsigned one.
std::optional<uint64_t> KeyPool::system_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// An unset variable and one that is not valid UTF-8 both give no keys. Without a comma the value
// is one key, kept verbatim with its spaces under the bare variable name.
std::vector<PooledKey> read_env_keys(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return {};
  std::string_view value(raw);
  if (!utf8::is_valid(value)) return {};
  if (value.find(',') == std::string_view::npos) return {PooledKey{name, std::string(value)}};
  std::vector<PooledKey> out;
  size_t piece = 0;
  size_t pos = 0;
  for (;;) {
    size_t comma = value.find(',', pos);
    std::string_view part = trim_white_space(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Empty pieces are dropped but still numbered, so a label tells the position in the variable:
    // "a, b,,c" gives [0], [1] and [3].
    if (!part.empty()) out.push_back(PooledKey{fmt::format("{}[{}]", name, piece), std::string(part)});
    ++piece;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

EndpointKeys KeyPool::keys_from_env(const std::vector<std::string>& names) {
  EndpointKeys e;
  for (const auto& name : names) {
    for (auto& k : read_env_keys(name)) {
      // The stats entry comes before the move, which takes the label out of k.
      e.stats.try_emplace(k.label, zeroed(k.label));
      e.keys.push_back(std::move(k));
    }
  }
  return e;
}

// May be called again for a known endpoint: its keys and counts stay, and new labels are appended.
void KeyPool::register_endpoint(std::string_view endpoint, const std::vector<std::string>& names) {
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) it = endpoints_.emplace(std::string(endpoint), keys_from_env({})).first;
  EndpointKeys& e = it->second;
  std::unordered_set<std::string> known;
  for (const auto& k : e.keys) known.insert(k.label);
  std::vector<PooledKey> added;
  for (const auto& name : names) {
    // Labels are compared, not key texts. A single-key variable is labelled with its bare name and
    // is skipped unread; a split one has labels such as NAME[0], so it is read again and checked
    // piece by piece.
    if (known.contains(name)) continue;
    for (auto& k : read_env_keys(name))
      if (!known.contains(k.label)) added.push_back(std::move(k));
  }
  // The known set holds the labels from before this call, so a name listed twice adds its keys
  // twice, and both copies share one stats entry.
  for (auto& k : added) {
    e.stats.try_emplace(k.label, zeroed(k.label));
    e.keys.push_back(std::move(k));
  }
  log::write(log::Level::debug, kTarget, {{"endpoint", std::string(endpoint)}, {"key_count", std::to_string(e.keys.size())}},
             "registered endpoint keys");
}

// Needs at least one key, which acquire_key checks. Keys out of cooldown become candidates; the
// rate-limited ones matter only when no candidate is left.
size_t KeyPool::select_key(EndpointKeys& e) {
  struct Candidate {
    size_t index;
    double score;
  };
  std::vector<Candidate> candidates;
  bool used_seen = false;
  std::optional<uint64_t> now = now_();
  for (size_t i = 0; i < e.keys.size(); ++i) {
    auto st = e.stats.find(e.keys[i].label);
    if (st == e.stats.end()) {
      candidates.push_back({i, 0.0});
      continue;
    }
    const records::KeyUsageStats& s = st->second;
    // Zero means that no rate limit is recorded. Without a clock the cooldown cannot be measured,
    // so a limited key is passed over.
    if (s.last_rate_limit_at != 0) {
      if (!now) continue;
      // A limit time ahead of the clock, as after the clock is set back, counts as 0 seconds ago
      // instead of wrapping round.
      uint64_t since = *now > s.last_rate_limit_at ? *now - s.last_rate_limit_at : 0;
      if (since < kCooldownSeconds) continue;
    }
    if (s.total_requests == 0) {
      candidates.push_back({i, 0.0});
      continue;
    }
    used_seen = true;
    uint64_t finished = s.successes + s.failures + s.rate_limits;
    double score;
    // With no outcome yet there is no average to use, so each open request weighs a flat 1000.
    if (finished == 0) {
      score = static_cast<double>(s.in_flight) * 1000.0;
    } else {
      // Tokens spent plus the average per finished request for each one in flight: 100 tokens over
      // 2 finished with 3 in flight give 50 * 3 + 100 = 250.
      double tokens = static_cast<double>(s.total_input_tokens) + static_cast<double>(s.total_output_tokens);
      score = tokens / static_cast<double>(finished) * static_cast<double>(s.in_flight) + tokens;
    }
    candidates.push_back({i, score});
  }
  // Rotation applies while no candidate has been used. The stored value may equal the candidate
  // count; the modulo brings it back into range even when the count has changed.
  if (!candidates.empty() && !used_seen) {
    size_t i = static_cast<size_t>(e.rotation % candidates.size());
    e.rotation = i + 1;
    return candidates[i].index;
  }
  if (!candidates.empty()) {
    // The sort is stable, so equal scores go to the lower key index.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
    return candidates.front().index;
  }
  // Every key is cooling down: the one whose cooldown began first.
  size_t chosen = 0;
  std::optional<uint64_t> oldest;
  for (size_t i = 0; i < e.keys.size(); ++i) {
    auto st = e.stats.find(e.keys[i].label);
    if (st == e.stats.end()) continue;
    if (!oldest || st->second.last_rate_limit_at < *oldest) {
      oldest = st->second.last_rate_limit_at;
      chosen = i;
    }
  }
  log::write(log::Level::warn, kTarget, {{"env_var", e.keys[chosen].label}},
             "all keys rate-limited, using oldest-cooldown key");
  return chosen;
}

// Counts the request when the key is handed out, so the next selection already sees the load.
AcquiredKey KeyPool::take_key(EndpointKeys& e, size_t index) {
  const PooledKey& k = e.keys[index];
  if (auto st = e.stats.find(k.label); st != e.stats.end()) {
    st->second.total_requests += 1;
    st->second.in_flight += 1;
  }
  return AcquiredKey{k.key, k.label, index};
}

std::optional<AcquiredKey> KeyPool::acquire_key(std::string_view endpoint) {
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end() || it->second.keys.empty()) return std::nullopt;
  return take_key(it->second, select_key(it->second));
}

// A report for an unknown endpoint or label is dropped without an error.
void KeyPool::record_success(std::string_view endpoint, std::string_view label, uint64_t latency_ms,
                             uint64_t input_tokens, uint64_t output_tokens) {
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return;
  auto st = it->second.stats.find(std::string(label));
  if (st == it->second.stats.end()) return;
  auto& s = st->second;
  s.successes += 1;
  s.total_latency_ms += latency_ms;
  s.total_input_tokens += input_tokens;
  s.total_output_tokens += output_tokens;
  if (s.in_flight > 0) s.in_flight -= 1;
  s.last_success_at = now_().value_or(0);
}

void KeyPool::record_failure(std::string_view endpoint, std::string_view label, bool rate_limited) {
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return;
  auto st = it->second.stats.find(std::string(label));
  if (st == it->second.stats.end()) return;
  auto& s = st->second;
  if (s.in_flight > 0) s.in_flight -= 1;
  // A rate limit is counted apart from failures and starts the cooldown; a plain failure leaves
  // the key selectable.
  if (rate_limited) {
    s.rate_limits += 1;
    s.last_rate_limit_at = now_().value_or(0);
  } else {
    s.failures += 1;
  }
}

// Gives a key back without an outcome: total_requests keeps the request, while successes, failures
// and rate limits stay as they were.
void KeyPool::release(std::string_view endpoint, std::string_view label) {
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return;
  auto st = it->second.stats.find(std::string(label));
  if (st == it->second.stats.end()) return;
  if (st->second.in_flight > 0) st->second.in_flight -= 1;
}

// Copies the counts, which carry labels and not the keys. An endpoint without keys still appears,
// with an empty list.
std::unordered_map<std::string, std::vector<records::KeyUsageStats>> KeyPool::all_stats() const {
  std::unordered_map<std::string, std::vector<records::KeyUsageStats>> out;
  out.reserve(endpoints_.size());
  for (const auto& [endpoint, e] : endpoints_) {
    auto& list = out[endpoint];
    for (const auto& [label, s] : e.stats) list.push_back(s);
  }
  return out;
}

const EndpointKeys* KeyPool::endpoint(std::string_view endpoint) const {
  auto it = endpoints_.find(endpoint);
  return it == endpoints_.end() ? nullptr : &it->second;
}

}  // namespace vek::inference
