// Where a model lives and how it is reached (`ModelSource`), with the request convention of an
// HTTP model API (`ApiProtocol`) and the credentials and request settings of a proprietary
// service (`ProprietaryAuth`, `ProprietaryProtocol`). Plain values: copies are deep and share
// nothing. No secret is ever held here, only the names of the environment variables that hold
// keys and tokens; `extra_headers` is user configuration handed on unchanged and, like the rest
// of a source, is never logged by this code.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/json/json.hpp"

namespace vek::records {

// The base address of an Ollama server on this machine.
inline std::string default_ollama_host() { return "http://localhost:11434"; }
inline std::string default_chat_path() { return "/chat"; }
inline std::string default_content_type() { return "application/json"; }

enum class ApiProtocol { open_ai_compat, open_ai_responses, anthropic, google, azure_open_ai };

// The name shown in messages ("streaming not supported for {} protocol"): "OpenAiCompat", ...
std::string_view display_name(ApiProtocol p);

struct ProprietaryAuth {
  struct OAuth2Pkce {
    std::string authority;  // the authorisation server
    std::string client_id;
    std::vector<std::string> scopes;
    bool operator==(const OAuth2Pkce&) const = default;
  };
  struct ApiKeyEnv {
    std::string env_var;  // names the variable holding the API key
    bool operator==(const ApiKeyEnv&) const = default;
  };
  struct BearerTokenEnv {
    std::string env_var;  // names the variable holding the bearer token
    bool operator==(const BearerTokenEnv&) const = default;
  };
  std::variant<OAuth2Pkce, ApiKeyEnv, BearerTokenEnv> kind;
  bool operator==(const ProprietaryAuth&) const = default;
};

struct ProprietaryProtocol {
  std::string chat_path = default_chat_path();
  std::string content_type = default_content_type();
  bool streaming = false;
  // Written in the map's own order; a sorted map keeps the written file stable.
  std::map<std::string, std::string> extra_headers;
  bool operator==(const ProprietaryProtocol&) const = default;
};

struct ModelSource {
  // GGUF weights: one file in a Hugging Face repository, the tokenizer from a repository of its own.
  struct Local {
    std::string hf_repo;
    std::string hf_filename;
    std::string tokenizer_repo;
    bool operator==(const Local&) const = default;
  };
  // An HTTP model API reached with API keys from environment variables.
  struct RemoteApi {
    std::string endpoint;
    std::string api_key_env;
    std::vector<std::string> api_key_envs;  // tried after `api_key_env`
    std::optional<std::string> api_version;
    ApiProtocol protocol = ApiProtocol::open_ai_compat;
    bool operator==(const RemoteApi&) const = default;
  };
  struct Ollama {
    std::string model_tag;
    std::string host = default_ollama_host();
    bool operator==(const Ollama&) const = default;
  };
  // An MLX checkpoint in a Hugging Face repository, run in process.
  struct Mlx {
    std::string hf_repo;
    std::optional<std::string> hf_weight_file;
    bool operator==(const Mlx&) const = default;
  };
  struct VllmMlx {
    std::string endpoint;
    std::string model_name;  // the name the server knows the model by
    bool operator==(const VllmMlx&) const = default;
  };
  struct Proprietary {
    std::string provider;
    std::string endpoint;
    ProprietaryAuth auth;
    ProprietaryProtocol protocol;
    bool operator==(const Proprietary&) const = default;
  };

  std::variant<Local, RemoteApi, Ollama, Mlx, VllmMlx, Proprietary> kind;
  bool operator==(const ModelSource&) const = default;
};

}  // namespace vek::records

