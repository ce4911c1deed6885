// A stored browser session (cookies, extra headers, local storage) as kept in the secret store,
// and the cookie record it shares with the `set_cookies` browse operation. Read only: the system
// never composes a stored session. Plain values; any thread may read them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/json.hpp"
#include "vek-base/error.hpp"

namespace vek::records {

struct CookieParam {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;
};

struct SessionBundle {
  std::vector<CookieParam> cookies;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::map<std::string, std::string>> local_storage;  // origin -> key -> value

  // Reads the stored text; the error carries the read error's text with its position.
  static Result<SessionBundle> from_json(std::string_view text);
};

}  // namespace vek::records

namespace vek::json {

template <>
struct Record<records::CookieParam> {
  using T = records::CookieParam;
  static constexpr std::string_view name = "CookieParam";
  static auto fields() {
    return std::tuple{field("name", &T::name),
                      field("value", &T::value),
                      field("domain", &T::domain),
                      field("path", &T::path).with_default([] { return std::string("/"); }),
                      field("secure", &T::secure).defaulted(),
                      field("http_only", &T::http_only).defaulted(),
                      field("same_site", &T::same_site).defaulted()};
  }
};

template <>
struct Record<records::SessionBundle> {
  using T = records::SessionBundle;
  static constexpr std::string_view name = "SessionBundle";
  static auto fields() {
    return std::tuple{field("cookies", &T::cookies).defaulted(), field("headers", &T::headers).defaulted(),
                      field("local_storage", &T::local_storage).defaulted()};
  }
};

}  // namespace vek::json
