// Image and video requests of an inference engine. Each request picks its backend from
// `VEK_IMAGE_BACKEND` / `VEK_VIDEO_BACKEND`, read anew every time: the external generator program
// ("external", or "auto-external" when the program answers its --help probe now) or the
// in-process pipeline (unset, "native" and every other value). The external programs run on the
// blocking pool; the in-process road walks the local candidate models. Nothing is kept between
// requests; the engine must outlive the work.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "records/media.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::inference {

class InferenceEngine;

enum class MediaBackend { native, external };
// The choice for one request; "auto-external" runs the program's probe.
MediaBackend image_backend_choice();
MediaBackend video_backend_choice();

// A PNG image at the request's `output_path`, else "output.png" in the current folder.
boost::asio::awaitable<InferenceResult<records::ImageGenerationResult>> generate_image(
    const InferenceEngine& engine, records::GenerateImageRequest request);

// An MP4 video at the request's `output_path`, else "output.mp4" in the current folder. The
// combination of mode and inputs is checked first, before any model is looked up or fetched.
boost::asio::awaitable<InferenceResult<records::VideoGenerationResult>> generate_video(
    const InferenceEngine& engine, records::GenerateVideoRequest request);

}  // namespace vek::inference
