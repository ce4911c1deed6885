// The statistics autosave after each generation: outcome_profiles.json under the tracker's read
// guard, then key_pool_stats.json from a snapshot of the key pool.
#include <map>

#include "records/model_json.hpp"
#include "vek-base/async/sync.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-inference/log_targets.hpp"
#include "vek-inference/service.hpp"

namespace vek::inference {

namespace {

// Autosaves of every engine go one at a time, so two snapshots of the key pool are written in
// the order they were taken and a later save never leaves an older file behind.
async::Mutex& autosave_turn() {
  static async::Mutex* m = new async::Mutex();
  return *m;
}

}  // namespace

boost::asio::awaitable<void> InferenceEngine::autosave() const {
  auto turn = co_await autosave_turn().lock();
  {
    auto tracker = co_await tracker_->read();
    auto saved = save_profiles(tracker->profiles(), outcome_profiles_path());
    if (!saved)
      log::write(log::Level::debug, kServiceLog, {}, "auto-save outcomes failed: {}", saved.error().message);
  }
  KeyPoolStats snapshot = co_await remote_->all_stats();
  // Endpoint order in the file is not fixed; a sorted map keeps it stable between saves.
  std::map<std::string, std::vector<records::KeyUsageStats>> ordered(snapshot.begin(), snapshot.end());
  auto written = file::write_atomic(key_pool_stats_path(), records::to_model_pretty(ordered), file::Parents::create,
                                    file::Sync::none);
  if (!written)
    log::write(log::Level::debug, kServiceLog, {}, "auto-save key pool stats failed: {}", written.error().message);
}

}  // namespace vek::inference
