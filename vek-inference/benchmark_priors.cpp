// Reading benchmark priors files and turning priors into tracker profiles.
#include "vek-inference/detail/benchmark_priors.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "records/json/json.hpp"
#include "vek-base/log.hpp"
#include "vek-inference/detail/log_targets.hpp"
#include "vek-inference/registry.hpp"

namespace vek::inference {

namespace fs = std::filesystem;
using records::TaskKind;

namespace {

// Reads benchmark results from JSON files and gives them to the outcome tracker as starting
// profiles for models without recorded calls. load_all_benchmark_priors goes through the candidate
// paths in order, parses each file into a map keyed by model id, and applies that map before it
// reads the next file. Within a record, the cases are grouped by task kind and averaged into
// quality and latency priors. A missing file counts as empty, while an unreadable or malformed one
// is logged and skipped.
constexpr std::string_view kFileName = "benchmark_priors.json";

// The enum value is the index into the name table, so the names must stand in enumerator order.
std::string_view kind_name(TaskKind t) { return json::Enum<TaskKind>::names[static_cast<size_t>(t)]; }

// Means per task kind of one numeric case member, each value first passed through `adjust`.
template <class Adjust>
std::map<std::string, double> case_means(const json::Value& record, std::string_view member, Adjust adjust) {
  // Holds sum and count per kind, so categories that map to the same kind share one mean: "code"
  // at 0.6 and "coding" at 1.0 give 0.8.
  std::map<std::string, std::pair<double, size_t>> sums;
  const json::Value* cases = record.find("cases");
  if (cases == nullptr || !cases->is_array()) return {};
  for (const json::Value& c : cases->as_array()) {
    const json::Value* category = c.find("category");
    const json::Value* value = c.find(member);
    // An incomplete case is left out on its own and does not spoil the rest of the record.
    if (category == nullptr || !category->is_string() || value == nullptr || !value->is_number()) continue;
    auto kind = category_task_kind(category->as_string());
    if (!kind) continue;
    auto& [sum, count] = sums[std::string(kind_name(*kind))];
    sum += adjust(value->as_f64());
    ++count;
  }
  std::map<std::string, double> out;
  // A kind enters the map only together with its first value, so the count is at least 1 here.
  for (const auto& [kind, s] : sums) out.emplace(kind, s.first / static_cast<double>(s.second));
  return out;
}

// load_benchmark_priors dereferences both members without a null check, so each record has to pass
// this test first.
bool is_record(const json::Value& v) {
  const json::Value* id = v.find("model_id");
  const json::Value* score = v.find("overall_score");
  return id != nullptr && id->is_string() && score != nullptr && score->is_number();
}


}  // namespace

std::vector<fs::path> benchmark_priors_paths(const fs::path& models_dir) {
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    // Keeps the first position of a repeated path. The comparison is on the path text, so two
    // spellings of one file are both kept.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  add(models_dir / kFileName);
  // A bare relative name such as "models" has no parent path and adds nothing here; "/data/models"
  // adds the file in "/data".
  if (models_dir.has_parent_path()) add(models_dir.parent_path() / kFileName);
  // The variable names the file itself, not a folder that contains it.
  if (const char* env = std::getenv("VEK_BENCHMARK_PRIORS_PATH")) add(fs::path(env));
  return out;
}

// Matches exact lower-case names. An unknown category gives nullopt, and its cases are left out of
// the means.
std::optional<TaskKind> category_task_kind(std::string_view c) {
  if (c == "basic" || c == "vision" || c == "generate" || c == "tool_use") return TaskKind::generate;
  if (c == "embed" || c == "embedding") return TaskKind::embed;
  if (c == "classify" || c == "classification") return TaskKind::classify;
  if (c == "code" || c == "coding") return TaskKind::code;
  if (c == "analysis" || c == "reasoning") return TaskKind::reasoning;
  return std::nullopt;
}

std::map<std::string, double> read_task_priors(const json::Value& record) {
  // Each score is clamped before averaging, so an outlier cannot outweigh the others: 1.5 and 0.5
  // count as 1.0 and 0.5 and give 0.75.
  return case_means(record, "score", [](double s) { return std::clamp(s, 0.0, 1.0); });
}

std::map<std::string, double> read_latency_priors(const json::Value& record) {
  // Values below 1 ms count as 1, so a mean from here is never 0, the value apply_benchmark_priors
  // uses when a kind has no latency.
  return case_means(record, "latency_ms", [](double ms) { return std::max(ms, 1.0); });
}

std::expected<BenchmarkPriors, std::string> load_benchmark_priors(const fs::path& path) {
  if (!path_exists(path)) return BenchmarkPriors{};
  auto text = read_own_file(path);
  if (!text) return std::unexpected(text.error().message());
  auto root = json::parse(*text);
  if (!root) return std::unexpected(root.error().message);

  // These pointers lead into `root`, which must stay alive and unchanged until the loop below has
  // copied the data out.
  std::vector<const json::Value*> records;
  if (root->is_object() && is_record(*root)) records.push_back(&*root);
  if (root->is_array())
    for (const json::Value& v : root->as_array())
      if (v.is_object() && is_record(v)) records.push_back(&v);

  BenchmarkPriors out;
  for (const json::Value* r : records) {
    BenchmarkPrior p{r->find("overall_score")->as_f64(), read_task_priors(*r), read_latency_priors(*r)};
    // When a file lists the same model twice, the later record wins.
    out.insert_or_assign(r->find("model_id")->as_string(), std::move(p));
  }
  return out;
}

void apply_benchmark_priors(OutcomeTracker& tracker, const BenchmarkPriors& priors) {
  for (const auto& [id, prior] : priors) {
    const records::ModelProfile* held = tracker.profile(id);
    // A profile that exists but has no calls is not skipped, so a later file can still supply
    // priors for a model seen in an earlier one.
    if (held != nullptr && held->total_calls != 0) continue;  // real outcomes already decide
    // The overall score is stored as read from the file and is brought into the range 0 to 1 only
    // here.
    const double quality = std::clamp(prior.overall_score, 0.0, 1.0);
    records::ModelProfile p = new_profile(id, OutcomeTracker::system_now());
    p.ema_quality = quality;
    // Quality drives this loop, so a kind that has a latency but no score gets no task entry.
    for (const auto& [kind, q] : prior.task_priors) {
      auto latency = prior.latency_priors.find(kind);
      records::TaskStats t;
      t.avg_latency_ms = latency == prior.latency_priors.end() ? 0.0 : latency->second;
      t.ema_quality = q;
      p.task_stats.emplace(kind, t);
    }
    std::vector<records::ModelProfile> one;
    one.push_back(std::move(p));
    tracker.import_profiles(std::move(one));
    log::write(log::Level::debug, kRoutingExtLog,
               {{"model", id},
                {"quality", fmt::format("{}", quality)},
                {"task_priors", std::to_string(prior.task_priors.size())},
                {"latency_priors", std::to_string(prior.latency_priors.size())}},
               "set benchmark quality prior");
  }
}

size_t load_all_benchmark_priors(OutcomeTracker& tracker, const fs::path& models_dir) {
  size_t total = 0;
  for (const fs::path& path : benchmark_priors_paths(models_dir)) {
    auto priors = load_benchmark_priors(path);
    // One bad file does not stop the others.
    if (!priors) {
      log::write(log::Level::warn, kServiceLog, {{"path", path.string()}, {"error", priors.error()}},
                 "failed to load benchmark priors");
      continue;
    }
    if (priors->empty()) continue;
    // Counts records read from each file: a model listed in two files counts twice, and one
    // skipped for its real calls still counts.
    total += priors->size();
    apply_benchmark_priors(tracker, *priors);
    log::write(log::Level::info, kServiceLog, {{"path", path.string()}, {"loaded", std::to_string(priors->size())}},
               "loaded benchmark quality priors");
  }
  if (total > 0)
    log::write(log::Level::info, kServiceLog, {{"loaded", std::to_string(total)}},
               "applied benchmark priors to cold-start routing");
  return total;
}

}  // namespace vek::inference
