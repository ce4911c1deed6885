// The remote failure templates.
#include "vek-inference/detail/inference_error.hpp"

#include <vector>

#include "vek-base/http/http_client.hpp"
#include "vek-base/utf8.hpp"

namespace vek::inference {

namespace remote_errors {

// Builds the message texts for remote calls, model selection and generation, one function per
// failure. Each function only formats its arguments into a string and returns it, so raising or
// wrapping the error is left to the caller. The remote time-outs share one helper that turns
// milliseconds into seconds, and response bodies are shortened before they are quoted.
std::string not_remote(std::string_view model_id) { return fmt::format("model {} is not remote", model_id); }

// Lists the variable names quoted and comma-separated, as in ["A", "B"]; an empty vector gives [].
// Only names appear in the text, not key values.
std::string no_api_keys(std::string_view endpoint, const std::vector<std::string>& env_vars) {
  std::string list = "[";
  for (size_t i = 0; i < env_vars.size(); ++i) {
    if (i > 0) list += ", ";
    list += '"';
    list += env_vars[i];
    list += '"';
  }
  list += ']';
  return fmt::format("no API keys available for endpoint {} (checked env vars: {})", endpoint, list);
}

namespace {
// Whole seconds print without a fraction and the rest as a decimal: 2000 gives 2 and 1500 gives
// 1.5. The callers append the unit.
std::string seconds(long long ms) {
  if (ms % 1000 == 0) return fmt::format("{}", ms / 1000);
  return fmt::format("{}", static_cast<double>(ms) / 1000.0);
}
}  // namespace

std::string request_timed_out(long long ms) {
  return fmt::format("request timed out after {}s (async runtime safety time-out)", seconds(ms));
}
std::string stream_request_timed_out(long long ms) {
  return fmt::format("stream request timed out after {}s (async runtime safety time-out)", seconds(ms));
}
std::string body_read_timed_out(long long ms) {
  return fmt::format("response body read timed out after {}s", seconds(ms));
}
std::string http_error(std::string_view client_text) { return fmt::format("HTTP error: {}", client_text); }
std::string read_body(std::string_view client_text) { return fmt::format("read body: {}", client_text); }
// A body of exactly kShownBodyBytes is still quoted whole.
std::string api_returned(int status, std::string_view body) {
  // An error page can be megabytes long; only its start goes into the message.
  if (body.size() <= kShownBodyBytes) return fmt::format("API returned {}: {}", http::status_text(status), body);
  // The cut moves back to a character boundary so that a multi-byte UTF-8 character is not split,
  // which means the shown part can be slightly shorter than the limit.
  std::string_view shown = body.substr(0, utf8::floor_boundary(body, kShownBodyBytes));
  // The size given is that of the full body, so a reader can tell how much was dropped.
  return fmt::format("API returned {}: {}... ({} bytes in all)", http::status_text(status), shown, body.size());
}
std::string streaming_not_supported(std::string_view protocol_display_name) {
  return fmt::format("streaming not supported for {} protocol", protocol_display_name);
}
std::string parse_response(std::string_view reader_message) {
  return fmt::format("parse response: {}", reader_message);
}
// Prints raw milliseconds, unlike the time-outs above, which go through the seconds helper.
std::string stream_stalled(long long milliseconds) {
  return fmt::format("stream stalled: no data for {} ms", milliseconds);
}
std::string stream_broken(std::string_view client_text) {
  return fmt::format("stream broken: {}", client_text);
}
// This limit concerns a single event; the next two concern the stream as a whole, by bytes and by
// number of events.
std::string stream_too_large(size_t limit_bytes) {
  return fmt::format("stream event larger than {} bytes", limit_bytes);
}
std::string stream_too_long(size_t limit_bytes) { return fmt::format("stream longer than {} bytes", limit_bytes); }
std::string stream_too_many_events(size_t limit) { return fmt::format("stream of more than {} events", limit); }
// The event data is quoted in full, without the shortening applied to response bodies.
std::string stream_error_event(std::string_view data) {
  return fmt::format("provider reported an error in the stream: {}", data);
}

}  // namespace remote_errors
namespace selection_errors {

// The capability appears under its display name, as in the message below, so both change with that
// one mapping.
std::string does_not_support(std::string_view model_name, records::ModelCapability c) {
  return fmt::format("model {} does not support {}", model_name, records::display_name(c));
}

std::string no_models_for(records::ModelCapability c) {
  return fmt::format("no models registered for capability {}", records::display_name(c));
}

}  // namespace selection_errors

namespace generation_errors {

// The model id is put in single quotes here, while the other messages insert names bare.
std::string no_mlx_equivalent(std::string_view model_id) {
  return fmt::format("model '{}' has no MLX equivalent; the GGUF backend is disabled on Apple Silicon", model_id);
}
std::string stream_error(std::string_view error_text) { return fmt::format("stream error: {}", error_text); }
std::string unknown_reranker(std::string_view given) { return fmt::format("rerank: unknown reranker model {}", given); }
// Names the Rerank capability as fixed text, so it does not follow a change to the capability's
// display name.
std::string no_rerank_capability(std::string_view model_name) {
  return fmt::format("model {} does not declare the Rerank capability", model_name);
}

}  // namespace generation_errors

}  // namespace vek::inference
