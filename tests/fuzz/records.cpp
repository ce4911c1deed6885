// The record readers of outside documents: agent specs and outputs, tasks, browse scripts,
// model schemas, outcome profiles (the profiles file), trace events, sessions and conversation
// messages. The first byte picks the reader; the rest is the document. Whatever reads, written
// and read again gives the same text; a refusal names a line inside the document.
#include <charconv>
#include <functional>

#include "records/agent.hpp"
#include "records/browse.hpp"
#include "records/conversation.hpp"
#include "records/model.hpp"
#include "records/model_json.hpp"
#include "records/routing.hpp"
#include "records/session.hpp"
#include "records/task.hpp"
#include "records/trace.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace vek;

namespace {

// The digits that end `s`, removed from it; none when it does not end in a digit.
std::optional<uint64_t> take_trailing_number(std::string_view& s) {
  size_t start = s.size();
  while (start > 0 && s[start - 1] >= '0' && s[start - 1] <= '9') --start;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + s.size(), n);
  if (start == s.size() || ec != std::errc()) return std::nullopt;
  s.remove_suffix(s.size() - start);
  return n;
}

// A message ending in " at line {L} column {C}" must name a line of the text.
void check_error_place(const Error& e, std::string_view text) {
  fuzz::check(!e.message.empty(), "a refusal has a message");
  std::string_view m = e.message;
  if (!take_trailing_number(m) || !m.ends_with(" column ")) return;
  m.remove_suffix(8);
  auto line = take_trailing_number(m);
  if (!line || !m.ends_with(" at line ")) return;
  const uint64_t lines = 1 + static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  fuzz::check(*line <= lines, "a refusal names a line inside the document", e.message);
}

// Reads `text`; what reads is written, read again and written again to the same text.
template <class T>
void round_trip(std::string_view text, const std::function<Result<T>(std::string_view)>& read,
                const std::function<std::string(const T&)>& write) {
  auto v = read(text);
  if (!v) return check_error_place(v.error(), text);
  const std::string first = write(*v);
  auto again = read(first);
  fuzz::check(again.has_value(), "a written record reads again", again ? first : again.error().message + " in " + first);
  fuzz::check(write(*again) == first, "a written record reads back the same", first);
}

template <class T>
std::string agent_text(const T& v) {
  return json::to_text(v);
}

Result<records::Message> read_message(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return records::Message::deserialize(std::move(*v));
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {
    [](std::string_view t) { round_trip<records::AgentOutput>(t, records::read_agent_output, agent_text<records::AgentOutput>); },
    [](std::string_view t) {
      round_trip<std::vector<records::AgentSpec>>(
          t, [](std::string_view s) { return records::read_agent_specs("agents", s); },
          agent_text<std::vector<records::AgentSpec>>);
    },
    [](std::string_view t) {
      round_trip<records::AgentSpec>(t, [](std::string_view s) { return records::read_agent_spec("synthesizer", s); },
                                     agent_text<records::AgentSpec>);
    },
    [](std::string_view t) { round_trip<records::Task>(t, records::read_task_argument, records::task_file_text); },
    [](std::string_view t) {
      round_trip<records::BrowseScript>(t, records::BrowseScript::deserialize, agent_text<records::BrowseScript>);
    },
    [](std::string_view t) {
      round_trip<records::ModelSchema>(t, records::ModelSchema::deserialize, records::to_model_text<records::ModelSchema>);
    },
    [](std::string_view t) {
      round_trip<std::vector<records::ModelSchema>>(t, records::ModelSchema::deserialize_list,
                                                    records::to_model_pretty<std::vector<records::ModelSchema>>);
    },
    [](std::string_view t) {
      round_trip<std::vector<records::ModelProfile>>(t, records::ModelProfile::deserialize_list,
                                                     records::serialize_profiles_pretty);
    },
    [](std::string_view t) {
      round_trip<std::vector<records::TraceEvent>>(t, records::read_trace_events,
                                                   agent_text<std::vector<records::TraceEvent>>);
    },
    [](std::string_view t) {
      round_trip<records::SessionBundle>(t, records::SessionBundle::from_json, agent_text<records::SessionBundle>);
    },
    [](std::string_view t) {
      round_trip<records::Message>(t, read_message, records::to_model_text<records::Message>);
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::AllocationBound bound(size, 256);
  kReaders[data[0] % std::size(kReaders)](fuzz::as_text(data + 1, size - 1));
  return 0;
}
