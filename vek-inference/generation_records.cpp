// The pure helpers of generation: grounding boxes, the result and stream JSON texts, the
// request size estimate, the word count, the remote context and the automatic thinking budget.
#include <limits>

#include "records/json/write.hpp"
#include "vek-base/text.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/detail/generation.hpp"
#include "vek-inference/detail/remote_helpers.hpp"

namespace vek::inference {

namespace {

// Helpers around a generation that work only on their arguments. One group reads model output: it
// extracts labelled boxes from marker tokens and counts words. Another writes results and stream
// events as JSON with keys in sorted order. The rest look at a request before it is sent,
// estimating its size, spotting images, extending the context for a finishing tool and choosing a
// thinking budget.
constexpr std::string_view kBoxStart = "<|box_start|>";
constexpr std::string_view kBoxEnd = "<|box_end|>";
constexpr std::string_view kRefStart = "<|object_ref_start|>";
constexpr std::string_view kRefEnd = "<|object_ref_end|>";

// The first four runs of ASCII digits of a box, or nothing when fewer or one beyond 32 bits.
std::optional<std::array<uint32_t, 4>> box_numbers(std::string_view box) {
  std::array<uint32_t, 4> out{};
  size_t n = 0;
  uint64_t run = 0;
  bool in_run = false;
  bool overflow = false;
  // Closes the current run of digits, if there is one, and stores it. Two separators in a row
  // therefore do not produce an empty number.
  auto finish = [&] {
    if (!in_run) return;
    if (run > std::numeric_limits<uint32_t>::max()) overflow = true;
    else out[n++] = static_cast<uint32_t>(run);
    in_run = false;
    run = 0;
  };
  for (char c : box) {
    // Four numbers are enough; anything after them in the box is ignored, even a number that would
    // be too large.
    if (n == 4 || overflow) break;
    if (c >= '0' && c <= '9') {
      in_run = true;
      // Growth stops once the run passes 32 bits. The largest value reached is 4294967295 * 10 +
      // 9, which fits 64 bits, so a long digit string cannot wrap round to a small number and
      // finish still sees the overflow.
      if (run <= std::numeric_limits<uint32_t>::max()) run = run * 10 + static_cast<uint64_t>(c - '0');
    } else {
      finish();
    }
  }
  // The last number may end with the box and have no separator after it: in "1,2,3,4" the 4 is
  // still open here. The check on n keeps finish from writing past the array.
  if (n < 4 && !overflow) finish();
  if (overflow || n < 4) return std::nullopt;
  return out;
}

json::Value tool_calls_value(const std::vector<records::ToolCall>& calls) { return records::tool_calls_to_json_array(calls); }

// Takes four bytes as one token: 10 bytes give 2, and 3 bytes or none give 1.
uint64_t quarter_at_least_one(size_t bytes) { return std::max<uint64_t>(1, bytes / 4); }

}  // namespace

// Walks the text box by box. A reference " cat " followed by the box "(10,20),(30,40)" gives a
// region labelled "cat" with the numbers 10, 20, 30 and 40.
std::vector<GroundedRegion> grounding_regions(std::string_view text) {
  std::vector<GroundedRegion> out;
  if (text.find(kBoxStart) == std::string_view::npos) return out;
  std::string_view rest = text;
  for (;;) {
    const size_t start = rest.find(kBoxStart);
    if (start == std::string_view::npos) break;
    std::string_view before = rest.substr(0, start);
    std::string label;
    // Searches backwards for the reference nearest to the box. Because rest starts after the
    // previous box, a box without a reference of its own gets an empty label and not its
    // neighbour's.
    if (size_t ref = before.rfind(kRefStart); ref != std::string_view::npos) {
      const size_t from = ref + kRefStart.size();
      if (size_t end = before.find(kRefEnd, from); end != std::string_view::npos)
        label = std::string(trim_white_space(before.substr(from, end - from)));
    }
    const size_t body = start + kBoxStart.size();
    const size_t end = rest.find(kBoxEnd, body);
    // A box that is never closed, as in an answer cut short, ends the scan; the regions found so
    // far are kept.
    if (end == std::string_view::npos) break;
    // A box without four usable numbers is skipped and the scan goes on behind it.
    if (auto nums = box_numbers(rest.substr(body, end - body)))
      out.push_back(GroundedRegion{std::move(label), 0, (*nums)[0], (*nums)[1], (*nums)[2], (*nums)[3]});
    rest = rest.substr(end + kBoxEnd.size());
  }
  return out;
}

// The usage key is written in every case, as null when the model reported no figures.
std::string tracked_result_json(const GenerateResult& r) {
  json::Value v = json::Value::object({{"text", r.text},
                                       {"tool_calls", tool_calls_value(r.tool_calls)},
                                       {"model_used", r.model_used},
                                       {"latency_ms", json::Value(r.latency_ms)},
                                       {"trace_id", r.trace_id},
                                       {"usage", r.usage ? r.usage->serialize() : json::Value(nullptr)}});
  return json::to_text(v, json::NumberStyle::model);
}

std::string stream_event_json(const StreamEvent& event) {
  // Written member by member in key order: one event per token, so no object value is built.
  std::string out;
  // Each branch below writes its keys alphabetically, such as index, name, type. A new key has to
  // go in at its sorted place by hand.
  json::Writer w(out, json::NumberStyle::model);
  w.begin_object();
  std::visit(
      [&w](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TextDelta>) {
          w.key("data");
          w.string(e.text);
          w.key("type");
          w.string("text");
        } else if constexpr (std::is_same_v<E, ToolCallStart>) {
          w.key("index");
          w.u64(e.index);
          w.key("name");
          w.string(e.name);
          w.key("type");
          w.string("tool_start");
        } else if constexpr (std::is_same_v<E, ToolCallDelta>) {
          w.key("data");
          w.string(e.arguments);
          w.key("index");
          w.u64(e.index);
          w.key("type");
          w.string("tool_delta");
        } else {
          // Takes every event type not matched above, so a new type needs a branch of its own
          // before this one.
          w.key("text");
          w.string(e.text);
          w.key("tool_calls");
          w.value(tool_calls_value(e.tool_calls));
          w.key("type");
          w.string("done");
        }
      },
      event);
  w.end_object();
  return out;
}

