// The folding of a stream's events into its text and tool calls.
#include "vek-inference/stream.hpp"

#include "records/json/read.hpp"

namespace vek::inference {

// `Done` matches no branch and adds nothing, since the deltas already carried its content.
void ToolCallAccumulator::push_delta(const StreamEvent& event) {
  if (const auto* t = std::get_if<TextDelta>(&event)) {
    text_ += t->text;
  } else if (const auto* s = std::get_if<ToolCallStart>(&event)) {
    names_[s->index] = s->name;
    // A repeated start renames the call but keeps the arguments gathered so far, and its id unless
    // a new one comes.
    arguments_.try_emplace(s->index);
    if (s->id) ids_[s->index] = *s->id;
  } else if (const auto* d = std::get_if<ToolCallDelta>(&event)) {
    arguments_[d->index] += d->arguments;
  }
}

// Walking `names_` drops arguments whose index never started.
std::pair<std::string, std::vector<records::ToolCall>> ToolCallAccumulator::finish() && {
  std::vector<records::ToolCall> calls;
  for (auto& [index, name] : names_) {
    records::ToolCall call;
    if (auto it = ids_.find(index); it != ids_.end()) call.id = it->second;
    call.name = name;
    if (auto it = arguments_.find(index); it != arguments_.end()) {
      // Fragments parse only once joined; text that is no JSON object leaves the call with empty
      // arguments.
      auto parsed = json::parse_text(it->second, nullptr);
      if (parsed && parsed->is_object()) call.arguments = std::move(parsed->as_object());
    }
    calls.push_back(std::move(call));
  }
  return {std::move(text_), std::move(calls)};
}

}  // namespace vek::inference
