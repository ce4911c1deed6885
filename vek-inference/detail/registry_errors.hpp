// Every text the model registry, the local model store and the hub client give, in one place:
// error payloads (the slot of "model download failed: {}" and the like) and the log target.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vek::inference {

inline constexpr std::string_view kRegistryLogTarget = "vek_inference::registry";

namespace registry_errors {

inline std::string parse_models_json(std::string_view reader_message) {
  return fmt::format("parse models.json: {}", reader_message);
}
inline std::string not_local(std::string_view given) { return fmt::format("model {} is not local", given); }
// A schema name that would not stay one folder inside the models directory.
inline std::string bad_folder_name(std::string_view name) {
  return fmt::format("model name {:?} is not a folder name inside the models directory", std::string(name));
}
inline std::string fetch(std::string_view file, std::string_view client_text) {
  return fmt::format("{}: {}", file, client_text);
}
inline std::string copy_to(std::string_view dest, std::string_view io_text) {
  return fmt::format("copy to {}: {}", dest, io_text);
}
inline std::string parse_index(std::string_view reader_message) {
  return fmt::format("parse index: {}", reader_message);
}
inline constexpr std::string_view invalid_tokenizer_path = "invalid tokenizer path";
// A file name (a shard of an index, a schema's weight file) that would leave the model folder.
inline std::string outside_folder(std::string_view file) {
  return fmt::format("{}: file name leaves the model folder", file);
}

}  // namespace registry_errors

// The hub client's own texts (what follows "{file}: " in a failed fetch).
namespace hub_errors {
inline std::string status(std::string_view status_text, std::string_view url) {
  return fmt::format("{} from {}", status_text, url);
}
inline std::string transport(std::string_view url, std::string_view client_text) {
  return fmt::format("request to {} failed: {}", url, client_text);
}
inline constexpr std::string_view too_many_redirects = "too many redirects";
inline std::string bad_redirect(std::string_view location) { return fmt::format("unusable redirect to {:?}", std::string(location)); }
inline std::string missing_header(std::string_view name) { return fmt::format("the hub sent no {} header", name); }
inline std::string bad_header(std::string_view name) { return fmt::format("the hub sent an unusable {} header", name); }
inline std::string bad_repo(std::string_view repo) { return fmt::format("invalid repository id {:?}", std::string(repo)); }
inline std::string bad_file(std::string_view file) { return fmt::format("invalid file name {:?}", std::string(file)); }
inline std::string size_mismatch(uint64_t got, uint64_t expected) {
  return fmt::format("received {} bytes, expected {}", got, expected);
}
inline std::string body_too_long(uint64_t expected) {
  return fmt::format("the hub sent more than the {} bytes expected", expected);
}
inline constexpr std::string_view checksum_mismatch = "the downloaded file does not match its checksum";
inline std::string broken(uint64_t have, uint64_t total, std::string_view why) {
  return fmt::format("transfer broke after {} of {} bytes: {}", have, total, why);
}
inline std::string cache_io(std::string_view path, std::string_view io_text) { return fmt::format("{}: {}", path, io_text); }
}  // namespace hub_errors

}  // namespace vek::inference
