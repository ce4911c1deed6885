// Media requests read from tool parameters, and media results as JSON values.
#include "records/media.hpp"

#include <stdexcept>

#include "records/model_json.hpp"

namespace vek::records {

// Reads media requests from JSON, writes media results as JSON values or text, and decides which
// video mode a request means. The readers and writers take their fields from the `Record`
// specialisations in the header, so a new member must be listed there too. Reading does not run
// `validate`, so a caller has to ask for that check itself.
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
json::Value transcribe_result_to_json(TranscribeResult r) { return json::to_value(r); }
json::Value synthesize_result_to_json(SynthesizeResult r) { return json::to_value(r); }

// Written straight from the record and not through a `json::Value`, which would sort the keys:
// here "text" comes first, there "language" does when present.
std::string TranscribeResult::serialize() const { return to_model_text(*this); }
std::string SynthesizeResult::serialize() const { return to_model_text(*this); }

// The enumerator's number is the index, so `names` must keep the order of the enum: `retake` is 4
// and reads `names[4]`. The index is not checked.
std::string_view video_mode_name(VideoMode m) { return json::Enum<VideoMode>::names[static_cast<size_t>(m)]; }

// Does not depend on `validate`: one retake bound is enough for `retake`, and a video outranks an
// image. `audio_video` is never inferred, only set.
VideoMode GenerateVideoRequest::effective_mode() const {
  if (mode) return *mode;
  if (video_path) return retake_start_frame || retake_end_frame ? VideoMode::retake : VideoMode::extend;
  return image_path ? VideoMode::i2v : VideoMode::t2v;
}

namespace {

using Problem = std::optional<std::string>;

Problem extend_checks(const GenerateVideoRequest& r) {
  if (r.retake_start_frame || r.retake_end_frame)
    return "mode=extend does not accept retake_start_frame / retake_end_frame; use mode=retake";
  if (r.image_path) return "mode=extend does not accept image_path; extend is video-conditioned";
  return std::nullopt;
}

// Expects the caller to have checked `video_path`. The first test also guards the dereferences
// after it.
Problem retake_checks(const GenerateVideoRequest& r) {
  if (!r.retake_start_frame || !r.retake_end_frame)
    return "mode=retake requires both retake_start_frame and retake_end_frame";
  if (*r.retake_start_frame >= *r.retake_end_frame) return "mode=retake requires retake_start_frame < retake_end_frame";
  if (r.image_path) return "mode=retake does not accept image_path; retake is video-conditioned";
  if (r.extend_after_frame) return "mode=retake does not accept extend_after_frame; use mode=extend";
  if (r.extend_context_frames) return "mode=retake does not accept extend_context_frames; use mode=extend";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> GenerateVideoRequest::validate() const {
  const bool both_retake = retake_start_frame && retake_end_frame;
  // The casts compare presence. Comparing the optionals themselves would compare the frame
  // numbers, and 1 and 2 would count as unpaired.
  if (static_cast<bool>(retake_start_frame) != static_cast<bool>(retake_end_frame))
    return "retake_start_frame and retake_end_frame must be set together";
  // Past these three rules, extend or retake settings imply a `video_path`. The t2v, i2v and
  // audio_video cases refuse a video, so they need no tests for those settings.
  if (extend_after_frame && !video_path) return "extend_after_frame requires video_path (set mode=extend)";
  if (extend_context_frames && !video_path) return "extend_context_frames requires video_path (set mode=extend)";
  if (both_retake && !video_path) return "retake_{start,end}_frame requires video_path (set mode=retake)";
  // Picks the same branch as `effective_mode`, since the bounds are now both set or both absent.
  if (!mode) {
    if (both_retake) return retake_checks(*this);
    if (video_path) return extend_checks(*this);
    return std::nullopt;
  }
  switch (*mode) {
    case VideoMode::t2v:
      if (image_path) return "mode=t2v set explicitly but image_path was also provided; omit mode or set mode=i2v";
      if (video_path) return "mode=t2v does not accept video_path; set mode=extend or mode=retake";
      return std::nullopt;
    case VideoMode::i2v:
      if (!image_path) return "mode=i2v requires image_path";
      if (video_path) return "mode=i2v does not accept video_path; use mode=extend or mode=retake";
      return std::nullopt;
    case VideoMode::audio_video:
      if (image_path)
        return "mode=audio_video does not accept image_path; image conditioning is not wired for joint audio+video "
               "synthesis";
      if (video_path) return "mode=audio_video does not accept video_path";
      return std::nullopt;
    case VideoMode::extend:
      if (!video_path) return "mode=extend requires video_path";
      return extend_checks(*this);
    case VideoMode::retake:
      // Reached only without bounds; with both set, the general rule above has already answered.
      if (!video_path) return "mode=retake requires video_path";
      return retake_checks(*this);
  }
  throw std::logic_error("unknown video mode");
}

}  // namespace vek::records
