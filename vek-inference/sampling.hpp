// Choosing the next token of an in-process generation from the last position's logits, and the
// positions one generation may use: the prompt's kept tail and the room left for the answer
// within the model's context size. Pure apart from the per-thread random source; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "records/generate.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::inference {

// A token id: greedy (the last of equal largest logits) at a temperature of at most 0,
// otherwise drawn from the softmax at that temperature, cut to the top-p nucleus when `top_p`
// is below 1. Reads only `temperature` and `top_p`. "empty logits" for an empty list.
InferenceResult<uint32_t> sample_token(std::span<const float> logits, const records::GenerateParams& params);

// The same with the draw's 32-bit random value given, so a draw can be repeated. A token whose
// probability is 0 (outside the nucleus, or underflowed) is never drawn.
InferenceResult<uint32_t> sample_token_with(std::span<const float> logits, double temperature, double top_p,
                                            uint32_t random_bits);

namespace detail {
// The e^x of the softmax, for x <= 0 (NaN stays NaN): within a few ulp of std::exp, 0 below the
// smallest normal float. Here so tests can recompute the sampler's probabilities exactly.
float softmax_exp(float x);
}  // namespace detail

// The tail of the prompt that is fed: at most context − min(context / 4, max_tokens) tokens,
// the start (system turn first) dropped.
std::span<const uint32_t> prompt_window(std::span<const uint32_t> prompt, uint64_t context_length,
                                        uint64_t max_tokens);

// Whether the `generated`-th answer token (counted from 1) may be fed back to the model after
// `kept` prompt tokens: its position must lie inside the model's context size, so decoding
// never runs past the positions the model has.
inline bool position_fits(uint64_t kept, uint64_t generated, uint64_t context_length) {
  return kept + generated <= context_length;
}

}  // namespace vek::inference
