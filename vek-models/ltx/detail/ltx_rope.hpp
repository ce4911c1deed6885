// The rotary tables of one LTX generation: where every video token sits in time (seconds) and
// space (pixels) and every audio token in time, mapped to [-1, 1] per axis and turned into
// (cos, sin) pairs for the transformer's attentions. Built once per video; nothing is kept.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vek-models/ltx/detail/ltx_layers.hpp"
#include "vek-models/common/inference_error.hpp"

namespace vek::backend {

// Each array float32 [1, heads, L, head width / 2], L the tokens of the stream rotated.
struct LtxRopeTables {
  std::optional<LtxRopePair> video;        // (time, row, column), video heads × video head width
  std::optional<LtxRopePair> audio;        // audio time, audio heads × audio head width
  // The cross-modal attentions run with the audio geometry (32 × 64 in the checkpoint).
  std::optional<LtxRopePair> video_cross;  // video time
  std::optional<LtxRopePair> audio_cross;  // audio time
};

// Tables of a t × h × w latent video grid and `audio_frames` audio latent frames at `fps`;
// the audio pairs are absent when there is no audio frame.
inference::InferenceResult<LtxRopeTables> build_ltx_rope_tables(int64_t t, int64_t h, int64_t w, int64_t audio_frames,
                                                                uint64_t video_heads, uint64_t video_head_dim,
                                                                uint64_t audio_heads, uint64_t audio_head_dim,
                                                                float fps);

// One pair from fractional positions: one float list of length L per axis and one maximum per
// axis; the frequencies are the outer index, the axes the inner one, and the first
// half − axes·F angles of every token stay 0.
LtxRopePair ltx_rope_table(const std::vector<std::vector<float>>& positions, uint64_t heads, uint64_t head_width,
                           const std::vector<float>& maxima);

// The time in seconds of every video latent frame and of every audio latent frame.
std::vector<float> ltx_video_frame_times(int64_t frames, float fps);
std::vector<float> ltx_audio_frame_times(int64_t frames);

}  // namespace vek::backend
