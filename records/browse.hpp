// A browse script: the operations `browser_run` carries out in order, and the stored session to
// load before them. Read only; what the operations do, and the meaning of their free texts
// (conditions, key names, element ids), is the browser automation's. Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/json/json.hpp"
#include "records/session.hpp"
#include "vek-base/error.hpp"

namespace vek::records {

// Where a stored session lies in the secret store.
struct SessionRef {
  std::optional<std::string> service;  // none: the store's default service "vek-runtime"
  // Required in both JSON forms. An absent or null `service` stays none in this record; the
  // default name is not filled in on reading.
  std::string key;
};

// One operation, told apart in JSON by the key "op".
struct BrowseOp {
  struct Navigate {
    std::string url;
  };
  // Has no members but is still needed, so that the variant has an alternative for this operation.
  struct Observe {};
  struct Click {
    std::string element_id;
  };
  struct Type {
    std::string element_id;
    std::string text;
  };
  struct Scroll {
    // Signed whole number, with both ends of the 32-bit range accepted. A fraction or exponent
    // form is refused on reading, even 120.0 or 1e2.
    int32_t delta_y = 0;
  };
  struct Keypress {
    std::string key;
    // Empty when the key is left off; an explicit null is refused.
    std::vector<std::string> modifiers;
  };
  struct Wait {
    std::string condition;
    // The same 30000 stands in the record's with_default below. Change both together, or a Wait
    // built in code and one read without the key would differ. Zero is accepted and kept as 0.
    uint64_t timeout_ms = 30000;
  };
  struct SetCookies {
    std::vector<CookieParam> cookies;
  };
  struct SetExtraHeaders {
    // A map, so the script's order of headers is not kept and a repeated name keeps its last
    // value: "1" then "2" leaves "2". Names that differ in case are separate keys.
    std::map<std::string, std::string> headers;
  };
  struct SetLocalStorage {
    std::string origin;
    std::map<std::string, std::string> items;
  };

  // The alternatives stand in the same order as the kinds table of Tagged<BrowseOp>; keep the two
  // in step when adding one. Scroll, for example, has index 4 in both. A default-made BrowseOp
  // holds a Navigate with an empty url.
  std::variant<Navigate, Observe, Click, Type, Scroll, Keypress, Wait, SetCookies, SetExtraHeaders, SetLocalStorage> kind;
};

struct BrowseScript {
  // Keeps the script's order. The key is required, but the list may be empty.
  std::vector<BrowseOp> operations;
  // None when the key is left off or null.
  std::optional<SessionRef> session_ref;

  // Reads `script_json`; the error carries the read error's text with its position.
  static Result<BrowseScript> deserialize(std::string_view text);
};

}  // namespace vek::records

