// The candidate walk of the speech operations: each candidate goes to the road of its source
// (`mlx` in process, ElevenLabs by its provider name) or is refused; the first success answers,
// otherwise the last candidate's error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/model.hpp"
#include "vek-inference/inference_error.hpp"

namespace vek::inference {

// `native(schema)` and `elevenlabs(schema)` give awaitables of `InferenceResult<T>`;
// `not_implemented(id)` the refusal text of another source; `none` the text for an empty list.
template <class T, class Native, class ElevenLabs, class Refusal>
boost::asio::awaitable<InferenceResult<T>> walk_speech_candidates(const std::vector<records::ModelSchema>& candidates,
                                                                  Native native, ElevenLabs elevenlabs,
                                                                  Refusal not_implemented, std::string_view none) {
  std::optional<InferenceError> last;
  for (const records::ModelSchema& s : candidates) {
    InferenceResult<T> outcome;
    const auto* p = std::get_if<records::ModelSource::Proprietary>(&s.source.kind);
    if (std::holds_alternative<records::ModelSource::Mlx>(s.source.kind)) {
      outcome = co_await native(s);
    } else if (p != nullptr && p->provider == "elevenlabs") {
      outcome = co_await elevenlabs(s);
    } else {
      outcome = inference_failed("{}", not_implemented(s.id));
    }
    if (outcome) co_return outcome;
    last = std::move(outcome.error());
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return inference_failed("{}", none);
}

}  // namespace vek::inference
