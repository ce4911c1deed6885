// Generation, embedding and classification requests read from a tool call's parameters.
#include "records/generate.hpp"

namespace vek::records {

Result<GenerateRequest> GenerateRequest::from_value(json::Value v) {
  return json::from_value<GenerateRequest>(std::move(v));
}
Result<EmbedRequest> EmbedRequest::from_value(json::Value v) { return json::from_value<EmbedRequest>(std::move(v)); }
Result<ClassifyRequest> ClassifyRequest::from_value(json::Value v) {
  return json::from_value<ClassifyRequest>(std::move(v));
}

json::Value embeddings_to_json_array(const std::vector<std::vector<float>>& vectors) { return json::to_value(vectors); }

}  // namespace vek::records
