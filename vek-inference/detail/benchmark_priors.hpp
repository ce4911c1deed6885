// Benchmark priors: measured quality (and per-task quality and latency) of models that have no
// successful call on record yet, read from `benchmark_priors.json` files while an engine is
// built and put into its outcome tracker, so cold-start routing scores them by the benchmark
// instead of by their size. Runs on the thread that builds the engine, before the tracker is
// shared; takes no lock.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/json/value.hpp"
#include "records/routing.hpp"
#include "vek-base/error.hpp"
#include "vek-inference/detail/outcome_tracker.hpp"

namespace vek::inference {

struct BenchmarkPrior {
  double overall_score = 0;                   // as read, not clamped
  std::map<std::string, double> task_priors;     // task kind name → mean clamped case score
  std::map<std::string, double> latency_priors;  // task kind name → mean case latency (≥ 1 ms)
  bool operator==(const BenchmarkPrior&) const = default;
};

using BenchmarkPriors = std::unordered_map<std::string, BenchmarkPrior>;

// The files to read, in order, each path once: `models_dir`'s, its parent's, then the value of
// `VEK_BENCHMARK_PRIORS_PATH` when set.
std::vector<std::filesystem::path> benchmark_priors_paths(const std::filesystem::path& models_dir);

// The priors of one file by model id; a missing file gives none. The error text is the I/O
// error's or the JSON parser's.
std::expected<BenchmarkPriors, std::string> load_benchmark_priors(const std::filesystem::path& path);

// The task kind of a benchmark case category ("coding" → code, ...), or none.
std::optional<records::TaskKind> category_task_kind(std::string_view category);
std::map<std::string, double> read_task_priors(const json::Value& record);
std::map<std::string, double> read_latency_priors(const json::Value& record);

// Puts the prior profile of every listed model that has no successful call on record into the
// tracker, replacing what it held for that model.
void apply_benchmark_priors(OutcomeTracker& tracker, const BenchmarkPriors& priors);

// Reads every file of `benchmark_priors_paths` and applies it, with the engine's events; the
// number of records found in all files.
size_t load_all_benchmark_priors(OutcomeTracker& tracker, const std::filesystem::path& models_dir);

}  // namespace vek::inference
