// Trajectory records and their files.
#include "vek-engine/detail/trajectory.hpp"

#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "records/json/write.hpp"
#include "vek-base/file.hpp"

namespace vek::engine {

std::string_view outcome_name(TrajectoryOutcome o) {
  // Indexed by the enumerator's value, so the names must stay in the enumerators' order. A value
  // above 3 would read past the table.
  static constexpr std::string_view names[] = {"success", "failed", "replan_success", "replan_exhausted"};
  return names[static_cast<size_t>(o)];
}

// Makes one event per result, in the same order. The tool is looked up in the executed proposal
// and the earlier state in `before`, both by action id.
std::vector<records::TraceEvent> trajectory_events_from_results(const std::vector<ir::ActionResult>& results,
                                                                const ir::ActionProposal& executed,
                                                                const PreActionStates& before) {
  using S = ir::ActionStatus;
  std::vector<records::TraceEvent> events;
  events.reserve(results.size());
  for (const auto& r : results) {
    records::TraceEvent e;
    switch (r.status) {
      case S::rejected: e.kind = "action_rejected"; e.reward = 0.0; break;
      case S::succeeded: e.kind = "action_succeeded"; e.reward = 1.0; break;
      case S::failed: e.kind = "action_failed"; e.reward = 0.0; break;
      // A skipped action gets no reward at all, which differs from the 0.0 of a failure:
      // write_event then leaves the key out.
      case S::skipped: e.kind = "action_skipped"; break;
      default: e.kind = "unknown"; break;
    }
    e.action_id = r.action_id;
    // With no action of that id the tool stays unset and is written as null.
    if (const ir::Action* a = first_action_with_id(executed, r.action_id)) e.tool = a->tool;
    json::Object data;
    // Without an error the data is still an object, just an empty one.
    if (r.error) data.emplace("error", *r.error);
    e.data = json::Value(std::move(data));
    e.duration_ms = r.duration_ms;
    if (const json::Object* values = before.find(r.action_id))
      e.state_before = std::map<std::string, json::Value>(values->begin(), values->end());
    // No changes leave state_after unset, so the line has no such key instead of an empty object.
    if (!r.state_changes.empty())
      e.state_after = std::map<std::string, json::Value>(r.state_changes.begin(), r.state_changes.end());
    events.push_back(std::move(e));
  }
  return events;
}

namespace {

// Writes null for a missing text, so a key written before the call still gets its value.
void write_optional_text(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

// A std::map is walked in key order, so equal maps give the same text.
void write_map(json::Writer& w, const std::map<std::string, json::Value>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    w.value(v);
  }
  w.end_object();
}

// The first four keys are written for every event, with null or an empty object where there is
// nothing. The later ones appear only when their value is set.
void write_event(json::Writer& w, const records::TraceEvent& e) {
  w.begin_object();
  w.key("kind");
  w.string(e.kind);
  w.key("action_id");
  write_optional_text(w, e.action_id);
  w.key("tool");
  write_optional_text(w, e.tool);
  w.key("data");
  // Data of any other JSON type is replaced by an empty object, so readers find an object here in
  // every event.
  w.value(e.data.is_object() ? e.data : json::Value::object());
  if (e.duration_ms) {
    w.key("duration_ms");
    w.f64(*e.duration_ms);
  }
  if (e.state_before) {
    w.key("state_before");
    write_map(w, *e.state_before);
  }
  if (e.state_after) {
    w.key("state_after");
    write_map(w, *e.state_after);
  }
  if (e.reward) {
    w.key("reward");
    w.f64(*e.reward);
  }
  w.end_object();
}

}  // namespace

// Returns the record as one JSON object without a line feed, which TrajectoryStore::append adds.
// The writer fills `out` as it goes, and each key must be followed by exactly one value.
std::string trajectory_line(const TrajectoryRecord& record) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("proposal_id");
  w.string(record.proposal_id);
  w.key("source");
  w.string(record.source);
  w.key("action_count");
  w.u64(record.action_count);
  w.key("events");
  w.begin_array();
  for (const auto& e : record.events) write_event(w, e);
  w.end_array();
  w.key("outcome");
  w.string(outcome_name(record.outcome));
  w.key("timestamp");
  w.string(format_rfc3339(record.timestamp));
  w.key("duration_ms");
  w.f64(record.duration_ms);
  w.key("replan_attempts");
  w.u64(record.replan_attempts);
  w.end_object();
  return out;
}

std::string trajectory_file_name(Timestamp t) {
  // Rounds down to the start of the day, also for times before the epoch, where plain truncation
  // would give the following day.
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
  // Zero padding, month 3 as 03, makes the names sort by day.
  return fmt::format("trajectories-{:04}-{:02}-{:02}.jsonl", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

Result<void> TrajectoryStore::append(const TrajectoryRecord& record) const {
  std::error_code ec;
  // Runs on every append, so a folder removed in between is made again. One that exists is no
  // error.
  std::filesystem::create_directories(folder_, ec);
  if (ec) return fail_kind(ErrorKind::io, "{}: {}", folder_.string(), ec.message());
  // The line and its line feed go out in one write, so concurrent writers never interleave.
  return file::append_line(folder_ / trajectory_file_name(record.timestamp), trajectory_line(record) + "\n");
}

// Returns the error text when the record could not be stored. Nullopt means either that it was
// written or that the runtime has no store.
std::optional<std::string> persist_trajectory(Runtime& rt, const ir::ActionProposal& given,
                                              const ir::ActionProposal& executed, const ir::ProposalResult& result,
                                              TrajectoryOutcome outcome, uint32_t replans,
                                              const PreActionStates& before) {
  if (!rt.trajectory_store) return std::nullopt;
  TrajectoryRecord record;
  record.proposal_id = given.id;
  record.source = given.source;
  // The id and source come from the given proposal, but the count and the tools from the executed
  // one, which may differ from it.
  record.action_count = executed.actions.size();
  record.events = trajectory_events_from_results(result.results, executed, before);
  record.outcome = outcome;
  // The time of storing, not of the start of the run. It also picks the day's file the line goes
  // to.
  record.timestamp = vek::now();
  record.duration_ms = result.cost.total_duration_ms;
  record.replan_attempts = replans;
  auto written = rt.trajectory_store->append(record);
  if (!written) return written.error().message;
  return std::nullopt;
}

}  // namespace vek::engine
