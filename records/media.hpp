// The parameters of the media tools (speech synthesis, transcription, image and video
// generation), read from a JSON value, and their results, turned into JSON values (and, for the
// speech results, into compact text in declaration order). The readers check the JSON form only;
// ranges and paths are checked where the requests are served, the video mode combinations by
// `GenerateVideoRequest::validate`. Plain values, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/json.hpp"
#include "vek-base/error.hpp"

namespace vek::records {

inline std::string default_speech_format() { return "wav"; }
inline std::string default_image_format() { return "png"; }
inline std::string default_video_format() { return "mp4"; }

// A default-constructed request is the default synthesis request: empty text, "wav", every
// optional control absent, not strict.
struct SynthesizeRequest {
  std::string text;
  std::optional<std::string> model;  // by id or name
  std::optional<std::string> voice;
  std::optional<std::string> language;
  std::optional<float> speed;
  std::optional<std::string> output_path;
  std::string format = default_speech_format();
  std::optional<std::string> reference_audio_path;  // a recording whose voice is cloned
  std::optional<std::string> reference_text;        // its transcript
  std::optional<std::string> voice_instruction;     // designs the voice
  bool strict_capabilities = false;                 // true: controls the backend cannot honour fail the request
  bool operator==(const SynthesizeRequest&) const = default;

  static Result<SynthesizeRequest> from_value(json::Value v);
};

struct TranscribeRequest {
  std::string audio_path;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  bool timestamps = false;  // whether word timings are wanted
  bool operator==(const TranscribeRequest&) const = default;

  static Result<TranscribeRequest> from_value(json::Value v);
};

struct GenerateImageRequest {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> negative_prompt;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<uint32_t> steps;
  std::optional<float> guidance;
  std::optional<uint64_t> seed;
  std::optional<std::string> output_path;
  std::string format = default_image_format();
  bool operator==(const GenerateImageRequest&) const = default;

  static Result<GenerateImageRequest> from_value(json::Value v);
};

enum class VideoMode { t2v, i2v, audio_video, extend, retake };

struct GenerateVideoRequest {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> negative_prompt;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<uint32_t> num_frames;
  std::optional<uint32_t> steps;
  std::optional<float> guidance;
  std::optional<float> audio_guidance;
  std::optional<uint64_t> seed;
  std::optional<uint32_t> fps;
  std::optional<std::string> output_path;
  std::string format = default_video_format();
  std::optional<std::string> image_path;  // conditioning image (i2v)
  std::optional<std::string> video_path;  // source video (extend, retake)
  std::optional<uint32_t> extend_after_frame;
  std::optional<uint32_t> extend_context_frames;
  std::optional<uint32_t> retake_start_frame;
  std::optional<uint32_t> retake_end_frame;
  std::optional<VideoMode> mode;
  bool operator==(const GenerateVideoRequest&) const = default;

  static Result<GenerateVideoRequest> from_value(json::Value v);
  // Why the combination of mode and inputs is inconsistent (the first rule that applies), or
  // none when it is consistent. Sizes, frame counts and guidance are not bounded here.
  std::optional<std::string> validate() const;
  // `mode` when set; else `retake` or `extend` with a source video, `i2v` with an image, `t2v`.
  VideoMode effective_mode() const;
};

// "t2v", "i2v", "audio_video", "extend", "retake".
std::string_view video_mode_name(VideoMode m);

struct ImageGenerationResult {
  std::string image_path;
  std::string media_type;
  std::optional<std::string> model_used;
  bool operator==(const ImageGenerationResult&) const = default;
};

struct VideoGenerationResult {
  std::string video_path;
  std::string media_type;
  std::optional<std::string> model_used;
  bool operator==(const VideoGenerationResult&) const = default;
};

// Objects holding the path, the media type and, only when present, "model_used".
json::Value image_result_to_json(ImageGenerationResult r);
json::Value video_result_to_json(VideoGenerationResult r);

// One recognised word, in seconds from the start of the audio.
struct WordTiming {
  float start = 0;
  float end = 0;
  std::string text;
  bool operator==(const WordTiming&) const = default;
};

struct TranscribeResult {
  std::string text;
  std::optional<std::string> model_used;  // the name of the model that transcribed
  std::optional<std::string> language;
  std::vector<WordTiming> words;  // only when timings were asked for and the road gives them
  bool operator==(const TranscribeResult&) const = default;

  // Compact text: "text", then "model_used", "language" and "words" only when present.
  std::string serialize() const;
};

struct SynthesizeResult {
  std::string audio_path;
  std::string media_type;  // of the bytes in the file
  std::optional<std::string> model_used;
  std::optional<std::string> voice_used;
  bool operator==(const SynthesizeResult&) const = default;

  // Compact text: "audio_path", "media_type", then the two optional members when present.
  std::string serialize() const;
};

// Object values (members in byte order of their keys) with the absent members left out; a
// time that is not finite becomes null.
json::Value transcribe_result_to_json(TranscribeResult r);
json::Value synthesize_result_to_json(SynthesizeResult r);

}  // namespace vek::records

