// The texts of every failure the remote providers and the service's roads give, built here from
// their templates so all of them are found in one place; the error itself lives with the model
// families (vek-models/common/inference_error.hpp).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "records/model.hpp"
#include "vek-models/common/inference_error.hpp"

namespace vek::inference {

// The failure texts of the remote providers (the payload of "inference failed: {}").
namespace remote_errors {
std::string not_remote(std::string_view model_id);
std::string no_api_keys(std::string_view endpoint, const std::vector<std::string>& env_vars);
// Limits are given in milliseconds and shown in seconds ("150s", "0.3s").
std::string request_timed_out(long long milliseconds);
std::string stream_request_timed_out(long long milliseconds);
std::string body_read_timed_out(long long milliseconds);
std::string http_error(std::string_view client_text);
std::string read_body(std::string_view client_text);
// The body shown whole up to `kShownBodyBytes`; a longer one cut there at a character boundary,
// followed by "... ({n} bytes in all)".
inline constexpr size_t kShownBodyBytes = 2000;
std::string api_returned(int status, std::string_view body);
std::string streaming_not_supported(std::string_view protocol_display_name);
std::string parse_response(std::string_view reader_message);
inline constexpr std::string_view empty_response = "empty response";
inline constexpr std::string_view no_message_in_choice = "no message in choice";
// A stream that the provider stopped feeding or broke before its end.
std::string stream_stalled(long long milliseconds);
std::string stream_broken(std::string_view client_text);
std::string stream_error_event(std::string_view data);
std::string stream_too_large(size_t limit_bytes);
std::string stream_too_long(size_t limit_bytes);
std::string stream_too_many_events(size_t limit);
// A successful status whose body holds no event of the provider's protocol.
inline constexpr std::string_view stream_without_events = "stream ended without an event of the provider's protocol";

inline constexpr std::string_view video_mode = "video-content-block";
inline constexpr std::string_view audio_mode = "audio-content-block";
inline constexpr std::string_view video_detail =
    "this remote protocol has no native video input path; route to a provider that implements "
    "ProtocolHandler::supports_video() (Gemini)";
inline constexpr std::string_view audio_detail =
    "this remote protocol has no native audio input path; route to a provider that implements "
    "ProtocolHandler::supports_audio() (Gemini)";
}  // namespace remote_errors

// The texts of choosing a model by capability (the payload of "inference failed: {}").
namespace selection_errors {
// The schema's name, then the capability's display name ("ImageGeneration").
std::string does_not_support(std::string_view model_name, records::ModelCapability c);
std::string no_models_for(records::ModelCapability c);
}  // namespace selection_errors

// The texts of the generation roads: generation, streaming, classification and reranking.
namespace generation_errors {
// A GGUF or Ollama model without an MLX twin (the payload of "inference failed: {}").
std::string no_mlx_equivalent(std::string_view model_id);
// The whole text a failed stream reports: "stream error: {}" around the error's display text.
std::string stream_error(std::string_view error_text);
inline constexpr std::string_view no_reranker =
    "no reranker model available — pull a Qwen3-Reranker model first";
std::string unknown_reranker(std::string_view given);
std::string no_rerank_capability(std::string_view model_name);
}  // namespace generation_errors

// A request the chosen backend cannot serve, with its fixed texts.
struct UnsupportedMode {
  std::string_view mode;
  std::string_view backend;
  std::string_view detail;
  InferenceError error() const { return InferenceError::mode_not_implemented(mode, backend, detail); }
};

namespace unsupported_modes {
inline constexpr UnsupportedMode native_text_image{
    "image-content-block", "native-mlx-text",
    "this MLX backend is a plain Qwen3 text tower; images require a VL checkpoint. Route to Qwen2.5-VL locally or "
    "a remote VL model."};
inline constexpr UnsupportedMode native_vl_audio{
    "audio-content-block", "native-mlx-qwen25vl",
    "audio understanding is on the request surface (Gemma 4 E2B/E4B and Gemini accept it) but the native MLX path "
    "for this model does not — route to Gemini or Gemma-4"};
inline constexpr UnsupportedMode native_vl_video{
    "video-content-block", "native-mlx-qwen25vl",
    "Qwen2.5-VL video understanding is on the request surface but the video-tokenization path (frame sampling + "
    "merger) is not yet wired; route to a remote VL provider for now"};
inline constexpr UnsupportedMode native_ltx_extend{
    "extend", "native-mlx-ltx",
    "accepted on the request surface but not yet wired; video extension requires VAE-encoding the input clip and "
    "splicing its latents into the denoising schedule"};
inline constexpr UnsupportedMode native_ltx_retake{
    "retake", "native-mlx-ltx",
    "accepted on the request surface but not yet wired; retake requires partial-frame-range masked diffusion on "
    "VAE-encoded input latents"};
inline constexpr UnsupportedMode external_ltx_extend{"extend", "external-ltx-2-mlx",
                                                     "not exposed by the upstream Python CLI's argparse surface"};
inline constexpr UnsupportedMode external_ltx_retake{"retake", "external-ltx-2-mlx",
                                                     "not exposed by the upstream Python CLI's argparse surface"};
}  // namespace unsupported_modes

}  // namespace vek::inference
