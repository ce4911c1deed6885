// The execution event log: one Event per step of a proposal's execution and the spans that time
// proposals and actions, kept in memory for the log's life and, when the log has a file path,
// each event appended to that file as one JSON line.
//
// An EventLog is not synchronised: its holder (the executor runtime) keeps it behind an
// asynchronous mutex and calls every operation with that mutex held. Nothing here fails; file
// errors are swallowed and the event is stored in memory in every case.
#pragma once

#include <cstdint>
#include <cstddef>
#include <iterator>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/json/json.hpp"
#include "vek-base/time.hpp"

namespace vek::eventlog {

enum class EventKind : uint8_t {
  proposal_received,
  action_validated,
  action_rejected,
  action_executing,
  action_succeeded,
  action_failed,
  action_skipped,
  action_retrying,
  action_deduplicated,
  policy_violation,
  state_changed,
  state_snapshot,
  state_rollback,
  skill_distilled,
  skill_evolved,
  skill_deprecated,
  evolution_triggered,
  consolidated,
  replan_attempted,
  replan_proposal_received,
  replan_rejected,
  replan_exhausted,
};

std::string_view kind_name(EventKind k);

struct Event {
  EventKind kind = EventKind::proposal_received;
  std::optional<std::string> action_id;
  std::optional<std::string> proposal_id;
  json::Object data;
  Timestamp timestamp{};
};

// The stored events of a log, oldest first. An event never moves once stored, and room is made
// for many at a time, so storing one costs no allocation of its own.
class EventList {
 public:
  EventList() = default;
  EventList(EventList&& o) noexcept : blocks_(std::move(o.blocks_)), size_(std::exchange(o.size_, 0)) {}
  EventList& operator=(EventList&& o) noexcept {
    if (this != &o) {
      clear();
      blocks_ = std::move(o.blocks_);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~EventList() { clear(); }

  class const_iterator {
   public:
    using value_type = Event;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const Event& operator*() const { return (*list_)[i_]; }
    const Event* operator->() const { return &(*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class EventList;
    const_iterator(const EventList* list, size_t i) : list_(list), i_(i) {}
    const EventList* list_ = nullptr;
    size_t i_ = 0;
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Event& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  Event& at(size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const Event& front() const { return (*this)[0]; }
  const Event& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  template <class... A>
  Event& emplace_back(A&&... args) {
    if (size_ % kBlock == 0) blocks_.push_back(std::allocator<Event>().allocate(kBlock));
    Event* slot = blocks_.back() + size_ % kBlock;
    ::new (static_cast<void*>(slot)) Event{std::forward<A>(args)...};
    ++size_;
    return *slot;
  }

 private:
  static constexpr size_t kBlock = 256;
  void clear() {
    for (size_t i = 0; i < size_; ++i) std::destroy_at(&blocks_[i / kBlock][i % kBlock]);
    for (Event* b : blocks_) std::allocator<Event>().deallocate(b, kBlock);
    blocks_.clear();
    size_ = 0;
  }
  std::vector<Event*> blocks_;
  size_t size_ = 0;
};

// The status byte of a span: 0 success, 1 failure, 2 neither (every span starts so).
enum class SpanStatus : uint8_t { ok = 0, error = 1, unset = 2 };

struct EventSpan {
  std::string trace_id;
  std::string span_id;  // a hyphenated version-4 UUID
  std::optional<std::string> parent_id;
  std::string name;
  json::Object attributes;
  Timestamp start_time{};
  std::optional<Timestamp> end_time;
  SpanStatus status = SpanStatus::unset;
};

// A span of this log, by its place in the span list.
struct SpanRef {
  uint32_t index = 0;
};

// An action noted in a log, by the place of its ids there (`EventLog::note_action`).
struct ActionRef {
  uint32_t index = 0;
};

class EventLog {
 public:
  EventLog() = default;
  // A log that also appends each event to `path`, one JSON line per event.
  static EventLog with_path(std::filesystem::path path);

  // Stamps the event with the current time, writes its line when there is a path, and stores it.
  void append(EventKind kind, std::optional<std::string> action_id, std::optional<std::string> proposal_id,
              json::Object data);
  // An action's events name it by the place of its ids in the log, noted once with its first
  // event: its own id and its proposal's (shared with the action noted before when equal).
  // The ids join each event when the events are read, so an event costs no copy of them.
  ActionRef note_action(const std::string& action_id, const std::optional<std::string>& proposal_id);
  // An event of a noted action, stamped with `at` (events logged together may share one reading
  // of the clock).
  void append_for_action(EventKind kind, ActionRef action, Timestamp at);
  void append_for_action(EventKind kind, ActionRef action, json::Object data, Timestamp at);
  // The same with one field of data under a literal key: the field joins the event when the
  // events are read, so logging it allocates nothing of its own.
  void append_for_action(EventKind kind, ActionRef action, std::string_view literal_key, json::Value value,
                         Timestamp at);
  // The same for a number, which costs less to keep than a JSON value; one that is not finite
  // is read as null, since JSON has no text for it.
  void append_number_for_action(EventKind kind, ActionRef action, std::string_view literal_key, double number,
                                Timestamp at);
  // The same for a field whose value is an object of one member, `member_key`: `member_value`.
  void append_for_action(EventKind kind, ActionRef action, std::string_view literal_key,
                         const std::string& member_key, const json::Value& member_value, Timestamp at);
  // Starts a span now, status unset; answers its new id. Spans are never written to the file.
  std::string start_span(std::string_view name, std::string_view trace_id, std::optional<std::string> parent_id,
                         json::Object attributes);
  // Ends the first span with that id (again: the end time and status are overwritten); an
  // unknown id changes nothing.
  void end_span(std::string_view span_id, SpanStatus status);
  // The same for a caller that keeps the span's place instead of its id: a root span of
  // `trace_id`, or with `parent` a child in the parent's trace. A child's texts (its id, trace,
  // parent and `name`, which must outlive the log: a literal) are filled in when the spans are
  // first read, so opening one makes no id.
  SpanRef open_span(std::string_view name, std::string_view trace_id, json::Object attributes);
  // A child span timing action `action` (noted here): its "action_id" attribute is that
  // action's id, joined by "tool" when there is one.
  SpanRef open_action_span(SpanRef parent, std::string_view name, ActionRef action,
                           std::optional<std::string> tool, Timestamp at = vek::now());
  // Ends that span at `at`, like `end_span`.
  void close_span(SpanRef span, SpanStatus status, Timestamp at = vek::now());
  // Makes room for `n` more spans started together; the room still grows geometrically over
  // repeated calls.
  void reserve_spans(size_t n);
  // The same for `n` actions about to run: their spans, their ids, and the fields their events
  // log on their own (a number and a field each).
  void reserve_actions(size_t n);

  size_t event_count() const { return entries_.size(); }
  // Every event, oldest first; the events already read stay where they are.
  const EventList& events() const {
    read_events();
    return read_;
  }
  const std::vector<EventSpan>& spans() const {
    read_spans();
    return spans_;
  }
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  // Appends the event's line to the file, when the log has one.
  void write_line(const Event& e) const;
  // Stores an event made whole (ids and data in place).
  void store_whole(Event e);
  // Stores an event of a noted action, whose ids and field join when the events are read.
  enum class Form : uint8_t;
  void store_for_action(EventKind kind, ActionRef action, Timestamp at, Form form);
  // Makes the events stored since the last read whole, in `read_`.
  void read_events() const;

  // Each event as stored: an action's names it by the action, the rest are kept whole. Most
  // events are an action's, and this keeps each of them to a few words until it is read.
  enum class Form : uint8_t { whole, action, action_with_field, action_with_number };
  struct Entry {
    Timestamp at;
    uint32_t action;  // in noted_, for an action's event
    EventKind kind;
    Form form;
  };
  std::vector<Entry> entries_;  // every event, oldest first
  // The events read so far, whole: the first read_.size() of entries_.
  mutable EventList read_;
  // Whole events not read yet, in the order of their entries.
  mutable std::vector<Event> whole_;
  struct NotedAction {
    std::string id;
    uint32_t proposal;  // in proposal_ids_
  };
  std::vector<NotedAction> noted_;
  std::vector<std::optional<std::string>> proposal_ids_;
  // The fields of action events not read yet, in the order of their entries.
  struct LateField {
    std::string_view key;
    json::Value value;
    std::optional<std::string> member_key;  // with it, the field is {member_key: value}
  };
  mutable std::vector<LateField> fields_;
  // The same for the number fields.
  struct NumberField {
    std::string_view key;
    double value;
  };
  mutable std::vector<NumberField> numbers_;
  // Makes the spans opened since the last read whole, in `spans_`, action spans with their
  // texts.
  void read_spans() const;

  static constexpr uint32_t kNoTool = UINT32_MAX;
  // Each span as stored: its times and status, and for an action's span what its texts are
  // made from when the spans are read; a span started with its texts is kept whole.
  struct SpanEntry {
    Timestamp start{};
    Timestamp end{};
    uint32_t parent = 0;  // an action span's parent, in the span list
    uint32_t action = 0;  // in noted_
    uint32_t tool = kNoTool;  // in tools_
    SpanStatus status = SpanStatus::unset;
    bool ended = false;
    bool whole = false;
    std::string_view name;
  };
  std::vector<SpanEntry> span_entries_;  // every span, in the order started
  // The spans read so far, whole: the first spans_.size() of span_entries_.
  mutable std::vector<EventSpan> spans_;
  // Whole spans not read yet, in the order of their entries.
  mutable std::vector<EventSpan> whole_spans_;
  // The tools of action spans not read yet.
  mutable std::vector<std::string> tools_;
  // Span positions by the hash of their id, so ending a span does not search the list.
  mutable std::unordered_multimap<size_t, size_t> span_positions_;
  std::optional<std::filesystem::path> path_;
};

// The compact JSON line of an event: "kind", "action_id" and "proposal_id" when present,
// "data", "timestamp".
std::string event_line(const Event& e);

}  // namespace vek::eventlog

namespace vek::json {

template <>
struct Enum<eventlog::EventKind> {
  static constexpr std::array<std::string_view, 22> names{
      "proposal_received",   "action_validated", "action_rejected",  "action_executing",
      "action_succeeded",    "action_failed",    "action_skipped",   "action_retrying",
      "action_deduplicated", "policy_violation", "state_changed",    "state_snapshot",
      "state_rollback",      "skill_distilled",  "skill_evolved",    "skill_deprecated",
      "evolution_triggered", "consolidated",     "replan_attempted", "replan_proposal_received",
      "replan_rejected",     "replan_exhausted"};
};

template <>
struct Record<eventlog::Event> {
  using T = eventlog::Event;
  static constexpr std::string_view name = "Event";
  static auto fields() {
    return std::tuple{field("kind", &T::kind), field("action_id", &T::action_id).defaulted().skip_if_empty(),
                      field("proposal_id", &T::proposal_id).defaulted().skip_if_empty(),
                      field("data", &T::data).defaulted(), field("timestamp", &T::timestamp)};
  }
};

}  // namespace vek::json
