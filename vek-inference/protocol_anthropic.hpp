// The Anthropic Messages handler and the reading of its streams. Pure functions, safe from any
// thread; a stream parser belongs to the one task that reads its body.
#pragma once

#include <string_view>
#include <vector>

#include "vek-inference/detail/protocol.hpp"
#include "vek-inference/stream.hpp"

namespace vek::inference {

const ProtocolHandler& anthropic_protocol();

// The events of one Anthropic-style event of type `event_type`.
std::vector<StreamEvent> parse_anthropic_stream_event(std::string_view event_type, std::string_view data);
void parse_anthropic_stream_event(std::string_view event_type, std::string_view data, std::vector<StreamEvent>& out);

// A reader of one Anthropic-style streamed body.
EventStreamParser anthropic_stream_parser(StreamLimits limits);

}  // namespace vek::inference