std::string stream_result_json(std::string_view text, const std::vector<records::ToolCall>& tool_calls) {
  // "text" sorts before "tool_calls", so the value's key order is the record's.
  json::Value v = json::Value::object({{"text", text}, {"tool_calls", tool_calls_value(tool_calls)}});
  return json::to_text(v, json::NumberStyle::model);
}

bool is_multimodal(const records::GenerateRequest& r) {
  // A list that is present but empty does not make the request multimodal.
  if (r.images && !r.images->empty()) return true;
  if (r.messages)
    for (const auto& m : *r.messages)
      if (std::holds_alternative<records::Message::UserMultimodal>(m.kind)) return true;
  return false;
}

// Adds up separate estimates, so each part that is present counts at least 1. A prompt of 400
// bytes with an empty tool list gives 100 + 1 = 101, since "[]" is 2 bytes long.
uint64_t estimate_request_tokens(const records::GenerateRequest& r) {
  uint64_t n = quarter_at_least_one(r.prompt.size());
  if (r.context) n += quarter_at_least_one(r.context->size());
  if (r.tools) n += quarter_at_least_one(json::to_text(json::Value(json::Array(*r.tools))).size());
  return n;
}

uint64_t count_words(std::string_view text) {
  uint64_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    // decode moves i past the character it read, which is why the loop has no step of its own.
    const bool space = is_white_space(utf8::decode(text, i));
    // A word is counted at its first character, so repeated or trailing spaces add nothing: "a  b
    // " gives 2.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Adds the instruction for a tool named "done" after the request's context, or uses it alone when
// there is no context. It is added once at most, because the first match returns.
std::optional<std::string> effective_context(const records::GenerateRequest& r) {
  if (r.tools) {
    for (const auto& tool : *r.tools) {
      // Tool entries are free-form JSON, so each level is checked; an entry without a function
      // name is passed over.
      const json::Value* fn = tool.find("function");
      const json::Value* name = fn ? fn->find("name") : nullptr;
      if (name && name->is_string() && name->as_string() == "done")
        return r.context.value_or(std::string()) + std::string(kDoneToolInstruction);
    }
  }
  return r.context;
}

uint64_t automatic_thinking_budget(uint64_t max_tokens) {
  // Thinking takes at most half of max_tokens, which leaves the other half for the answer. For
  // 8000 the offer is 4000, lowered to kAutoThinkingBudget if that is smaller, and dropped to 0 if
  // the outcome is below kMinThinkingBudget.
  const uint64_t budget = std::min(kAutoThinkingBudget, max_tokens / 2);
  return budget >= kMinThinkingBudget ? budget : 0;
}

}  // namespace vek::inference
