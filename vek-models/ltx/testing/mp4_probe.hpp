// What ffprobe reads back from a video file, for the tests of the video pipeline: each stream's
// type, codec, size, decoded frame count and duration.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/json/json.hpp"
#include "vek-base/process.hpp"

namespace vek::backend::testing {

// Runs ffprobe on a file and turns its JSON report into plain structs for tests to check.
// probe_streams gives one entry per reported stream, in report order, and probed then picks the
// first of a given type. A failed run or an unparsable report gives an empty list, not an error,
// so a test must ask for the stream it expects.
struct ProbedStream {
  std::string type;  // "video", "audio"
  std::string codec;
  int64_t width = 0, height = 0, frames = 0;
  int64_t sample_rate = 0, channels = 0;
  double duration = 0;
};

inline std::vector<ProbedStream> probe_streams(const std::filesystem::path& file) {
  // -count_frames makes ffprobe decode the streams, which is what fills nb_read_frames. The
  // "file:" prefix keeps a path with a colon from being taken for a protocol.
  auto run = process::run_captured(
      "ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                  "stream=codec_type,codec_name,width,height,nb_read_frames,sample_rate,channels,duration", "-of",
                  "json", "file:" + file.string()});
  std::vector<ProbedStream> out;
  if (!run || !run->exit.success()) return out;
  auto doc = json::parse(run->out);
  if (!doc || doc->find("streams") == nullptr) return out;
  // ffprobe writes width as a JSON number but sample_rate and duration as strings, so both forms
  // are read. A missing key gives 0, as for the width of an audio stream.
  auto num = [](const json::Value& s, std::string_view k) -> double {
    const json::Value* v = s.find(k);
    if (v == nullptr) return 0;
    if (v->is_string()) return std::stod(v->as_string());
    return static_cast<double>(v->as_i64());
  };
  for (const auto& s : doc->find("streams")->as_array()) {
    ProbedStream p;
    if (const auto* t = s.find("codec_type")) p.type = t->as_string();
    if (const auto* c = s.find("codec_name")) p.codec = c->as_string();
    p.width = static_cast<int64_t>(num(s, "width"));
    p.height = static_cast<int64_t>(num(s, "height"));
    p.frames = static_cast<int64_t>(num(s, "nb_read_frames"));
    p.sample_rate = static_cast<int64_t>(num(s, "sample_rate"));
    p.channels = static_cast<int64_t>(num(s, "channels"));
    p.duration = num(s, "duration");
    out.push_back(p);
  }
  return out;
}

inline std::optional<ProbedStream> probed(const std::vector<ProbedStream>& streams, std::string_view type) {
  for (const auto& s : streams)
    if (s.type == type) return s;
  return std::nullopt;
}

}  // namespace vek::backend::testing
