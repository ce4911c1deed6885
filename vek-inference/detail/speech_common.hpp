// What the speech roads share: the audio formats they can deliver with their media types and
// ElevenLabs output formats, the Qwen3-TTS controls of a request, the ElevenLabs credentials of a
// model, where audio files go, and the conversion of produced WAV audio into another format with
// `ffmpeg`. Every file a request makes without a caller-given path lives in a private folder of
// its own (mode 0700, a name no other request can take), so concurrent requests never see each
// other's audio. Stateless; any thread may call these. The blocking ones say so.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/media.hpp"
#include "records/model.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::inference {

// The formats a synthesis can deliver; a request names one in any ASCII case.
enum class AudioFormat { wav, mp3, pcm, m4a, flac };

// The format a request's text names; any other text, "ogg" say, gives WAV.
AudioFormat audio_format(std::string_view format);
// "audio/wav", "audio/mpeg", "audio/L16", "audio/mp4", "audio/flac".
std::string_view audio_media_type(AudioFormat f);
// What ElevenLabs is asked for: "mp3_44100_128", "pcm_16000", else "wav_44100".
std::string_view elevenlabs_output_format(AudioFormat f);

// The names of the request's Qwen3-TTS controls that are present (an empty text counts), in the
// order "reference_audio_path", "reference_text", "voice_instruction".
std::vector<std::string> qwen3_tts_controls_present(const records::SynthesizeRequest& request);
// ["a", "b"]
std::string list_notation(const std::vector<std::string>& names);

// The endpoint of an ElevenLabs model and its key: the whole value of the variable its
// `api_key_env` authentication names. The key is never logged nor put into a message.
struct ElevenLabsAccess {
  std::string endpoint;
  std::string api_key;
};
InferenceResult<ElevenLabsAccess> elevenlabs_api_key(const records::ModelSchema& schema);
// The endpoint without its trailing slashes, joined with `path` ("/v1/speech-to-text").
std::string elevenlabs_url(std::string_view endpoint, std::string_view path);

// A new private folder "vek-inference-{label}-{random}" under the system temporary folder, kept
// for the caller.
InferenceResult<std::filesystem::path> unique_temp_dir(std::string_view label);
// The caller's path as given, else "speech.{extension}" in a new private folder.
InferenceResult<std::filesystem::path> default_audio_output_path(const std::optional<std::string>& output_path,
                                                                 std::string_view extension);
// Creates the parent folders of `path` (mode 0777 less the umask).
InferenceResult<void> create_parent_folders(const std::filesystem::path& path);
// Writes `bytes` to a caller-given path, replacing a file there, or, when `fresh` (the path lies
// in a private folder of this request), to a new file that must not exist yet and is not a link.
// Blocking.
InferenceResult<void> write_audio_bytes(const std::filesystem::path& path, std::string_view bytes, bool fresh);
// Re-encodes the WAV file `source` as `format` into `destination`, replacing a file there.
// Blocking: runs `ffmpeg` with empty input and waits for it.
InferenceResult<void> convert_wav(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  AudioFormat format);

}  // namespace vek::inference
