// Benchmark priors files: every task prior lies in [0, 1] and every latency prior is at least
// 1 ms; the profiles the priors make are written to the outcome profiles file and read back
// equal, so a priors file can never leave an unreadable profiles file behind.
#include "records/model_json.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "vek-inference/detail/benchmark_priors.hpp"
#include "vek-inference/detail/outcome_tracker.hpp"

using namespace vek;
using namespace vek::inference;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::AllocationBound bound(size, 256);
  auto priors = load_benchmark_priors(fuzz::write_scratch("benchmark_priors.json", fuzz::as_text(data, size)));
  if (!priors) {
    fuzz::check(!priors.error().empty(), "a refused file says why");
    return 0;
  }
  for (const auto& [model, p] : *priors) {
    for (const auto& [kind, q] : p.task_priors) fuzz::check(q >= 0 && q <= 1, "a task prior lies in [0, 1]", model);
    for (const auto& [kind, ms] : p.latency_priors) fuzz::check(ms >= 1, "a latency prior is at least 1 ms", model);
  }
  OutcomeTracker tracker([] { return uint64_t{1700000000}; });
  apply_benchmark_priors(tracker, *priors);
  const auto profiles = list_profiles(tracker.profiles());
  const std::string file = records::serialize_profiles_pretty(profiles);
  auto back = records::ModelProfile::deserialize_list(file);
  fuzz::check(back.has_value(), "the profiles of priors write a readable file", back ? "" : back.error().message);
  fuzz::check(*back == profiles, "the profiles of priors read back equal", file);
  return 0;
}
