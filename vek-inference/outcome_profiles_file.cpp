// The outcome profiles file: reading it whole into a tracker, and replacing it in one step.
#include <system_error>

#include "records/model_json.hpp"
#include "vek-base/file.hpp"
#include "vek-base/mutex.hpp"
#include "vek-inference/detail/outcome_tracker.hpp"
#include "vek-inference/registry.hpp"

namespace vek::inference {

namespace fs = std::filesystem;

Result<size_t> OutcomeTracker::load(const fs::path& path) {
  if (!path_exists(path)) return 0;
  auto text = read_own_file(path);
  if (!text) return fail_kind(ErrorKind::io, "{}: {}", path.string(), text.error().message());
  auto list = records::ModelProfile::deserialize_list(*text);
  if (!list) return fail(list.error());
  const size_t n = list->size();
  import_profiles(std::move(*list));
  return n;
}

std::string profiles_json(const std::vector<records::ModelProfile>& profiles) {
  return records::to_model_text(profiles);
}

std::string profiles_file_text(const ProfileMap& profiles) {
  return records::serialize_profiles_pretty(list_profiles(profiles));
}

Result<void> save_profiles(const ProfileMap& profiles, const fs::path& path) {
  return save_profiles_text(profiles_file_text(profiles), path);
}

Result<void> save_profiles_text(const std::string& text, const fs::path& path) {
  // Engines of several runtimes share one file; their saves go one after another.
  static Mutex writers;
  MutexLock lock(writers);
  return file::write_atomic(path, text, file::Parents::create, file::Sync::before_rename);
}

}  // namespace vek::inference
