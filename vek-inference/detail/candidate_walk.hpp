// The candidate walk of the capability requests (speech, image, video): each candidate model is
// tried in order; the first success answers, otherwise the last candidate's error, or `none` for
// an empty list.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/model.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::inference {

// `attempt(schema)` gives an awaitable of `InferenceResult<T>`.
template <class T, class Attempt>
boost::asio::awaitable<InferenceResult<T>> first_success(const std::vector<records::ModelSchema>& candidates,
                                                         Attempt attempt, std::string_view none) {
  std::optional<InferenceError> last;
  for (const records::ModelSchema& s : candidates) {
    InferenceResult<T> outcome = co_await attempt(s);
    if (outcome) co_return outcome;
    last = std::move(outcome.error());
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return inference_failed("{}", none);
}

// The speech roads by source: `mlx` in process, ElevenLabs by its provider name, else refused.
template <class T, class Native, class ElevenLabs, class Refusal>
boost::asio::awaitable<InferenceResult<T>> walk_speech_candidates(const std::vector<records::ModelSchema>& candidates,
                                                                  Native native, ElevenLabs elevenlabs,
                                                                  Refusal not_implemented, std::string_view none) {
  auto attempt = [&](const records::ModelSchema& s) -> boost::asio::awaitable<InferenceResult<T>> {
    const auto* p = std::get_if<records::ModelSource::Proprietary>(&s.source.kind);
    if (std::holds_alternative<records::ModelSource::Mlx>(s.source.kind)) co_return co_await native(s);
    if (p != nullptr && p->provider == "elevenlabs") co_return co_await elevenlabs(s);
    co_return inference_failed("{}", not_implemented(s.id));
  };
  co_return co_await first_success<T>(candidates, attempt, none);
}

}  // namespace vek::inference
