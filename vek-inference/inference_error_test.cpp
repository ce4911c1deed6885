// The fixed texts of the backends' unsupported modes and of capability selection.
#include "vek-inference/detail/inference_error.hpp"

#include <gtest/gtest.h>

namespace vek::inference {
namespace {

// Pins the wording that users see when a backend cannot serve a mode, and when no model fits a
// capability. The ready-made error values are read through their text, kind, mode and backend
// accessors, so a change to a constant or to the shared "mode ... not implemented on backend ..."
// pattern shows up here.
TEST(InferenceError, UnsupportedModesShowModeBackendAndDetail) {
  using namespace unsupported_modes;
  EXPECT_EQ(native_text_image.error().text(),
            "mode image-content-block not implemented on backend native-mlx-text: this MLX backend is a plain Qwen3 "
            "text tower; images require a VL checkpoint. Route to Qwen2.5-VL locally or a remote VL model.");
  EXPECT_EQ(native_vl_audio.error().text(),
            "mode audio-content-block not implemented on backend native-mlx-qwen25vl: audio understanding is on the "
            "request surface (Gemma 4 E2B/E4B and Gemini accept it) but the native MLX path for this model does not "
            "\u2014 route to Gemini or Gemma-4");
  EXPECT_EQ(native_vl_video.error().kind(), InferenceError::Kind::mode_not_implemented);
  EXPECT_EQ(native_ltx_extend.error().mode(), "extend");
  EXPECT_EQ(native_ltx_retake.error().backend(), "native-mlx-ltx");
  EXPECT_EQ(external_ltx_extend.error().text(),
            "mode extend not implemented on backend external-ltx-2-mlx: not exposed by the upstream Python CLI's "
            "argparse surface");
  EXPECT_EQ(external_ltx_retake.error().mode(), "retake");
}

// The capability is printed by its record name, such as TextToSpeech, not by the snake_case
// enumerator. One text is for a named model that lacks the capability, the other for a registry
// with nothing to offer.
TEST(InferenceError, SelectionTexts) {
  EXPECT_EQ(selection_errors::does_not_support("Flux", records::ModelCapability::text_to_speech),
            "model Flux does not support TextToSpeech");
  EXPECT_EQ(selection_errors::no_models_for(records::ModelCapability::speech_to_text),
            "no models registered for capability SpeechToText");
}

}  // namespace
}  // namespace vek::inference
