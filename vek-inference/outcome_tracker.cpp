// Recording attempts and their outcomes in the model profiles.
#include "vek-inference/detail/outcome_tracker.hpp"

#include <fmt/format.h>

#include "vek-base/time.hpp"

namespace vek::inference {

using records::ModelProfile;
using records::TaskKind;
using records::TaskStats;

namespace {

// Turns the course of each model call into running figures per model and per task. begin files a
// pending call under a new id; record_success and record_failure look that id up, update the
// model's profile and its task entry, and remove the call, while forget only removes it. An id
// that is not pending is ignored, so a call is counted at most once. A failure multiplies quality
// by one of these factors, and a success leaves quality as it is.
constexpr double kFailureFactor = 0.8;
constexpr double kRateLimitFactor = 0.1;

// A plain, case-sensitive substring search: "429" counts wherever it stands in the text.
bool is_rate_limiting(std::string_view error_text) {
  return error_text.find("429") != std::string_view::npos ||
         error_text.find("RESOURCE_EXHAUSTED") != std::string_view::npos;
}

// Indexes the name table by the enum's value. The result is the key into task_stats, so recording
// and lookup must both go through here.
std::string task_name(TaskKind t) { return std::string(json::Enum<TaskKind>::names[static_cast<size_t>(t)]); }

}  // namespace

ModelProfile new_profile(std::string model_id, uint64_t now) {
  ModelProfile p;
  p.model_id = std::move(model_id);
  p.ema_quality = 0.5;
  p.updated_at = now;
  return p;
}

const TaskStats* task_stats_for(const ModelProfile& p, TaskKind task) {
  auto it = p.task_stats.find(task_name(task));
  return it == p.task_stats.end() ? nullptr : &it->second;
}

uint64_t OutcomeTracker::system_now() { return unix_seconds(vek::now()); }

OutcomeTracker::OutcomeTracker(Clock now) : now_(std::move(now)) {}

std::string OutcomeTracker::begin(std::string_view model_id, TaskKind task, std::string_view reason) {
  ++call_counter_;
  // The counter keeps ids apart when several calls begin within the same second.
  std::string id = fmt::format("t-{}-{}", now_(), call_counter_);
  TrackedCall call{id, std::string(model_id), std::string(reason), 0, 0, 0, now_(), task};
  pending_.insert_or_assign(id, std::move(call));
  return id;
}

ModelProfile& OutcomeTracker::profile_for(const std::string& model_id) {
  auto it = profiles_.find(model_id);
  if (it == profiles_.end()) it = profiles_.emplace(model_id, new_profile(model_id, now_())).first;
  return it->second;
}

void OutcomeTracker::record_success(std::string_view id, uint64_t latency_ms, uint64_t input_tokens,
                                    uint64_t output_tokens) {
  auto call = pending_.find(id);
  if (call == pending_.end()) return;
  ModelProfile& p = profile_for(call->second.model_id);
  p.total_calls += 1;
  p.success_count += 1;
  p.total_latency_ms += latency_ms;
  p.total_input_tokens += input_tokens;
  p.total_output_tokens += output_tokens;
  TaskStats& t = p.task_stats[task_name(call->second.task)];
  t.calls += 1;
  t.successes += 1;
  // A running mean that needs no stored sum: 120 then 180 gives 120 + (180 - 120) / 2 = 150. calls
  // must be raised first, or the first success would divide by zero.
  t.avg_latency_ms += (static_cast<double>(latency_ms) - t.avg_latency_ms) / static_cast<double>(t.calls);
  p.updated_at = now_();
  // A finished call is never read again; keeping it would grow the map without bound.
  pending_.erase(call);
}

void OutcomeTracker::record_failure(std::string_view id, std::string_view error_text) {
  auto call = pending_.find(id);
  if (call == pending_.end()) return;
  ModelProfile& p = profile_for(call->second.model_id);
  // total_calls and the task's calls stay untouched here, so the mean latency is taken over
  // successes only.
  p.fail_count += 1;
  const bool rate_limited = is_rate_limiting(error_text);
  const double factor = rate_limited ? kRateLimitFactor : kFailureFactor;
  if (rate_limited) rate_limited_.insert(call->second.model_id);
  p.ema_quality *= factor;
  TaskStats& t = p.task_stats[task_name(call->second.task)];
  t.failures += 1;
  t.ema_quality *= factor;
  p.updated_at = now_();
  pending_.erase(call);
}

void OutcomeTracker::forget(std::string_view id) {
  auto call = pending_.find(id);
  if (call != pending_.end()) pending_.erase(call);
}

void OutcomeTracker::import_profiles(std::vector<ModelProfile> list) {
  for (auto& p : list) {
    // The id is copied out first because p itself is moved into the map in the next call. When a
    // list holds the same id twice, the later entry wins.
    std::string id = p.model_id;
    profiles_.insert_or_assign(std::move(id), std::move(p));
  }
}

const ModelProfile* OutcomeTracker::profile(std::string_view model_id) const {
  if (profiles_.empty()) return nullptr;
  auto it = profiles_.find(model_id);
  return it == profiles_.end() ? nullptr : &it->second;
}

std::vector<ModelProfile> list_profiles(const ProfileMap& profiles) {
  std::vector<ModelProfile> out;
  out.reserve(profiles.size());
  for (const auto& [id, p] : profiles) {
    ModelProfile copy = p;
    const uint64_t tokens = p.total_input_tokens + p.total_output_tokens;
    // Set on the copy only, so stored profiles keep their own value. Quality 0.5 over 250 tokens
    // gives 0.5 * 1000 / 250 = 2.0, and no tokens gives 0 instead of a division by zero.
    copy.quality_per_1k_tokens = tokens == 0 ? 0.0 : p.ema_quality * 1000.0 / static_cast<double>(tokens);
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace vek::inference
