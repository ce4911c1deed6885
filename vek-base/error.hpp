// The error value every fallible operation returns, and the panic type.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vek {

// What kind of failure an error is; the Python boundary picks the exception class from it.
enum class ErrorKind {
  runtime,  // RuntimeError
  value,    // ValueError: unparsable JSON, invalid argument values
  io,       // IOError
  type,     // TypeError
};

// A failure with its human-readable message (lower case, no final period).
struct Error {
  ErrorKind kind = ErrorKind::runtime;
  std::string message;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::runtime)
      : kind(k), message(std::move(msg)) {}

  // The same error with `prefix` in front of the message, for callers that add context. The
  // kind stays, so a caller layers up can still tell a missing file from a bad argument.
  Error wrapped(std::string_view prefix) const {
    return Error(fmt::format("{}{}", prefix, message), kind);
  }
  // The same error under a message built by the caller's layer (usually from this one's).
  Error reworded(std::string msg) const { return Error(std::move(msg), kind); }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return vek::fail("bad params: {}", why);`
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
std::unexpected<Error> fail_kind(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// A broken invariant or a forbidden use (a nested blocking wait, say). Thrown, never returned;
// the Python boundary turns it into the panic exception carrying `what()`.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

template <class... Args>
[[noreturn]] void panic(fmt::format_string<Args...> f, Args&&... args) {
  throw Panic(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vek
