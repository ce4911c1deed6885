// The parts of the Qwen3 forward pass (qwen3.cpp), for the backend's own files and tests: the
// model over token ids and the feed-forward block with its expert routing.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vek-models/qwen3/qwen3.hpp"

namespace vek::backend {

// ids int32 [1, n] at `offset` -> hidden states [1, n, hidden] after the final norm; extends
// every layer's cache by n positions.
Array qwen3_model_forward(Qwen3Backend& backend, const Array& ids, uint64_t offset);
// `products`: the layer's resolved products, which a dense block runs; with `prefetch` (a decode
// step) each is followed by the fetch of the next one's weights.
Array qwen3_mlp_block(const Qwen3FeedForward& mlp, const Array& x, const Qwen3LayerProducts* products = nullptr,
                      bool prefetch = false);
// The experts one token goes to and their weights: the `k` most probable (ties to the lower
// index), weights renormalised to sum 1 when their sum is positive.
std::vector<std::pair<int64_t, float>> moe_route(std::span<const float> probs, size_t k);

}  // namespace vek::backend
