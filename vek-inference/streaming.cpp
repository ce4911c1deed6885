// Streamed generation: one model chosen (named, configured or routed), its stream started from a
// remote provider or the in-process model, and the events handed on one by one while they are
// folded into the final text and tool calls. No fallbacks and no statistics.
#include "vek-base/log.hpp"
#include "vek-inference/detail/log_targets.hpp"
#include "vek-inference/detail/native_text.hpp"
#include "vek-inference/prompt_task.hpp"
#include "vek-inference/service.hpp"

namespace vek::inference {

namespace asio = boost::asio;
using records::GenerateRequest;
using records::ModelSchema;
using records::ModelSource;

asio::awaitable<InferenceResult<StreamReceiver>> InferenceEngine::open_stream(GenerateRequest request) const {
  std::optional<std::string> name = request.model ? request.model : settings_.generation_model;
  if (!name) {
    RouteHints hints;
    hints.has_tools = request.tools.has_value();
    hints.has_images = is_multimodal(request);
    hints.complexity = classify_task(request.prompt);
    auto tracker = co_await tracker_->read();
    name = router_.route_request(request.prompt, registry_, *tracker, hints).model_id;
  }
  const ModelSchema* found = registry_.get(*name);
  if (found == nullptr) found = registry_.find_by_name(*name);
  if (found == nullptr) co_return std::unexpected(InferenceError::model_not_found(*name));
  ModelSchema schema = *found;
  if (const ModelSchema* twin = registry_.mlx_equivalent(schema)) {
    log::write(log::Level::info, kServiceLog, {{"from", schema.id}, {"to", twin->id}},
               "redirecting GGUF model to MLX equivalent on Apple Silicon (stream)");
    schema = *twin;
  }
  const auto& kind = schema.source.kind;
  if (std::holds_alternative<ModelSource::Mlx>(kind))
    co_return co_await start_native_stream(*this, std::move(schema), std::move(request));
  if (std::holds_alternative<ModelSource::Local>(kind) || std::holds_alternative<ModelSource::Ollama>(kind))
    co_return inference_failed("{}", generation_errors::no_mlx_equivalent(schema.id));

  co_await remote_->ensure_endpoint_keys(schema);
  StreamRequest s;
  s.prompt = std::move(request.prompt);
  s.context = std::move(request.context);
  s.tools = std::move(request.tools);
  s.tool_choice = std::move(request.params.tool_choice);
  s.content_blocks = std::move(request.images);
  s.temperature = request.params.temperature;
  s.max_tokens = request.params.max_tokens;
  co_return co_await remote_->execute_stream_request(schema, std::move(s));
}

asio::awaitable<Result<std::string>> InferenceEngine::infer_stream(GenerateRequest request,
                                                                   StreamEventSink on_event) const {
  auto rx = co_await open_stream(std::move(request));
  if (!rx) co_return fail("{}", generation_errors::stream_error(rx.error().text()));
  ToolCallAccumulator acc;
  for (;;) {
    auto item = co_await rx->recv();
    if (!item) break;
    // The producer's last item when the body stalled or broke: what came before was delivered.
    if (!*item) co_return fail("{}", generation_errors::stream_error(item->error().text()));
    on_event(stream_event_json(**item));
    acc.push_delta(**item);
  }
  auto [text, calls] = std::move(acc).finish();
  co_return stream_result_json(text, calls);
}

}  // namespace vek::inference
