// Model schema and source: display names, the two accessors, reading and writing.
#include "records/model.hpp"

#include <algorithm>

#include "records/model_json.hpp"

namespace vek::records {

// Turns model enums into display text, answers two questions about a schema, and passes its JSON
// work to the shared layer. Both display_name overloads index a fixed table with the enum's
// numeric value and no range check, so each table must follow its enum's order and the argument
// must be a declared enumerator. Reading goes through the field tables in records/model.hpp with
// kModelNumbers as the number style, while serialize uses whatever style the caller's writer was
// built with.
std::string_view display_name(ApiProtocol p) {
  static constexpr std::array<std::string_view, 5> names{"OpenAiCompat", "OpenAiResponses", "Anthropic", "Google",
                                                         "AzureOpenAi"};
  return names[static_cast<size_t>(p)];
}

// For example tool_use has value 7 and picks "ToolUse"; an enumerator inserted in the middle needs
// its name at the same position here.
std::string_view display_name(ModelCapability c) {
  static constexpr std::array<std::string_view, 17> names{"Generate",
                                                          "Embed",
                                                          "Rerank",
                                                          "Classify",
                                                          "Code",
                                                          "Reasoning",
                                                          "Summarize",
                                                          "ToolUse",
                                                          "MultiToolCall",
                                                          "Vision",
                                                          "VideoUnderstanding",
                                                          "AudioUnderstanding",
                                                          "Grounding",
                                                          "SpeechToText",
                                                          "TextToSpeech",
                                                          "ImageGeneration",
                                                          "VideoGeneration"};
  return names[static_cast<size_t>(c)];
}

// A linear scan, so repeated entries do no harm and an empty list gives false.
bool ModelSchema::has_capability(ModelCapability c) const {
  return std::find(capabilities.begin(), capabilities.end(), c) != capabilities.end();
}

std::vector<std::string> ModelSchema::api_key_env_vars() const {
  if (const auto* remote = std::get_if<ModelSource::RemoteApi>(&source.kind)) {
    std::vector<std::string> out;
    out.reserve(1 + remote->api_key_envs.size());
    // The primary variable goes first because callers try the names in order; blanks and repeats
    // in the list are kept.
    out.push_back(remote->api_key_env);
    out.insert(out.end(), remote->api_key_envs.begin(), remote->api_key_envs.end());
    return out;
  }
  if (const auto* prop = std::get_if<ModelSource::Proprietary>(&source.kind)) {
    if (const auto* key = std::get_if<ProprietaryAuth::ApiKeyEnv>(&prop->auth.kind)) return {key->env_var};
    if (const auto* bearer = std::get_if<ProprietaryAuth::BearerTokenEnv>(&prop->auth.kind)) return {bearer->env_var};
  }
  // Reached by the other source kinds and by proprietary sources with OAuth2 sign-in, which name
  // no key variable.
  return {};
}

Result<ModelSchema> ModelSchema::deserialize(std::string_view text) {
  return json::from_text<ModelSchema>(text, kModelNumbers);
}

Result<std::vector<ModelSchema>> ModelSchema::deserialize_list(std::string_view text) {
  return json::from_text<std::vector<ModelSchema>>(text, kModelNumbers);
}

void ModelSchema::serialize(json::Writer& w) const { json::write(w, *this); }

}  // namespace vek::records
