// The display forms of the inference error.
#include "vek-models/common/inference_error.hpp"

namespace vek::inference {

// Builds the display form by setting a prefix chosen from the kind before the payload; to_error
// carries this same text into the system's error value.
std::string InferenceError::text() const {
  switch (kind_) {
    case Kind::model_not_found: return fmt::format("model not found: {}", message_);
    case Kind::download_failed: return fmt::format("model download failed: {}", message_);
    case Kind::inference_failed: return fmt::format("inference failed: {}", message_);
    case Kind::mode_not_implemented:
      return fmt::format("mode {} not implemented on backend {}: {}", mode_, backend_, message_);
    case Kind::tokenization: return fmt::format("tokenization error: {}", message_);
    case Kind::device: return fmt::format("device error: {}", message_);
    case Kind::io: return fmt::format("io error: {}", message_);
  }
  // Each enumerator returns inside the switch, so this is reached only by a kind_ outside them,
  // which shows its bare payload.
  return message_;
}

}  // namespace vek::inference
