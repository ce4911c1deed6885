// Dispatch of the inference tools.
#include "vek-inference/tool_dispatcher.hpp"

#include <string>

#include "records/generate.hpp"
#include "records/media.hpp"
#include "vek-inference/detail/generation_tools.hpp"
#include "vek-inference/detail/media_errors.hpp"
#include "vek-inference/detail/media_generation.hpp"
#include "vek-inference/service.hpp"
#include "vek-inference/speech.hpp"

namespace vek::inference {

using boost::asio::awaitable;
using Answer = InferenceResult<json::Value>;

namespace {

// Reads the tool's request, runs `operation` on it and turns its result into the answer.
template <class Request, class Operation, class ToJson>
awaitable<Answer> serve(const InferenceEngine& engine, const json::Value& params, Operation operation, ToJson to_json) {
  // `Request` appears only in the function's result-independent reading step, so callers must name
  // it explicitly. Reading copies what is needed out of `params`, which is not touched again once
  // `operation` has started.
  auto request = Request::from_value(params);
  // A failed read ends the call before the engine is used, with the reader's message embedded:
  // {"model":"m"} for "infer" gives "bad params: missing field `prompt`".
  if (!request) co_return failed(request.error(), media_errors::bad_params(request.error().message));
  auto result = co_await operation(engine, std::move(*request));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return to_json(std::move(*result));
}

// The operation yields a bare list, so this converter puts it under a single key to make the
// answer an object.
json::Value embeddings_answer(std::vector<std::vector<float>> vectors) {
  return json::Value::object({{"embeddings", records::embeddings_to_json_array(vectors)}});
}

json::Value classifications_answer(std::vector<records::ClassifyResult> results) {
  return json::Value::object({{"classifications", records::classifications_to_json_array(results)}});
}

}  // namespace

// The awaitable starts only when awaited, and it holds `engine`, `name` and `params` by reference
// or view, so what they refer to must stay alive until it finishes.
awaitable<Answer> run_tool(const InferenceEngine& engine, std::string_view name, const json::Value& params) {
  if (name == "infer")
    co_return co_await serve<records::GenerateRequest>(
        engine, params, [](const InferenceEngine& e, records::GenerateRequest r) { return e.generate(std::move(r)); },
        [](GenerateResult g) { return generation_answer(g); });
  if (name == "embed") co_return co_await serve<records::EmbedRequest>(engine, params, &embed_for_tool, &embeddings_answer);
  if (name == "classify")
    co_return co_await serve<records::ClassifyRequest>(
        engine, params, [](const InferenceEngine& e, records::ClassifyRequest r) { return e.classify(std::move(r)); },
        &classifications_answer);
  if (name == "transcribe")
    co_return co_await serve<records::TranscribeRequest>(engine, params, &transcribe, &records::transcribe_result_to_json);
  if (name == "synthesize")
    co_return co_await serve<records::SynthesizeRequest>(engine, params, &synthesize, &records::synthesize_result_to_json);
  if (name == "generate_image")
    co_return co_await serve<records::GenerateImageRequest>(engine, params, &generate_image, &records::image_result_to_json);
  if (name == "generate_video")
    co_return co_await serve<records::GenerateVideoRequest>(engine, params, &generate_video, &records::video_result_to_json);
  // Reached without reading `params`, so an unknown name with bad parameters is reported as an
  // unknown name.
  co_return inference_failed("{}", media_errors::unknown_tool(name));
}

}  // namespace vek::inference
