// The LTX audio-video pipeline in process: a model folder loads into an LtxBackend (the
// denoising transformer, the two text connectors, the video VAE decoder and optional encoder,
// the audio decoder and vocoder, plus the text encoders found in the Hugging Face cache), and
// generate_ltx_video turns one video request into an MP4 with a stereo audio track. A backend
// is immutable after loading and generation only reads it; the caller still runs one generation
// at a time per backend (it keeps each behind a lock) and calls both on a blocking thread.
// Every failure is an InferenceError, its texts built in ltx_errors.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "records/media.hpp"
#include "vek-models/flux/flux.hpp"
#include "vek-models/gemma3/gemma3.hpp"
#include "vek-models/ltx/detail/ltx_audio.hpp"
#include "vek-models/ltx/detail/ltx_config.hpp"
#include "vek-models/ltx/detail/ltx_connector.hpp"
#include "vek-models/ltx/ltx_transformer.hpp"
#include "vek-models/ltx/detail/ltx_vae.hpp"
#include "vek-models/common/inference_error.hpp"

namespace vek::backend {

// The T5 encoder of a Flux snapshot and its tokenizer when that loaded too.
struct LtxT5 {
  T5Encoder encoder;
  std::optional<tokenizer::Tokenizer> tokenizer;
};

struct LtxBackend {
  LtxConfig config;
  LtxTransformer transformer;
  LtxConnector connector;
  LtxVideoVae vae_decoder;
  std::optional<LtxVideoVae> vae_encoder;  // present exactly when the folder has one
  LtxAudioDecoder audio;                   // the audio VAE decoder and the vocoder
  std::optional<LtxT5> t5;                 // held, not used by generation
  std::optional<Gemma3Encoder> gemma;      // without it only the empty prompt renders
};

// The sizes every component is built with: the supported checkpoint's unless a test shrinks
// them.
struct LtxModelSizes {
  LtxConfig ltx;
  Gemma3Config gemma;
  FluxConfig flux;
};

// Reads "transformer-distilled.safetensors", "connector.safetensors", "vae_decoder.safetensors",
// "audio_vae.safetensors", "vocoder.safetensors" and, when present, "vae_encoder.safetensors"
// into one map (a later file's tensor replacing an earlier one of the same name), builds every
// component from it, then looks for the two text encoders (load_flux_t5_for_ltx,
// find_gemma3_encoder), whose absence or failure is logged and leaves them out. Sets the
// process-wide device from VEK_MLX_DEVICE. Nothing of the folder is read afterwards.
inference::InferenceResult<LtxBackend> load_ltx_model(const std::filesystem::path& folder);
inference::InferenceResult<LtxBackend> load_ltx_model(const std::filesystem::path& folder,
                                                      const LtxModelSizes& sizes);

// The T5 encoder of the Flux snapshot "mlx-community/Flux-1.lite-8B-MLX-Q4" in the hub cache
// (HF_HOME/hub, else HOME/.cache/huggingface/hub): the snapshot "refs/main" names, else the most
// recently changed one. Never fails: every problem is logged and gives none (or no tokenizer).
std::optional<LtxT5> load_flux_t5_for_ltx();
std::optional<LtxT5> load_flux_t5_for_ltx(const FluxConfig& config);

// The model name every in-process video result carries, whatever folder was loaded.
inline constexpr std::string_view kLtxModelUsed = "ltx-2.3-mlx-q4";

// Nothing when generate_ltx_video would accept the request's settings (resolve_ltx_request);
// else the failure it would give, found without any work.
inference::InferenceResult<void> ltx_check_request(const records::GenerateVideoRequest& request);

// Renders the request (see LtxVideoSettings for the defaults and resolve_ltx_request for what is
// refused) into the MP4 at request.output_path: the prompt through Gemma 3 and the connectors,
// seeded noise for the video and the audio latent, the first latent frame anchored to
// request.image_path for image-to-video, the Euler loop with classifier-free guidance on both
// streams, the video VAE, ffmpeg, then the audio decoder and the mux. A non-empty prompt needs
// the Gemma encoder; the empty prompt renders unconditioned without it. A call that fails
// leaves no output file; one that fails before ffmpeg runs leaves an existing file untouched.
inference::InferenceResult<records::VideoGenerationResult> generate_ltx_video(
    const LtxBackend& backend, const records::GenerateVideoRequest& request);

}  // namespace vek::backend
