// The statistics autosave after each generation: outcome_profiles.json from the tracker under
// its read guard and key_pool_stats.json from a snapshot of the key pool, taken on the request's
// path and written durably off it.
#include <map>

#include "records/model_json.hpp"
#include "vek-base/async/sync.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"
#include "vek-inference/detail/log_targets.hpp"
#include "vek-inference/service.hpp"

namespace vek::inference {

namespace {

// Snapshots of every engine are taken and handed over one at a time, so the newest handed
// over is the newest taken and a later save never leaves an older file behind.
async::Mutex& autosave_turn() {
  static async::Mutex* m = new async::Mutex();
  return *m;
}

}  // namespace

boost::asio::awaitable<void> InferenceEngine::autosave() const {
  auto turn = co_await autosave_turn().lock();
  std::string profiles;
  {
    auto tracker = co_await tracker_->read();
    profiles = profiles_file_text(tracker->profiles());
  }
  KeyPoolStats snapshot = co_await remote_->all_stats();
  // Endpoint order in the file is not fixed; a sorted map keeps it stable between saves.
  std::map<std::string, std::vector<records::KeyUsageStats>> ordered(snapshot.begin(), snapshot.end());
  // Each write syncs the file and its folder, milliseconds on a busy disk: the request does not
  // wait for it, and saves handed over meanwhile fold into one of the newest snapshot.
  stats_saves_->submit([profiles = std::move(profiles), keys = records::to_model_pretty(ordered),
                        profiles_path = outcome_profiles_path(), keys_path = key_pool_stats_path()] {
    if (auto saved = save_profiles_text(profiles, profiles_path); !saved)
      log::write(log::Level::debug, kServiceLog, {}, "auto-save outcomes failed: {}", saved.error().message);
    if (auto written = file::write_atomic(keys_path, keys); !written)
      log::write(log::Level::debug, kServiceLog, {}, "auto-save key pool stats failed: {}", written.error().message);
  });
}

void InferenceEngine::flush_statistics() const { stats_saves_->flush(); }

}  // namespace vek::inference
