// Routing, classification, outcome, key usage and token usage records: their writers and the
// outcome profile reader.
#include "records/routing.hpp"

#include "records/model_json.hpp"

namespace vek::records {

// Turns routing, outcome and usage records into JSON through the field tables in the header, as
// compact text, as a value, or into a writer the caller has already opened. Profiles are also read
// back, singly or as a list.
std::string RoutingDecision::serialize() const { return to_model_text(*this); }

std::string ClassifyResult::serialize() const { return to_model_text(*this); }
json::Value ClassifyResult::to_value() const { return json::to_value(*this); }

// Keeps the order of the results; an empty vector gives an empty array.
json::Value classifications_to_json_array(const std::vector<ClassifyResult>& results) {
  json::Array out;
  out.reserve(results.size());
  for (const auto& r : results) out.push_back(r.to_value());
  return json::Value(std::move(out));
}

void TaskStats::serialize(json::Writer& w) const { json::write(w, *this); }

std::string ModelProfile::serialize() const { return to_model_text(*this); }
void ModelProfile::serialize(json::Writer& w) const { json::write(w, *this); }

Result<ModelProfile> ModelProfile::deserialize(std::string_view text) {
  return json::from_text<ModelProfile>(text, kModelNumbers);
}
Result<std::vector<ModelProfile>> ModelProfile::deserialize_list(std::string_view text) {
  return json::from_text<std::vector<ModelProfile>>(text, kModelNumbers);
}

std::string serialize_profiles_pretty(const std::vector<ModelProfile>& profiles) { return to_model_pretty(profiles); }

// The field table leaves out in_flight, so that count does not reach the writer.
void KeyUsageStats::serialize(json::Writer& w) const { json::write(w, *this); }

// Building a value sorts the members, so completion_tokens precedes prompt_tokens here.
json::Value InferenceUsage::serialize() const { return json::to_value(*this); }

}  // namespace vek::records
