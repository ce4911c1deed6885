// Generation, embedding and classification requests read from a tool call's parameters.
#include "records/generate.hpp"

#include "records/model_json.hpp"

namespace vek::records {

// Each from_value moves the parameters into json::from_value, which follows the Record field lists
// and returns the request or an error; all three pass kModelNumbers. Embeddings go the other way,
// from float vectors to one JSON value.
Result<GenerateRequest> GenerateRequest::from_value(json::Value v) {
  return json::from_value<GenerateRequest>(std::move(v), kModelNumbers);
}
Result<EmbedRequest> EmbedRequest::from_value(json::Value v) {
  return json::from_value<EmbedRequest>(std::move(v), kModelNumbers);
}
Result<ClassifyRequest> ClassifyRequest::from_value(json::Value v) {
  return json::from_value<ClassifyRequest>(std::move(v), kModelNumbers);
}

json::Value embeddings_to_json_array(const std::vector<std::vector<float>>& vectors) { return json::to_value(vectors); }

}  // namespace vek::records
