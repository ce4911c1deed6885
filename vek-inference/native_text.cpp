#include "vek-inference/native_text.hpp"

namespace vek::inference {

// Until the native backend is wired, every in-process attempt fails cleanly so the chain moves on.
boost::asio::awaitable<InferenceResult<AttemptOutput>> generate_native(const InferenceEngine&,
                                                                       records::ModelSchema schema,
                                                                       records::GenerateRequest) {
  co_return std::unexpected(InferenceError::inference_failed("no in-process backend for " + schema.id));
}

boost::asio::awaitable<InferenceResult<StreamReceiver>> start_native_stream(const InferenceEngine&,
                                                                            records::ModelSchema schema,
                                                                            records::GenerateRequest) {
  co_return std::unexpected(InferenceError::inference_failed("no in-process backend for " + schema.id));
}

}  // namespace vek::inference