namespace vek::json {

template <>
struct Enum<records::ApiProtocol> {
  static constexpr std::array<std::string_view, 5> names{"open_ai_compat", "open_ai_responses", "anthropic", "google",
                                                         "azure_open_ai"};
};

template <>
struct Record<records::ProprietaryAuth::OAuth2Pkce> {
  using T = records::ProprietaryAuth::OAuth2Pkce;
  static constexpr std::string_view name = "OAuth2Pkce";
  static auto fields() {
    return std::tuple{field("authority", &T::authority), field("client_id", &T::client_id),
                      field("scopes", &T::scopes)};
  }
};
template <>
struct Record<records::ProprietaryAuth::ApiKeyEnv> {
  using T = records::ProprietaryAuth::ApiKeyEnv;
  static constexpr std::string_view name = "ApiKeyEnv";
  static auto fields() { return std::tuple{field("env_var", &T::env_var)}; }
};
template <>
struct Record<records::ProprietaryAuth::BearerTokenEnv> {
  using T = records::ProprietaryAuth::BearerTokenEnv;
  static constexpr std::string_view name = "BearerTokenEnv";
  static auto fields() { return std::tuple{field("env_var", &T::env_var)}; }
};
template <>
struct Tagged<records::ProprietaryAuth> {
  static constexpr std::string_view name = "ProprietaryAuth";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<KindName, 3> kinds{
      {{"o_auth2_pkce", "OAuth2Pkce"}, {"api_key_env", "ApiKeyEnv"}, {"bearer_token_env", "BearerTokenEnv"}}};
  static auto& variant(records::ProprietaryAuth& a) { return a.kind; }
  static const auto& variant(const records::ProprietaryAuth& a) { return a.kind; }
};

template <>
struct Record<records::ProprietaryProtocol> {
  using T = records::ProprietaryProtocol;
  static constexpr std::string_view name = "ProprietaryProtocol";
  static auto fields() {
    return std::tuple{field("chat_path", &T::chat_path).with_default(&records::default_chat_path),
                      field("content_type", &T::content_type).with_default(&records::default_content_type),
                      field("streaming", &T::streaming).defaulted(),
                      field("extra_headers", &T::extra_headers).defaulted()};
  }
};

template <>
struct Record<records::ModelSource::Local> {
  using T = records::ModelSource::Local;
  static constexpr std::string_view name = "Local";
  static auto fields() {
    return std::tuple{field("hf_repo", &T::hf_repo), field("hf_filename", &T::hf_filename),
                      field("tokenizer_repo", &T::tokenizer_repo)};
  }
};
template <>
struct Record<records::ModelSource::RemoteApi> {
  using T = records::ModelSource::RemoteApi;
  static constexpr std::string_view name = "RemoteApi";
  static auto fields() {
    return std::tuple{field("endpoint", &T::endpoint), field("api_key_env", &T::api_key_env),
                      field("api_key_envs", &T::api_key_envs).defaulted(),
                      field("api_version", &T::api_version).defaulted(), field("protocol", &T::protocol)};
  }
};
template <>
struct Record<records::ModelSource::Ollama> {
  using T = records::ModelSource::Ollama;
  static constexpr std::string_view name = "Ollama";
  static auto fields() {
    return std::tuple{field("model_tag", &T::model_tag),
                      field("host", &T::host).with_default(&records::default_ollama_host)};
  }
};
template <>
struct Record<records::ModelSource::Mlx> {
  using T = records::ModelSource::Mlx;
  static constexpr std::string_view name = "Mlx";
  static auto fields() {
    return std::tuple{field("hf_repo", &T::hf_repo), field("hf_weight_file", &T::hf_weight_file).defaulted()};
  }
};
template <>
struct Record<records::ModelSource::VllmMlx> {
  using T = records::ModelSource::VllmMlx;
  static constexpr std::string_view name = "VllmMlx";
  static auto fields() { return std::tuple{field("endpoint", &T::endpoint), field("model_name", &T::model_name)}; }
};
template <>
struct Record<records::ModelSource::Proprietary> {
  using T = records::ModelSource::Proprietary;
  static constexpr std::string_view name = "Proprietary";
  static auto fields() {
    return std::tuple{field("provider", &T::provider), field("endpoint", &T::endpoint), field("auth", &T::auth),
                      field("protocol", &T::protocol)};
  }
};
template <>
struct Tagged<records::ModelSource> {
  static constexpr std::string_view name = "ModelSource";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<KindName, 6> kinds{{{"local", "Local"},
                                                  {"remote_api", "RemoteApi"},
                                                  {"ollama", "Ollama"},
                                                  {"mlx", "Mlx"},
                                                  {"vllm_mlx", "VllmMlx"},
                                                  {"proprietary", "Proprietary"}}};
  static auto& variant(records::ModelSource& s) { return s.kind; }
  static const auto& variant(const records::ModelSource& s) { return s.kind; }
};

}  // namespace vek::json
