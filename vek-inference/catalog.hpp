// The built-in model catalog: the fixed list of schemas every model registry starts from, and the
// addresses its hosted and local-server entries carry. The builder reads no environment, file or
// setting and keeps no state; it may run on any thread.
#pragma once

#include <string_view>
#include <vector>

#include "records/model.hpp"

namespace vek::inference {

// Addresses shared by every catalog entry of one kind.
namespace catalog_addresses {
inline constexpr std::string_view anthropic_messages = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view openai = "https://api.openai.com";
inline constexpr std::string_view google = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view elevenlabs = "https://api.elevenlabs.io";
inline constexpr std::string_view vllm_mlx = "http://127.0.0.1:8000";
// The 4-bit MLX conversion of LTX-2.3; the part before the slash is the entry's provider.
inline constexpr std::string_view ltx_repo = "mlx-community/ltx-2.3-mlx-q4";
}  // namespace catalog_addresses

inline constexpr size_t kBuiltinCatalogSize = 39;

// A fresh list of the 39 built-in schemas in their fixed order, every availability flag false.
std::vector<records::ModelSchema> build_builtin_catalog();

}  // namespace vek::inference
