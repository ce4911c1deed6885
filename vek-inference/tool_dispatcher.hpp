// The inference tools of an engine behind one entry: a tool name and its JSON parameters in, a
// JSON answer out. Seven names are served, matched exactly: "infer", "embed", "classify",
// "transcribe", "synthesize", "generate_image" and "generate_video". The parameters are read into
// the tool's request record and handed unchanged to the engine operation, whose error comes back
// unchanged. Keeps no state and takes no lock; several calls may run at once on one engine, which
// must outlive them.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "records/json/value.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::inference {

class InferenceEngine;

// `params` is only read (a copy goes into the request record).
boost::asio::awaitable<InferenceResult<json::Value>> run_tool(const InferenceEngine& engine, std::string_view name,
                                                              const json::Value& params);

}  // namespace vek::inference
