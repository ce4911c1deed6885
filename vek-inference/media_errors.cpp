// Status texts of the speech services' refusals.
#include "vek-inference/detail/media_errors.hpp"

#include "vek-base/http/http_client.hpp"

namespace vek::inference::media_errors {

std::string status_with_reason(int status) {
  std::string_view phrase = http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

}  // namespace vek::inference::media_errors
