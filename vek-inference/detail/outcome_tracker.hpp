// The outcome tracker: for every model the engine has called, a `ModelProfile` of call and
// failure counters, latency and token totals, a quality score that falls with failures, and
// statistics per task kind; the calls under way; and the models seen rate-limited. Also here:
// the outcome profiles file `outcome_profiles.json` that keeps the profiles between runs.
//
// An `OutcomeTracker` has no lock of its own: its engine keeps it inside an asynchronous
// read-write lock (`async::RwGuarded`), recordings under the write guard, routing, listing
// and saving under the read guard. No operation fails or waits. A call id enters `pending` at
// `begin` and leaves it when the call ends, whatever the outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "records/routing.hpp"
#include "vek-base/error.hpp"
#include "vek-base/string_hash.hpp"

namespace vek::inference {

using ProfileMap = StringMap<records::ModelProfile>;

// One model attempt under way.
struct TrackedCall {
  std::string id;
  std::string model_id;
  std::string reason;
  uint64_t latency_ms = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t started_at = 0;
  records::TaskKind task = records::TaskKind::generate;
};

// A fresh profile: counters 0, no task statistics, quality 0.5, updated `now`.
records::ModelProfile new_profile(std::string model_id, uint64_t now);
// The profile's statistics for one task kind, or null.
const records::TaskStats* task_stats_for(const records::ModelProfile& p, records::TaskKind task);

class OutcomeTracker {
 public:
  // Whole seconds since the Unix epoch (0 before it).
  using Clock = std::function<uint64_t()>;
  static uint64_t system_now();

  explicit OutcomeTracker(Clock now = &OutcomeTracker::system_now);

  // Starts tracking one attempt; gives its id "t-{seconds}-{count}".
  std::string begin(std::string_view model_id, records::TaskKind task, std::string_view reason);
  // Ends the call `id` as a success: counts, totals, the task's running mean latency. An id the
  // tracker does not hold changes nothing.
  void record_success(std::string_view id, uint64_t latency_ms, uint64_t input_tokens, uint64_t output_tokens);
  // Ends the call `id` as a failure: quality × 0.8, or × 0.1 for rate limiting ("429" or
  // "RESOURCE_EXHAUSTED" in the text), which also marks the model rate-limited.
  void record_failure(std::string_view id, std::string_view error_text);
  // Ends the call `id` without an outcome (the request was cancelled); changes no profile.
  void forget(std::string_view id);

  // Puts each profile in under its model id, replacing the one held; a later duplicate wins.
  void import_profiles(std::vector<records::ModelProfile> list);

  const ProfileMap& profiles() const { return profiles_; }
  const records::ModelProfile* profile(std::string_view model_id) const;
  bool is_rate_limited(std::string_view model_id) const {
    return !rate_limited_.empty() && rate_limited_.contains(model_id);
  }
  const StringSet& rate_limited() const { return rate_limited_; }
  const StringMap<TrackedCall>& pending() const { return pending_; }

  // Imports the profiles file at `path`: the number read. A missing file reads as 0 profiles; a
  // file that cannot be read or does not parse whole imports nothing and gives the error.
  Result<size_t> load(const std::filesystem::path& path);

 private:
  // The profile of `model_id`, created when missing.
  records::ModelProfile& profile_for(const std::string& model_id);

  Clock now_;
  ProfileMap profiles_;
  StringMap<TrackedCall> pending_;
  StringSet rate_limited_;
  uint64_t call_counter_ = 0;
};

// A copy of every profile, in the map's order, each with `quality_per_1k_tokens` derived from
// its quality and token totals.
std::vector<records::ModelProfile> list_profiles(const ProfileMap& profiles);

// The compact JSON array of profiles (`model_stats`).
std::string profiles_json(const std::vector<records::ModelProfile>& profiles);

// The profiles file's text: `list_profiles` of the map in the file's pretty layout.
std::string profiles_file_text(const ProfileMap& profiles);

// Writes `profiles_file_text` of the map to `path`, creating its folder. The file is replaced
// in one step (a temporary file in the same folder, synced, then a rename, the folder synced),
// and the writes of one process to profile files go one at a time, so a reader, a save that
// fails halfway or a power cut never leaves a partial or empty file. Blocking: the engine calls
// it off the request's path.
Result<void> save_profiles(const ProfileMap& profiles, const std::filesystem::path& path);
// The same with the text already made.
Result<void> save_profiles_text(const std::string& text, const std::filesystem::path& path);

}  // namespace vek::inference
