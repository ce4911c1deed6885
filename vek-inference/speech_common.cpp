// Audio formats, ElevenLabs credentials, output placement and format conversion.
#include "vek-inference/detail/speech_common.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "vek-base/ascii.hpp"
#include "vek-base/file.hpp"
#include "vek-base/process.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/detail/media_errors.hpp"

namespace vek::inference {

namespace fs = std::filesystem;
using records::ModelSource;

namespace {

// Takes the errno value as an argument, so a caller can save it before a later call overwrites
// errno.
std::unexpected<InferenceError> io_failure(int code) {
  return std::unexpected(InferenceError::io(std::error_code(code, std::system_category())));
}

}  // namespace

// Matches without regard to case and never fails: "MP3" gives mp3, while "ogg" or an empty text
// falls through to wav. The default file name is built from the request's own spelling, not from
// this result.
AudioFormat audio_format(std::string_view format) {
  std::string f = ascii::lower(format);
  if (f == "mp3") return AudioFormat::mp3;
  if (f == "pcm") return AudioFormat::pcm;
  if (f == "m4a") return AudioFormat::m4a;
  if (f == "flac") return AudioFormat::flac;
  return AudioFormat::wav;
}

std::string_view audio_media_type(AudioFormat f) {
  switch (f) {
    case AudioFormat::wav: return "audio/wav";
    case AudioFormat::mp3: return "audio/mpeg";
    case AudioFormat::pcm: return "audio/L16";
    case AudioFormat::m4a: return "audio/mp4";
    case AudioFormat::flac: return "audio/flac";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  throw std::logic_error("unknown audio format");
}

// wav, m4a and flac share one answer; elevenlabs_road compares against that exact text to decide
// whether to convert, so the two must change together.
std::string_view elevenlabs_output_format(AudioFormat f) {
  switch (f) {
    case AudioFormat::mp3: return "mp3_44100_128";
    case AudioFormat::pcm: return "pcm_16000";
    case AudioFormat::wav:
    case AudioFormat::m4a:
    case AudioFormat::flac: return "wav_44100";
  }
  throw std::logic_error("unknown audio format");
}

// Tests presence, not content: an empty reference_text still counts. The order of the checks is
// the order of the names in the messages.
std::vector<std::string> qwen3_tts_controls_present(const records::SynthesizeRequest& r) {
  std::vector<std::string> names;
  if (r.reference_audio_path) names.push_back("reference_audio_path");
  if (r.reference_text) names.push_back("reference_text");
  if (r.voice_instruction) names.push_back("voice_instruction");
  return names;
}

// Two names a and b give ["a", "b"]; an empty list gives []. Quotes inside a name are not escaped,
// which is enough for the fixed field names passed in.
std::string list_notation(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

// Reads the environment on each call, so a changed variable counts from the next request on. The
// error texts are built from the model id or the variable's name, not from its value.
InferenceResult<ElevenLabsAccess> elevenlabs_api_key(const records::ModelSchema& schema) {
  const auto* p = std::get_if<ModelSource::Proprietary>(&schema.source.kind);
  const auto* auth = p ? std::get_if<records::ProprietaryAuth::ApiKeyEnv>(&p->auth.kind) : nullptr;
  // A non-null auth implies a non-null p, which is why p can be used below without a check of its
  // own.
  if (auth == nullptr) return inference_failed("{}", media_errors::not_elevenlabs(schema.id));
  const char* key = std::getenv(auth->env_var.c_str());
  // An unset variable and one that is not valid UTF-8 give the same error.
  if (key == nullptr || !utf8::is_valid(key)) return inference_failed("{}", media_errors::missing_env(auth->env_var));
  return ElevenLabsAccess{p->endpoint, key};
}

// Drops every trailing slash of the endpoint, so "base//" with "/v1/x" gives "base/v1/x". The path
// must bring its own leading slash.
std::string elevenlabs_url(std::string_view endpoint, std::string_view path) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint) + std::string(path);
}

InferenceResult<fs::path> unique_temp_dir(std::string_view label) {
  auto dir = file::PrivateTempDir::create(fmt::format("vek-inference-{}-", label));
  if (!dir) return std::unexpected(InferenceError::io(dir.error()));
  // Hands the folder over to the caller, who has to remove it when it is no longer wanted.
  return dir->release();
}

// An explicit path comes back untouched and nothing is created for it. Without one, each call
// makes a new folder on disk, so call it once per attempt.
InferenceResult<fs::path> default_audio_output_path(const std::optional<std::string>& output_path,
                                                    std::string_view extension) {
  if (output_path) return fs::path(*output_path);
  auto dir = unique_temp_dir("audio-out");
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / fmt::format("speech.{}", extension);
}

InferenceResult<void> create_parent_folders(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare file name such as "a.wav" has no parent and needs no folder. A folder that already
  // exists is no error either.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(InferenceError::io(ec));
  return {};
}

InferenceResult<void> write_audio_bytes(const fs::path& path, std::string_view bytes, bool fresh) {
  // With fresh, the open fails if anything, even a symbolic link, already has that name; otherwise
  // an existing file is emptied and overwritten.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fresh ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return io_failure(errno);
  int error = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // write may take fewer bytes than offered: after 4 of 10 the loop goes on with the remaining
    // 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // close can be the first call to report a failed write, so its result counts, but an earlier
  // write error is kept. The descriptor is closed on both outcomes.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return io_failure(error);
  return {};
}

InferenceResult<void> convert_wav(const fs::path& source, const fs::path& destination, AudioFormat format) {
  // With -nostdin ffmpeg does not read the engine's input, -y lets it overwrite the destination,
  // and the log level keeps its error output down to what is worth quoting below.
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                   "-i",       process::path_argument(source.string())};
  // Each case names the container with -f, because the destination's extension is the caller's
  // choice and need not tell ffmpeg the format.
  switch (format) {
    case AudioFormat::wav: args.insert(args.end(), {"-f", "wav"}); break;
    case AudioFormat::mp3: args.insert(args.end(), {"-c:a", "libmp3lame", "-f", "mp3"}); break;
    case AudioFormat::flac: args.insert(args.end(), {"-c:a", "flac", "-f", "flac"}); break;
    case AudioFormat::m4a: args.insert(args.end(), {"-c:a", "aac", "-f", "ipod"}); break;
    // Raw 16-bit little-endian mono at 16 kHz: what ElevenLabs delivers for "pcm".
    case AudioFormat::pcm: args.insert(args.end(), {"-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-f", "s16le"}); break;
  }
  args.push_back(process::path_argument(destination.string()));
  std::string name(audio_media_type(format));
  // Blocks until ffmpeg ends, so this function belongs on the blocking pool.
  auto run = process::run_captured("ffmpeg", args);
  if (!run) return failed(run.error(), media_errors::audio_conversion_failed(name, run.error().message));
  if (!run->exit.success()) {
    // The reason is the exit status, followed by ffmpeg's own error output if there is any, with
    // trailing line ends cut off.
    std::string why = run->exit.status_text();
    if (!run->err.empty()) why += ": " + utf8::lossy(run->err);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return inference_failed("{}", media_errors::audio_conversion_failed(name, why));
  }
  return {};
}

}  // namespace vek::inference
