// Speech synthesis and transcription of an inference engine. Each request asks the capability
// selection for its candidate models and tries them in order until one succeeds: `mlx` models
// run in process (the Kokoro synthesiser, the Parakeet recogniser), ElevenLabs models through
// its HTTP API on the engine's shared client; the caller sees the last candidate's error. The
// operations keep no state and take no lock of their own; any number may run at once on one
// engine, which must outlive them. Failures are `InferenceError`s; no text ever holds a key.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "records/media.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::inference {

class InferenceEngine;

// Speaks the request's text into an audio file of the requested format: the request's
// `output_path`, else "speech.{format}" in a new private folder. In-process synthesis and the
// file work run on the blocking pool; a first model load runs in the calling task.
boost::asio::awaitable<InferenceResult<records::SynthesizeResult>> synthesize(const InferenceEngine& engine,
                                                                              records::SynthesizeRequest request);

// Transcribes the audio file at the request's path. In-process recognition runs entirely in the
// calling task; the ElevenLabs road reads the file on the blocking pool.
boost::asio::awaitable<InferenceResult<records::TranscribeResult>> transcribe(const InferenceEngine& engine,
                                                                              records::TranscribeRequest request);

}  // namespace vek::inference
