// The speech methods of VekRuntime: synthesis into an audio file and transcription of one, each
// answering with the result's JSON text.
#include "records/media.hpp"
#include "vek-inference/service.hpp"
#include "vek-inference/speech.hpp"
#include "vek-python/bridge.hpp"
#include "vek-python/entry.hpp"
#include "vek-python/runtime_members.hpp"

namespace vek::py {

namespace {

// Reads an optional text argument into `field`; false with the argument error set.
bool read_opt(PyObject* o, const char* name, std::optional<std::string>& field) {
  auto v = to_opt_str(o, name);
  // Two layers of optional: an empty outer one is a failed conversion with its exception already
  // set, while an empty inner one means the argument was absent or None and is stored as an empty
  // field.
  if (!v) return false;
  field = std::move(*v);
  return true;
}

}  // namespace

// Arguments are converted in signature order and the first bad one ends the call with its own
// exception, so nothing has been started or built by then.
VEK_ENTRY(synthesize) {
  records::SynthesizeRequest request;
  auto text = to_str(args[0], "text");
  if (!text) return nullptr;
  request.text = std::move(*text);
  if (!read_opt(args[1], "model", request.model) || !read_opt(args[2], "voice", request.voice) ||
      !read_opt(args[3], "language", request.language))
    return nullptr;
  auto speed = to_opt_f32(args[4], "speed");
  if (!speed) return nullptr;
  request.speed = *speed;
  std::optional<std::string> format;
  if (!read_opt(args[5], "output_path", request.output_path) || !read_opt(args[6], "format", format) ||
      !read_opt(args[7], "reference_audio_path", request.reference_audio_path) ||
      !read_opt(args[8], "reference_text", request.reference_text) ||
      !read_opt(args[9], "voice_instruction", request.voice_instruction))
    return nullptr;
  // The request always carries a format: with None or no argument the inner optional is empty and
  // the default fills it in. The other optional fields stay empty.
  request.format = format.value_or(records::default_speech_format());
  // Fetched after every argument is accepted, so a refused call never builds the engine, and
  // before the wait, since building it needs the interpreter lock. The local shared pointer keeps
  // the engine alive while the coroutine uses it by reference.
  auto engine = inference_engine(members_of(self));
  auto result = wait_interruptible(inference::synthesize(*engine, std::move(request)));
  // Every reported failure becomes RuntimeError here, whatever its kind; raise() would choose the
  // class by kind.
  if (!result) return raise_runtime(result.error().text());
  return from_str(result->serialize());
}

VEK_ENTRY(transcribe) {
  records::TranscribeRequest request;
  auto path = to_str(args[0], "audio_path");
  if (!path) return nullptr;
  request.audio_path = std::move(*path);
  if (!read_opt(args[1], "model", request.model) || !read_opt(args[2], "language", request.language) ||
      !read_opt(args[3], "prompt", request.prompt))
    return nullptr;
  auto timestamps = to_opt_bool(args[4], "timestamps");
  if (!timestamps) return nullptr;
  // None or no argument counts as false, so the request holds a plain yes or no.
  request.timestamps = timestamps->value_or(false);
  auto engine = inference_engine(members_of(self));
  auto result = wait_interruptible(inference::transcribe(*engine, std::move(request)));
  if (!result) return raise_runtime(result.error().text());
  return from_str(result->serialize());
}

}  // namespace vek::py
