// Events in memory and, with a path, on disk one line each.
#include "vek-eventlog/event_log.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include "vek-base/file.hpp"
#include "vek-base/id.hpp"

namespace vek::eventlog {

namespace {

// Room for `n` more elements, still grown geometrically over repeated calls.
template <class V>
void reserve_more(V& v, size_t n) {
  if (v.size() + n > v.capacity()) v.reserve(std::max(v.size() + n, 2 * v.capacity()));
}

}  // namespace

std::string_view kind_name(EventKind k) { return json::Enum<EventKind>::names[static_cast<size_t>(k)]; }

std::string event_line(const Event& e) { return json::to_text(e); }

EventLog EventLog::with_path(std::filesystem::path path) {
  EventLog log;
  log.path_ = std::move(path);
  return log;
}

void EventLog::append(EventKind kind, std::optional<std::string> action_id, std::optional<std::string> proposal_id,
                      json::Object data) {
  Event e{kind, std::move(action_id), std::move(proposal_id), std::move(data), vek::now()};
  write_line(e);
  store_whole(std::move(e));
}

void EventLog::store_whole(Event e) {
  entries_.push_back({e.timestamp, 0, e.kind, Form::whole});
  // With every earlier event read, it goes straight to where it is read from.
  if (read_.size() + 1 == entries_.size()) {
    read_.emplace_back(std::move(e));
  } else {
    whole_.push_back(std::move(e));
  }
}

ActionRef EventLog::note_action(const std::string& action_id, const std::optional<std::string>& proposal_id) {
  if (proposal_ids_.empty() || proposal_ids_.back() != proposal_id) proposal_ids_.push_back(proposal_id);
  noted_.emplace_back(action_id, static_cast<uint32_t>(proposal_ids_.size() - 1));
  return ActionRef{static_cast<uint32_t>(noted_.size() - 1)};
}

void EventLog::store_for_action(EventKind kind, ActionRef action, Timestamp at, Form form) {
  entries_.push_back({at, action.index, kind, form});
}

// With a file each line is written now, ids and fields in place, and the event is kept whole.
void EventLog::append_for_action(EventKind kind, ActionRef action, Timestamp at) {
  if (path_) return append_for_action(kind, action, json::Object{}, at);
  store_for_action(kind, action, at, Form::action);
}

void EventLog::append_for_action(EventKind kind, ActionRef action, json::Object data, Timestamp at) {
  const NotedAction& a = noted_[action.index];
  Event e{kind, a.id, proposal_ids_[a.proposal], std::move(data), at};
  write_line(e);
  store_whole(std::move(e));
}

void EventLog::append_for_action(EventKind kind, ActionRef action, std::string_view literal_key, json::Value value,
                                 Timestamp at) {
  if (path_) {
    json::Object data;
    data.emplace(literal_key, std::move(value));
    append_for_action(kind, action, std::move(data), at);
    return;
  }
  store_for_action(kind, action, at, Form::action_with_field);
  fields_.emplace_back(literal_key, std::move(value), std::nullopt);
}

void EventLog::append_number_for_action(EventKind kind, ActionRef action, std::string_view literal_key, double number,
                                        Timestamp at) {
  if (path_) return append_for_action(kind, action, literal_key, json::value_of(number), at);
  store_for_action(kind, action, at, Form::action_with_number);
  numbers_.push_back({literal_key, number});
}

void EventLog::append_for_action(EventKind kind, ActionRef action, std::string_view literal_key,
                                 const std::string& member_key, const json::Value& member_value, Timestamp at) {
  if (path_) {
    json::Object member;
    member.emplace(member_key, member_value);
    append_for_action(kind, action, literal_key, json::Value(std::move(member)), at);
    return;
  }
  store_for_action(kind, action, at, Form::action_with_field);
  fields_.emplace_back(literal_key, member_value, member_key);
}

// A read takes every unread event, so the lists kept for reading are used up from their fronts
// and emptied.
void EventLog::read_events() const {
  size_t next_whole = 0, next_field = 0, next_number = 0;
  for (size_t i = read_.size(); i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    if (entry.form == Form::whole) {
      read_.emplace_back(std::move(whole_[next_whole++]));
      continue;
    }
    const NotedAction& a = noted_[entry.action];
    Event& e = read_.emplace_back(entry.kind, a.id, proposal_ids_[a.proposal], json::Object{}, entry.at);
    if (entry.form == Form::action_with_field) {
      LateField& f = fields_[next_field++];
      json::Value value = std::move(f.value);
      if (f.member_key) {
        json::Object member;
        member.emplace(std::move(*f.member_key), std::move(value));
        value = json::Value(std::move(member));
      }
      e.data.emplace(f.key, std::move(value));
    } else if (entry.form == Form::action_with_number) {
      const NumberField& f = numbers_[next_number++];
      e.data.emplace(f.key, json::value_of(f.value));
    }
  }
  whole_.clear();
  fields_.clear();
  numbers_.clear();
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
  std::string id = s.span_id;
  span_positions_.emplace(std::hash<std::string_view>{}(id), span_entries_.size());
  span_entries_.push_back({.start = s.start_time, .whole = true});
  // With every earlier span read, it goes straight to where it is read from.
  if (spans_.size() + 1 == span_entries_.size()) {
    spans_.push_back(std::move(s));
  } else {
    whole_spans_.push_back(std::move(s));
  }
  return id;
}

SpanRef EventLog::open_span(std::string_view name, std::string_view trace_id, json::Object attributes) {
  start_span(name, trace_id, std::nullopt, std::move(attributes));
  return SpanRef{static_cast<uint32_t>(span_entries_.size() - 1)};
}

SpanRef EventLog::open_action_span(SpanRef parent, std::string_view name, ActionRef action,
                                   std::optional<std::string> tool, Timestamp at) {
  uint32_t tool_at = kNoTool;
  if (tool) {
    tool_at = static_cast<uint32_t>(tools_.size());
    tools_.push_back(std::move(*tool));
  }
  span_entries_.push_back({.start = at, .parent = parent.index, .action = action.index, .tool = tool_at, .name = name});
  return SpanRef{static_cast<uint32_t>(span_entries_.size() - 1)};
}

// As with the events, a read uses up the whole spans and tools kept for it.
void EventLog::read_spans() const {
  size_t next_whole = 0;
  for (size_t i = spans_.size(); i < span_entries_.size(); ++i) {
    const SpanEntry& entry = span_entries_[i];
    if (entry.whole) {
      EventSpan& s = spans_.emplace_back(std::move(whole_spans_[next_whole++]));
      if (entry.ended) s.end_time = entry.end, s.status = entry.status;
      continue;
    }
    EventSpan& s = spans_.emplace_back();
    const EventSpan& parent = spans_[entry.parent];  // earlier, so read already
    s.trace_id = parent.trace_id;
    s.span_id = uuid_v4();
    s.parent_id = parent.span_id;
    s.name = std::string(entry.name);
    s.attributes.emplace("action_id", noted_[entry.action].id);
    if (entry.tool != kNoTool) s.attributes.emplace("tool", std::move(tools_[entry.tool]));
    s.start_time = entry.start;
    if (entry.ended) s.end_time = entry.end, s.status = entry.status;
    span_positions_.emplace(std::hash<std::string_view>{}(s.span_id), i);
  }
  whole_spans_.clear();
  tools_.clear();
}

void EventLog::close_span(SpanRef span, SpanStatus status, Timestamp at) {
  if (span.index < spans_.size()) {
    EventSpan& s = spans_[span.index];
    s.end_time = at;
    s.status = status;
    return;
  }
  SpanEntry& entry = span_entries_[span.index];
  entry.end = at;
  entry.status = status;
  entry.ended = true;
}

void EventLog::reserve_spans(size_t n) { reserve_more(span_entries_, n); }

void EventLog::reserve_actions(size_t n) {
  reserve_spans(n);
  // Moving a field along is a copy of its JSON value; making the room once is much cheaper.
  reserve_more(fields_, n);
  reserve_more(numbers_, n);
  reserve_more(noted_, n);
  // Four events an action usually.
  reserve_more(entries_, 4 * n);
}

void EventLog::end_span(std::string_view span_id, SpanStatus status) {
  read_spans();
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