namespace vek::json {

template <>
struct Record<records::SessionRef> {
  using T = records::SessionRef;
  // Used in messages, as in "expected struct SessionRef".
  static constexpr std::string_view name = "SessionRef";
  // `service` may be left off an array too: an empty array then misses `key` at position 1.
  static auto fields() { return std::tuple{field("service", &T::service).defaulted(), field("key", &T::key)}; }
};

template <>
struct Record<records::BrowseOp::Navigate> {
  using T = records::BrowseOp::Navigate;
  static constexpr std::string_view name = "Navigate";
  static auto fields() { return std::tuple{field("url", &T::url)}; }
};
template <>
struct Record<records::BrowseOp::Observe> {
  static constexpr std::string_view name = "Observe";
  // No fields: the array form takes nothing after the tag, so `["observe",1]` is a fault, while
  // extra keys in the object form are ignored.
  static auto fields() { return std::tuple{}; }
};
template <>
struct Record<records::BrowseOp::Click> {
  using T = records::BrowseOp::Click;
  static constexpr std::string_view name = "Click";
  static auto fields() { return std::tuple{field("element_id", &T::element_id)}; }
};
template <>
struct Record<records::BrowseOp::Type> {
  using T = records::BrowseOp::Type;
  static constexpr std::string_view name = "Type";
  // The order in the tuple is also the order of the array form and of the written keys:
  // `["type","e","t"]` puts e into element_id and t into text. Swapping them would change what
  // existing scripts mean.
  static auto fields() { return std::tuple{field("element_id", &T::element_id), field("text", &T::text)}; }
};
template <>
struct Record<records::BrowseOp::Scroll> {
  using T = records::BrowseOp::Scroll;
  static constexpr std::string_view name = "Scroll";
  static auto fields() { return std::tuple{field("delta_y", &T::delta_y)}; }
};
template <>
struct Record<records::BrowseOp::Keypress> {
  using T = records::BrowseOp::Keypress;
  static constexpr std::string_view name = "Keypress";
  // The default lets the array form stop early as well, so `["keypress","k"]` is complete.
  static auto fields() { return std::tuple{field("key", &T::key), field("modifiers", &T::modifiers).defaulted()}; }
};
template <>
struct Record<records::BrowseOp::Wait> {
  using T = records::BrowseOp::Wait;
  static constexpr std::string_view name = "Wait";
  static auto fields() {
    // Needs its own default, because a missing timeout has to become 30000 and not zero.
    return std::tuple{field("condition", &T::condition),
                      field("timeout_ms", &T::timeout_ms).with_default([]() -> uint64_t { return 30000; })};
  }
};
template <>
struct Record<records::BrowseOp::SetCookies> {
  using T = records::BrowseOp::SetCookies;
  static constexpr std::string_view name = "SetCookies";
  static auto fields() { return std::tuple{field("cookies", &T::cookies)}; }
};
template <>
struct Record<records::BrowseOp::SetExtraHeaders> {
  using T = records::BrowseOp::SetExtraHeaders;
  static constexpr std::string_view name = "SetExtraHeaders";
  static auto fields() { return std::tuple{field("headers", &T::headers)}; }
};
template <>
struct Record<records::BrowseOp::SetLocalStorage> {
  using T = records::BrowseOp::SetLocalStorage;
  static constexpr std::string_view name = "SetLocalStorage";
  static auto fields() { return std::tuple{field("origin", &T::origin), field("items", &T::items)}; }
};

template <>
struct Tagged<records::BrowseOp> {
  // Used in messages both alone and before a kind, as in "struct variant BrowseOp::Type".
  static constexpr std::string_view name = "BrowseOp";
  static constexpr std::string_view tag = "op";
  // Pairs the text expected in "op" with the name used in messages. The JSON text is matched by
  // exact case, so "Navigate" is an unknown variant. The size must be raised with each added kind.
  static constexpr std::array<KindName, 10> kinds{{{"navigate", "Navigate"},
                                                   {"observe", "Observe"},
                                                   {"click", "Click"},
                                                   {"type", "Type"},
                                                   {"scroll", "Scroll"},
                                                   {"keypress", "Keypress"},
                                                   {"wait", "Wait"},
                                                   {"set_cookies", "SetCookies"},
                                                   {"set_extra_headers", "SetExtraHeaders"},
                                                   {"set_local_storage", "SetLocalStorage"}}};
  // Two overloads, so that reading can fill the variant in place and writing can use a const
  // operation.
  static auto& variant(records::BrowseOp& o) { return o.kind; }
  static const auto& variant(const records::BrowseOp& o) { return o.kind; }
};

template <>
struct Record<records::BrowseScript> {
  using T = records::BrowseScript;
  static constexpr std::string_view name = "BrowseScript";
  // Only the script itself refuses unknown keys. The operations and the session reference do not
  // set this, and skip keys they don't know.
  static constexpr bool deny_unknown = true;
  static auto fields() {
    return std::tuple{field("operations", &T::operations), field("session_ref", &T::session_ref).defaulted()};
  }
};

}  // namespace vek::json
