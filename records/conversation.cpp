// Conversation records: reading messages and blocks from values, tool calls as values.
#include "records/conversation.hpp"

#include "records/model_json.hpp"

namespace vek::records {

Result<ContentBlock> ContentBlock::deserialize(json::Value v) {
  return json::from_value<ContentBlock>(std::move(v), kModelNumbers);
}

Result<Message> Message::deserialize(json::Value v) { return json::from_value<Message>(std::move(v), kModelNumbers); }

json::Value tool_call_to_json(const ToolCall& call) { return json::to_value(call); }

json::Value tool_calls_to_json_array(const std::vector<ToolCall>& calls) {
  json::Array out;
  out.reserve(calls.size());
  for (const auto& c : calls) out.push_back(tool_call_to_json(c));
  return json::Value(std::move(out));
}

}  // namespace vek::records