namespace vek::json {

template <>
struct Enum<records::VideoMode> {
  static constexpr std::array<std::string_view, 5> names{"t2v", "i2v", "audio_video", "extend", "retake"};
};

template <>
struct Record<records::SynthesizeRequest> {
  using T = records::SynthesizeRequest;
  static constexpr std::string_view name = "SynthesizeRequest";
  static auto fields() {
    return std::tuple{field("text", &T::text),
                      field("model", &T::model).defaulted(),
                      field("voice", &T::voice).defaulted(),
                      field("language", &T::language).defaulted(),
                      field("speed", &T::speed).defaulted(),
                      field("output_path", &T::output_path).defaulted(),
                      field("format", &T::format).with_default(&records::default_speech_format),
                      field("reference_audio_path", &T::reference_audio_path).defaulted().also("ref_audio"),
                      field("reference_text", &T::reference_text).defaulted().also("ref_text"),
                      field("voice_instruction", &T::voice_instruction).defaulted().also("instruct"),
                      field("strict_capabilities", &T::strict_capabilities).defaulted()};
  }
};

template <>
struct Record<records::TranscribeRequest> {
  using T = records::TranscribeRequest;
  static constexpr std::string_view name = "TranscribeRequest";
  static auto fields() {
    return std::tuple{field("audio_path", &T::audio_path), field("model", &T::model).defaulted(),
                      field("language", &T::language).defaulted(), field("prompt", &T::prompt).defaulted(),
                      field("timestamps", &T::timestamps).defaulted()};
  }
};

template <>
struct Record<records::GenerateImageRequest> {
  using T = records::GenerateImageRequest;
  static constexpr std::string_view name = "GenerateImageRequest";
  static auto fields() {
    return std::tuple{field("prompt", &T::prompt),
                      field("model", &T::model).defaulted(),
                      field("negative_prompt", &T::negative_prompt).defaulted(),
                      field("width", &T::width).defaulted(),
                      field("height", &T::height).defaulted(),
                      field("steps", &T::steps).defaulted(),
                      field("guidance", &T::guidance).defaulted(),
                      field("seed", &T::seed).defaulted(),
                      field("output_path", &T::output_path).defaulted(),
                      field("format", &T::format).with_default(&records::default_image_format)};
  }
};

template <>
struct Record<records::GenerateVideoRequest> {
  using T = records::GenerateVideoRequest;
  static constexpr std::string_view name = "GenerateVideoRequest";
  static auto fields() {
    return std::tuple{field("prompt", &T::prompt),
                      field("model", &T::model).defaulted(),
                      field("negative_prompt", &T::negative_prompt).defaulted(),
                      field("width", &T::width).defaulted(),
                      field("height", &T::height).defaulted(),
                      field("num_frames", &T::num_frames).defaulted(),
                      field("steps", &T::steps).defaulted(),
                      field("guidance", &T::guidance).defaulted(),
                      field("audio_guidance", &T::audio_guidance).defaulted(),
                      field("seed", &T::seed).defaulted(),
                      field("fps", &T::fps).defaulted(),
                      field("output_path", &T::output_path).defaulted(),
                      field("format", &T::format).with_default(&records::default_video_format),
                      field("image_path", &T::image_path).defaulted(),
                      field("video_path", &T::video_path).defaulted(),
                      field("extend_after_frame", &T::extend_after_frame).defaulted(),
                      field("extend_context_frames", &T::extend_context_frames).defaulted(),
                      field("retake_start_frame", &T::retake_start_frame).defaulted(),
                      field("retake_end_frame", &T::retake_end_frame).defaulted(),
                      field("mode", &T::mode).defaulted()};
  }
};

template <>
struct Record<records::ImageGenerationResult> {
  using T = records::ImageGenerationResult;
  static constexpr std::string_view name = "ImageGenerationResult";
  static auto fields() {
    return std::tuple{field("image_path", &T::image_path), field("media_type", &T::media_type),
                      field("model_used", &T::model_used).defaulted().skip_if_empty()};
  }
};

template <>
struct Record<records::VideoGenerationResult> {
  using T = records::VideoGenerationResult;
  static constexpr std::string_view name = "VideoGenerationResult";
  static auto fields() {
    return std::tuple{field("video_path", &T::video_path), field("media_type", &T::media_type),
                      field("model_used", &T::model_used).defaulted().skip_if_empty()};
  }
};

template <>
struct Record<records::WordTiming> {
  using T = records::WordTiming;
  static constexpr std::string_view name = "WordTiming";
  static auto fields() {
    return std::tuple{field("start", &T::start), field("end", &T::end), field("text", &T::text)};
  }
};

template <>
struct Record<records::TranscribeResult> {
  using T = records::TranscribeResult;
  static constexpr std::string_view name = "TranscribeResult";
  static auto fields() {
    return std::tuple{field("text", &T::text), field("model_used", &T::model_used).defaulted().skip_if_empty(),
                      field("language", &T::language).defaulted().skip_if_empty(),
                      field("words", &T::words).defaulted().skip_if_empty()};
  }
};

template <>
struct Record<records::SynthesizeResult> {
  using T = records::SynthesizeResult;
  static constexpr std::string_view name = "SynthesizeResult";
  static auto fields() {
    return std::tuple{field("audio_path", &T::audio_path), field("media_type", &T::media_type),
                      field("model_used", &T::model_used).defaulted().skip_if_empty(),
                      field("voice_used", &T::voice_used).defaulted().skip_if_empty()};
  }
};

}  // namespace vek::json
