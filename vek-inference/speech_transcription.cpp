// Speech transcription: the candidate walk, the in-process Parakeet road and the ElevenLabs road.
#include <filesystem>

#include "vek-base/async/runtime.hpp"
#include "vek-base/file.hpp"
#include "vek-base/utf8.hpp"
#include "vek-models/parakeet/parakeet.hpp"
#include "vek-inference/detail/elevenlabs_http.hpp"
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
using records::TranscribeRequest;
using records::TranscribeResult;

namespace {

using Outcome = InferenceResult<TranscribeResult>;

// Loads the recogniser (it belongs to this call alone and goes with it) and hears the file.
Outcome hear_natively(const fs::path& folder, const TranscribeRequest& r, const std::string& model_name) {
  auto model = backend::load_parakeet_model(folder);
  if (!model) return std::unexpected(std::move(model.error()));
  TranscribeResult result;
  // Only the timed call yields words, so without timestamps `result.words` stays empty and the
  // text is the whole answer.
  if (r.timestamps) {
    auto heard = backend::transcribe_parakeet(*model, r.audio_path);
    if (!heard) return inference_failed("{}", media_errors::native_stt(heard.error().text()));
    result.text = std::move(heard->text);
    for (auto& w : heard->words) result.words.push_back({w.start, w.end, std::move(w.text)});
  } else {
    auto heard = backend::transcribe_parakeet_text(*model, r.audio_path);
    if (!heard) return inference_failed("{}", media_errors::native_stt(heard.error().text()));
    result.text = std::move(*heard);
  }
  result.model_used = model_name;
  // The language is the one the caller asked for, passed back as it came; nothing heard in the
  // audio changes it.
  result.language = r.language;
  return result;
}

// The references must outlive the awaited work; `transcribe` sees to that by awaiting the walk
// with the request and the candidates in its own frame. The pool job gets its own folder, request
// and name, so it holds no reference into this frame.
awaitable<Outcome> native_road(const InferenceEngine& engine, const TranscribeRequest& r, const ModelSchema& s) {
  auto folder = co_await ensure_local(engine.registry(), s.id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // Loading and hearing take as long as the weights and the audio do: on the pool, so a caller
  // that stops waiting stops them between their steps.
  co_return co_await async::spawn_blocking(
      [folder = std::move(*folder), r, name = s.name] { return hear_natively(folder, r, name); });
}

// The name the file is uploaded under: its last component, when there is a plain UTF-8 one.
std::string upload_name(const std::string& audio_path) {
  // "/rec/call.mp3" gives "call.mp3", while "/rec/" has an empty last component and is sent as
  // "audio.wav".
  std::string name = fs::path(audio_path).filename().string();
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) return "audio.wav";
  return name;
}

// The key is looked up before the file is read, so a call without one costs neither a read nor a
// request.
awaitable<Outcome> elevenlabs_road(const InferenceEngine& engine, const TranscribeRequest& r, const ModelSchema& s) {
  auto access = elevenlabs_api_key(s);
  if (!access) co_return std::unexpected(std::move(access.error()));
  // The whole recording is held in memory, up to `kReadLimit`; the blocking read runs on the pool
  // to keep the async thread free.
  auto audio = co_await async::spawn_blocking(
      [path = r.audio_path] { return file::read_regular(path, file::kReadLimit); });
  if (!audio) co_return std::unexpected(InferenceError::io(audio.error().code()));

  http::Request request;
  request.method = "POST";
  request.url = elevenlabs_url(access->endpoint, "/v1/speech-to-text");
  request.headers = {{"xi-api-key", access->api_key}};
  auto part = [](std::string name, std::string data, std::string filename = {}) {
    http::FormPart p;
    p.name = std::move(name);
    p.data = std::move(data);
    p.filename = std::move(filename);
    return p;
  };
  request.form.push_back(part("model_id", s.name));
  // The bytes are moved into the form, so `audio` must not be read after this line.
  request.form.push_back(part("file", std::move(*audio), upload_name(r.audio_path)));
  if (r.language) request.form.push_back(part("language_code", *r.language));
  // A failed send or body read is reported first, because without a full answer the status and the
  // body mean nothing.
  auto answer = co_await elevenlabs_exchange(engine.remote().http_client(), std::move(request));
  if (answer.failure == ElevenLabsAnswer::Failure::send)
    co_return failed(answer.error.to_error(), media_errors::stt_request_failed(answer.error.message));
  if (answer.failure == ElevenLabsAnswer::Failure::read_body)
    co_return failed(answer.error.to_error(), media_errors::stt_read_body(answer.error.message));
  // Decoded ahead of the status check because the error for a refused request quotes this text
  // too.
  std::string text = http::decode_text(answer.body, answer.content_type);
  if (answer.status < 200 || answer.status > 299)
    co_return inference_failed("{}", media_errors::stt_returned(answer.status, text));
  auto doc = json::parse(text);
  if (!doc) co_return failed(doc.error(), media_errors::stt_parse(doc.error().message));
  // A document that is not an object is treated like an object without "text", so both end in the
  // same error.
  const json::Value* said = doc->is_object() ? doc->find("text") : nullptr;
  if (said == nullptr || !said->is_string()) co_return inference_failed("{}", media_errors::stt_missing_text);
  TranscribeResult result;
  result.text = said->as_string();
  result.model_used = s.name;
  // `said` was found, so `doc` is an object here. The language comes from the answer alone: when
  // it names none, the requested one is not filled in.
  if (const json::Value* lang = doc->find("language_code"); lang != nullptr && lang->is_string())
    result.language = lang->as_string();
  co_return result;
}

}  // namespace

// `request` is taken by value so that it lives in this coroutine's frame; both lambdas refer to
// it, and awaiting the walk here keeps it alive until the last candidate is done.
awaitable<InferenceResult<TranscribeResult>> transcribe(const InferenceEngine& engine, TranscribeRequest request) {
  auto candidates = models_for_capability(engine.registry(), records::ModelCapability::speech_to_text, request.model);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));
  co_return co_await walk_speech_candidates<TranscribeResult>(
      *candidates, [&](const ModelSchema& s) { return native_road(engine, request, s); },
      [&](const ModelSchema& s) { return elevenlabs_road(engine, request, s); },
      &media_errors::stt_not_implemented, media_errors::no_stt_models);
}

}  // namespace vek::inference
