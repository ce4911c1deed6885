// The trajectory store: one JSON line per finished proposal run (replans included), appended to
// "trajectories-{date}.jsonl" in the store's folder, one file per UTC day. The store holds only
// its folder; every record opens its file, appends its line in one write and closes it, so runs
// of several runtimes may share a folder. Nothing is written unless a store is attached to the
// runtime, which no Python road does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/trace.hpp"
#include "vek-base/error.hpp"
#include "vek-base/time.hpp"
#include "vek-engine/detail/executor_records.hpp"
#include "vek-engine/runtime.hpp"
#include "vek-ir/action.hpp"
#include "vek-ir/result.hpp"

namespace vek::engine {

enum class TrajectoryOutcome : uint8_t { success, failed, replan_success, replan_exhausted };
std::string_view outcome_name(TrajectoryOutcome o);

struct TrajectoryRecord {
  std::string proposal_id;  // of the proposal the run started with
  std::string source;
  size_t action_count = 0;  // of the proposal executed last
  std::vector<records::TraceEvent> events;
  TrajectoryOutcome outcome = TrajectoryOutcome::success;
  Timestamp timestamp{};
  double duration_ms = 0;
  uint32_t replan_attempts = 0;
};

// One event per result: kind and reward after the status, the tool of the executed proposal's
// first action with that id, {"error"} as data, the duration, the state before (when a snapshot
// was taken for the id) and after (the changes, when any).
std::vector<records::TraceEvent> trajectory_events_from_results(const std::vector<ir::ActionResult>& results,
                                                                const ir::ActionProposal& executed,
                                                                const PreActionStates& before);
// The record's compact JSON text, without the line feed.
std::string trajectory_line(const TrajectoryRecord& record);
// "trajectories-YYYY-MM-DD.jsonl" for the UTC day of `t`.
std::string trajectory_file_name(Timestamp t);

class TrajectoryStore {
 public:
  explicit TrajectoryStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }
  // Creates the folder when missing and appends the record's line with one write.
  Result<void> append(const TrajectoryRecord& record) const;

 private:
  std::filesystem::path folder_;
};

// Builds the run's record and appends it when the runtime has a store; the error's text when
// the write failed, nothing otherwise (also without a store).
std::optional<std::string> persist_trajectory(Runtime& rt, const ir::ActionProposal& given,
                                              const ir::ActionProposal& executed, const ir::ProposalResult& result,
                                              TrajectoryOutcome outcome, uint32_t replans,
                                              const PreActionStates& before);

}  // namespace vek::engine
