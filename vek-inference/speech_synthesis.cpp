// Speech synthesis: the candidate walk, the ElevenLabs road and the in-process Kokoro road.
#include <algorithm>
#include <filesystem>

#include <boost/system/system_error.hpp>

#include "records/model_json.hpp"
#include "vek-base/ascii.hpp"
#include "vek-base/async/runtime.hpp"
#include "vek-base/log.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/detail/elevenlabs_http.hpp"
#include "vek-inference/detail/log_targets.hpp"
#include "vek-inference/detail/media_backends.hpp"
#include "vek-inference/detail/media_errors.hpp"
#include "vek-inference/detail/model_store.hpp"
#include "vek-inference/detail/router.hpp"
#include "vek-inference/service.hpp"
#include "vek-inference/speech.hpp"
#include "vek-inference/detail/candidate_walk.hpp"
#include "vek-inference/detail/speech_common.hpp"

namespace vek::inference {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using records::ModelSchema;
using records::ModelSource;
using records::SynthesizeRequest;
using records::SynthesizeResult;

namespace {

// Used when the request names no voice; it becomes part of the request path and is reported as the
// voice used.
constexpr std::string_view kElevenLabsVoice = "JBFqnCBsd6RMkjVDRZzb";
// Used when the request names no voice; unlike the ElevenLabs default it is not reported in the
// result.
constexpr std::string_view kKokoroVoice = "af_heart";

using Outcome = InferenceResult<SynthesizeResult>;

// Chooses only the wording of the refusal or warning in check_controls.
enum class ControlsRoad { elevenlabs, native_other, native_qwen3 };

// Looks at the repository name in any letter case, not at the model's id or name, so a repository
// "x/Qwen3-TTS-y" matches. A source other than mlx never does.
bool is_qwen3_tts(const ModelSchema& s) {
  const auto* m = std::get_if<ModelSource::Mlx>(&s.source.kind);
  if (m == nullptr) return false;
  return ascii::lower(m->hf_repo).find("qwen3-tts") != std::string::npos;
}

// The controls check at the start of both roads: a refusal when strict, else a warning.
InferenceResult<void> check_controls(const SynthesizeRequest& r, const ModelSchema& s, ControlsRoad road) {
  // With no control present the request passes silently, strict or not.
  auto present = qwen3_tts_controls_present(r);
  if (present.empty()) return {};
  std::string fields = list_notation(present);
  if (r.strict_capabilities) {
    // Each road returns its own refusal here, so the warning below is reached by lenient requests
    // only.
    switch (road) {
      case ControlsRoad::elevenlabs: return inference_failed("{}", media_errors::elevenlabs_controls_strict(fields));
      case ControlsRoad::native_other:
        return inference_failed("{}", media_errors::other_model_controls_strict(s.name, fields));
      case ControlsRoad::native_qwen3: return inference_failed("{}", media_errors::qwen3_native_controls_strict(fields));
    }
  }
  std::string_view warning = road == ControlsRoad::elevenlabs     ? media_errors::elevenlabs_controls_ignored
                             : road == ControlsRoad::native_other ? media_errors::other_model_controls_ignored
                                                                  : media_errors::qwen3_native_controls_ignored;
  // Logs the names of the ignored fields, not their contents.
  log::write(log::Level::warn, kServiceLog, {{"model", s.name}, {"fields", fields}}, "{}", warning);
  return {};
}

// Runs blocking file work on the pool. `fn` owns what it uses: a cancelled caller stops waiting
// while the job runs on.
template <class F>
awaitable<InferenceResult<void>> on_pool(F fn) {
  co_return co_await async::spawn_blocking(std::move(fn));
}

// Puts WAV audio at `wav` into `destination` as `format`, then drops the private work folder.
awaitable<InferenceResult<void>> deliver_converted(fs::path wav, fs::path work_dir, fs::path destination,
                                                   AudioFormat format) {
  // Captures by copy, because the job may still be running after this coroutine's frame is gone.
  co_return co_await on_pool([=]() -> InferenceResult<void> {
    // The parent folder has to exist before ffmpeg opens the destination.
    auto done = create_parent_folders(destination);
    if (done) done = convert_wav(wav, destination, format);
    std::error_code ec;
    // Runs after success and failure alike. Its error is dropped so that a failed cleanup does not
    // replace the result of the conversion.
    fs::remove_all(work_dir, ec);
    return done;
  });
}

// Checks the controls and the key before anything is sent, and creates output folders only after a
// good answer, so a refused request leaves none behind. The reference parameters must stay alive
// until the coroutine ends; synthesize keeps them in its own frame while it awaits the walk.
awaitable<Outcome> elevenlabs_road(const InferenceEngine& engine, const SynthesizeRequest& r, const ModelSchema& s,
                                   AudioFormat format) {
  if (auto ok = check_controls(r, s, ControlsRoad::elevenlabs); !ok) co_return std::unexpected(std::move(ok.error()));
  auto access = elevenlabs_api_key(s);
  if (!access) co_return std::unexpected(std::move(access.error()));
  std::string voice = r.voice.value_or(std::string(kElevenLabsVoice));
  std::string url = elevenlabs_url(access->endpoint, fmt::format("/v1/text-to-speech/{}?output_format={}", voice,
                                                                  elevenlabs_output_format(format)));
  json::Value body = json::Value::object({{"model_id", s.name}, {"text", r.text}});
  // Depends on presence alone: an empty language is still sent, as an empty language_code.
  if (r.language) body["language_code"] = *r.language;
  auto request = http::Request::post_json(
      std::move(url), json::to_text(body, records::kModelNumbers),
      {{"xi-api-key", access->api_key}, {"Content-Type", "application/json"}});
  auto answer = co_await elevenlabs_exchange(engine.remote().http_client(), std::move(request));
  // A failed send and a failed read of the body get separate texts; only after both checks are the
  // status and body looked at.
  if (answer.failure == ElevenLabsAnswer::Failure::send)
    co_return failed(answer.error.to_error(), media_errors::tts_request_failed(answer.error.message));
  if (answer.failure == ElevenLabsAnswer::Failure::read_body)
    co_return failed(answer.error.to_error(), media_errors::tts_read_body(answer.error.message));
  // Anything outside 200 to 299 fails this candidate, with the body quoted in the error, and the
  // walk moves on to the next one.
  if (answer.status < 200 || answer.status > 299)
    co_return inference_failed("{}", media_errors::tts_returned(answer.status, utf8::lossy(answer.body)));

  // Passes the format as the request spells it, so "MP3" yields "speech.MP3".
  auto destination = default_audio_output_path(r.output_path, r.format);
  if (!destination) co_return std::unexpected(std::move(destination.error()));
  // A file in a folder just made must not exist yet, whereas a path given by the caller may be
  // overwritten.
  const bool fresh = !r.output_path;
  // ElevenLabs sends WAV for the formats it cannot encode; those are converted here.
  if (elevenlabs_output_format(format) == "wav_44100" && format != AudioFormat::wav) {
    // Only m4a and flac come here; mp3 and pcm arrive already encoded and wav needs no change. The
    // intermediate file gets its own folder so that it never appears beside the output.
    auto work = unique_temp_dir("audio-work");
    if (!work) co_return std::unexpected(std::move(work.error()));
    fs::path wav = *work / "elevenlabs.wav";
    // The job takes the body by move, but a copy of the path, which the conversion below still
    // needs.
    auto written = co_await on_pool([wav, body = std::move(answer.body)] { return write_audio_bytes(wav, body, true); });
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto done = co_await deliver_converted(wav, *work, *destination, format);
    if (!done) co_return std::unexpected(std::move(done.error()));
  } else {
    // Creates the parent folders first, so an explicit path may name folders that do not exist. If
    // that fails, its error is returned and nothing is written.
    auto written = co_await on_pool([path = *destination, body = std::move(answer.body), fresh] {
      auto made = create_parent_folders(path);
      return made ? write_audio_bytes(path, body, fresh) : made;
    });
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return SynthesizeResult{destination->string(), std::string(audio_media_type(format)), s.name, voice};
}

// Makes the model folder and the backend ready before it creates any output folder, so a failure
// in either leaves nothing to clean up.
awaitable<Outcome> native_road(const InferenceEngine& engine, const SynthesizeRequest& r, const ModelSchema& s,
                               AudioFormat format) {
  auto ok = check_controls(r, s, is_qwen3_tts(s) ? ControlsRoad::native_qwen3 : ControlsRoad::native_other);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  auto folder = co_await ensure_local(engine.registry(), s.id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto backend = kokoro_backend(engine, s.id, safetensors_size_bytes(*folder), *folder);
  if (!backend) co_return std::unexpected(std::move(backend.error()));

  // WAV requests are written where they end up; others go through a private work folder and
  // are converted.
  const bool convert = format != AudioFormat::wav;
  fs::path work_dir;
  // An empty placeholder; both branches below replace it before it is read.
  InferenceResult<fs::path> destination = fs::path();
  fs::path target;
  if (convert) {
    auto work = unique_temp_dir("audio-work");
    if (!work) co_return std::unexpected(std::move(work.error()));
    work_dir = *work;
    target = work_dir / "output.wav";
    destination = default_audio_output_path(r.output_path, r.format);
  } else {
    destination = default_audio_output_path(r.output_path, r.format);
    // Only a good result may be dereferenced; an error is returned by the shared check below.
    if (destination) target = *destination;
  }
  if (!destination) co_return std::unexpected(std::move(destination.error()));

  std::string voice = r.voice.value_or(std::string(kKokoroVoice));
  // The request's own folders go with it when it fails or is cancelled (the synthesiser then
  // stops before it writes); a caller-given path is left as the synthesiser left it.
  auto drop_own_folders = [&] {
    std::error_code ec;
    // work_dir is empty for WAV requests, which use no work folder.
    if (!work_dir.empty()) fs::remove_all(work_dir, ec);
    // The parent may be removed only because default_audio_output_path made it for this request.
    // For a path given by the caller the same call would delete the caller's folder.
    if (!r.output_path) fs::remove_all(destination->parent_path(), ec);
  };
  InferenceResult<std::string> spoken;
  try {
    // The job holds its own copies of the inputs, since it can outlive this frame after a
    // cancellation.
    spoken = co_await async::spawn_blocking(
        [b = *backend, text = r.text, voice, out = target.string()] { return kokoro_synthesize_blocking(b, text, voice, out); });
  } catch (const boost::system::system_error&) {
    // This handler has to stand before the general one: system_error derives from std::exception,
    // so in the other order a cancellation would become an ordinary failure and the walk would try
    // the next candidate.
    drop_own_folders();
    throw;  // cancelled: the whole request ends here
  } catch (const std::exception& e) {
    // Any other exception becomes this candidate's error, and the walk goes on.
    spoken = inference_failed("{}", media_errors::kokoro_task_join(e.what()));
  }
  if (!spoken) {
    // The next candidate makes folders of its own, so those of this attempt have to go now.
    drop_own_folders();
    co_return std::unexpected(std::move(spoken.error()));
  }
  if (convert) {
    // Also removes work_dir, whether or not the conversion succeeds.
    auto done = co_await deliver_converted(target, work_dir, *destination, format);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  // Reports the voice of the request, so the field stays empty when the default voice spoke.
  co_return SynthesizeResult{destination->string(), std::string(audio_media_type(format)), s.name, r.voice};
}

}  // namespace

// Takes the request by value so that it lives in this frame; both roads refer to it and to format
// until the walk ends.
awaitable<InferenceResult<SynthesizeResult>> synthesize(const InferenceEngine& engine, SynthesizeRequest request) {
  const AudioFormat format = audio_format(request.format);
  // A selection error, such as an unknown model, is returned here before any candidate is tried.
  auto candidates = models_for_capability(engine.registry(), records::ModelCapability::text_to_speech, request.model);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  co_return co_await walk_speech_candidates<SynthesizeResult>(
      *candidates, [&](const ModelSchema& s) { return native_road(engine, request, s, format); },
      [&](const ModelSchema& s) { return elevenlabs_road(engine, request, s, format); },
      &media_errors::tts_not_implemented, media_errors::no_tts_models);
}

}  // namespace vek::inference
