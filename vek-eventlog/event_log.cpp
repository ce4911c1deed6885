// Events in memory and, with a path, on disk one line each.
#include "vek-eventlog/event_log.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include "vek-base/file.hpp"
#include "vek-base/id.hpp"

namespace vek::eventlog {

std::string_view kind_name(EventKind k) { return json::Enum<EventKind>::names[static_cast<size_t>(k)]; }

std::string event_line(const Event& e) { return json::to_text(e); }

EventLog EventLog::with_path(std::filesystem::path path) {
  EventLog log;
  log.path_ = std::move(path);
  return log;
}

const Event& EventLog::append(EventKind kind, std::optional<std::string> action_id,
                              std::optional<std::string> proposal_id, json::Object data) {
  const Event& e = events_.emplace_back(kind, std::move(action_id), std::move(proposal_id), std::move(data), vek::now());
  write_line(e);
  return e;
}

ActionRef EventLog::note_action(const std::string& action_id, const std::optional<std::string>& proposal_id) {
  if (proposal_ids_.empty() || proposal_ids_.back() != proposal_id) proposal_ids_.push_back(proposal_id);
  noted_.emplace_back(action_id, static_cast<uint32_t>(proposal_ids_.size() - 1));
  return ActionRef{static_cast<uint32_t>(noted_.size() - 1)};
}

Event& EventLog::store_without_ids(EventKind kind, ActionRef action, Timestamp at) {
  Event& e = events_.emplace_back();
  e.kind = kind;
  e.timestamp = at;
  late_ids_.emplace_back(events_.size() - 1, action.index);
  return e;
}

// With a file each line is written now, ids and fields in place; else they join when the events
// are read.
void EventLog::append_for_action(EventKind kind, ActionRef action, Timestamp at) {
  if (path_) return append_for_action(kind, action, json::Object{}, at);
  store_without_ids(kind, action, at);
}

void EventLog::append_for_action(EventKind kind, ActionRef action, json::Object data, Timestamp at) {
  if (path_) {
    const NotedAction& a = noted_[action.index];
    write_line(events_.emplace_back(kind, a.id, proposal_ids_[a.proposal], std::move(data), at));
    return;
  }
  store_without_ids(kind, action, at).data = std::move(data);
}

void EventLog::append_for_action(EventKind kind, ActionRef action, std::string_view literal_key, json::Value value,
                                 Timestamp at) {
  if (path_) {
    json::Object data;
    data.emplace(literal_key, std::move(value));
    append_for_action(kind, action, std::move(data), at);
    return;
  }
  store_without_ids(kind, action, at);
  late_fields_.emplace_back(events_.size() - 1, literal_key, std::move(value), std::nullopt);
}

void EventLog::append_for_action(EventKind kind, ActionRef action, std::string_view literal_key,
                                 const std::string& member_key, const json::Value& member_value, Timestamp at) {
  if (path_) {
    json::Object member;
    member.emplace(member_key, member_value);
    append_for_action(kind, action, literal_key, json::Value(std::move(member)), at);
    return;
  }
  store_without_ids(kind, action, at);
  late_fields_.emplace_back(events_.size() - 1, literal_key, member_value, member_key);
}

void EventLog::complete_events() const {
  for (const auto& l : late_ids_) {
    Event& e = events_.at(l.event);
    const NotedAction& a = noted_[l.action];
    e.action_id = a.id;
    e.proposal_id = proposal_ids_[a.proposal];
  }
  late_ids_.clear();
  for (auto& f : late_fields_) {
    json::Value value = std::move(f.value);
    if (f.member_key) {
      json::Object member;
      member.emplace(std::move(*f.member_key), std::move(value));
      value = json::Value(std::move(member));
    }
    events_.at(f.event).data.emplace(f.key, std::move(value));
  }
  late_fields_.clear();
}

void EventLog::write_line(const Event& e) const {
  if (!path_) return;
  // The line is rendered whole first and written in one append, so lines never interleave.
  // The file is created when missing, its folder is not: a log pointed into a missing folder
  // keeps its events in memory only.
  std::error_code ec;
  auto parent = path_->parent_path();
  if (parent.empty() || std::filesystem::is_directory(parent, ec)) (void)file::append_line(*path_, event_line(e));
}

std::string EventLog::start_span(std::string_view name, std::string_view trace_id,
                                 std::optional<std::string> parent_id, json::Object attributes) {
  EventSpan s{std::string(trace_id), uuid_v4(),  std::move(parent_id), std::string(name),
              std::move(attributes), vek::now(), std::nullopt,         SpanStatus::unset};
  span_positions_.emplace(std::hash<std::string_view>{}(s.span_id), spans_.size());
  spans_.push_back(std::move(s));
  pending_.push_back({kComplete, {}, 0, {}});
  return spans_.back().span_id;
}

SpanRef EventLog::open_span(std::string_view name, std::string_view trace_id, json::Object attributes) {
  start_span(name, trace_id, std::nullopt, std::move(attributes));
  return SpanRef{static_cast<uint32_t>(spans_.size() - 1)};
}

SpanRef EventLog::open_action_span(SpanRef parent, std::string_view name, ActionRef action,
                                   std::optional<std::string> tool, Timestamp at) {
  spans_.emplace_back().start_time = at;
  pending_.emplace_back(parent.index, name, action.index, std::move(tool));
  return SpanRef{static_cast<uint32_t>(spans_.size() - 1)};
}

void EventLog::complete_spans() const {
  for (; completed_ < spans_.size(); ++completed_) {
    Pending& p = pending_[completed_];
    if (p.parent == kComplete) continue;
    EventSpan& s = spans_[completed_];
    const EventSpan& parent = spans_[p.parent];  // earlier, so complete already
    s.trace_id = parent.trace_id;
    s.span_id = uuid_v4();
    s.parent_id = parent.span_id;
    s.name = std::string(p.name);
    s.attributes.emplace("action_id", noted_[p.action].id);
    if (p.tool) s.attributes.emplace("tool", std::move(*p.tool));
    span_positions_.emplace(std::hash<std::string_view>{}(s.span_id), completed_);
  }
}

void EventLog::close_span(SpanRef span, SpanStatus status, Timestamp at) {
  EventSpan& s = spans_[span.index];
  s.end_time = at;
  s.status = status;
}

void EventLog::reserve_spans(size_t n) {
  const size_t want = spans_.size() + n;
  if (want <= spans_.capacity()) return;
  spans_.reserve(std::max(want, 2 * spans_.capacity()));
  pending_.reserve(spans_.capacity());
}

void EventLog::reserve_actions(size_t n) {
  reserve_spans(n);
  // Moving a field along is a copy of its JSON value; making the room once is much cheaper.
  const size_t want = late_fields_.size() + 2 * n;
  if (want > late_fields_.capacity()) late_fields_.reserve(std::max(want, 2 * late_fields_.capacity()));
  if (noted_.size() + n > noted_.capacity()) noted_.reserve(std::max(noted_.size() + n, 2 * noted_.capacity()));
  // Four events an action usually.
  const size_t ids = late_ids_.size() + 4 * n;
  if (ids > late_ids_.capacity()) late_ids_.reserve(std::max(ids, 2 * late_ids_.capacity()));
}

void EventLog::end_span(std::string_view span_id, SpanStatus status) {
  complete_spans();
  // The first span with that id: the lowest position among those whose id matches.
  auto [it, end] = span_positions_.equal_range(std::hash<std::string_view>{}(span_id));
  EventSpan* first = nullptr;
  size_t first_pos = 0;
  for (; it != end; ++it) {
    EventSpan& s = spans_[it->second];
    if (s.span_id == span_id && (!first || it->second < first_pos)) {
      first = &s;
      first_pos = it->second;
    }
  }
  if (!first) return;
  first->end_time = vek::now();
  first->status = status;
}

}  // namespace vek::eventlog
