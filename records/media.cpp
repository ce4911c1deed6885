// Media requests read from tool parameters, and media results as JSON values.
#include "records/media.hpp"

#include "records/model_json.hpp"

namespace vek::records {

Result<SynthesizeRequest> SynthesizeRequest::from_value(json::Value v) {
  return json::from_value<SynthesizeRequest>(std::move(v), kModelNumbers);
}
Result<TranscribeRequest> TranscribeRequest::from_value(json::Value v) {
  return json::from_value<TranscribeRequest>(std::move(v), kModelNumbers);
}
Result<GenerateImageRequest> GenerateImageRequest::from_value(json::Value v) {
  return json::from_value<GenerateImageRequest>(std::move(v), kModelNumbers);
}
Result<GenerateVideoRequest> GenerateVideoRequest::from_value(json::Value v) {
  return json::from_value<GenerateVideoRequest>(std::move(v), kModelNumbers);
}

json::Value image_result_to_json(ImageGenerationResult r) { return json::to_value(r); }
json::Value video_result_to_json(VideoGenerationResult r) { return json::to_value(r); }

}  // namespace vek::records
