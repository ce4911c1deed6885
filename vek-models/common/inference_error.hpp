// The error of the inference service and its model families: a kind and its payload. Plain
// values; safe to copy between threads. The families raise it; the service adds the texts of
// its own roads (vek-inference/detail/inference_error.hpp).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vek-base/async/stop.hpp"
#include "vek-base/error.hpp"

// The namespace is still the service's: the type crossed into vek-models with its users unchanged.
namespace vek::inference {

class InferenceError {
 public:
  enum class Kind { model_not_found, download_failed, inference_failed, mode_not_implemented, tokenization, device, io };

  static InferenceError model_not_found(std::string name) { return {Kind::model_not_found, std::move(name)}; }
  static InferenceError download_failed(std::string cause) { return {Kind::download_failed, std::move(cause)}; }
  static InferenceError inference_failed(std::string cause) { return {Kind::inference_failed, std::move(cause)}; }
  // The three texts are fixed in the program.
  static InferenceError mode_not_implemented(std::string_view mode, std::string_view backend, std::string_view detail) {
    InferenceError e{Kind::mode_not_implemented, std::string(detail)};
    e.mode_ = mode;
    e.backend_ = backend;
    return e;
  }
  static InferenceError tokenization(std::string message) { return {Kind::tokenization, std::move(message)}; }
  // The one road in from the system's error: `cause`'s message as the payload of `kind`, its
  // kind kept as the cause kind.
  static InferenceError from(Kind kind, const Error& cause) {
    InferenceError e{kind, cause.message};
    e.cause_ = cause.kind;
    return e;
  }
  static InferenceError device(std::string message) { return {Kind::device, std::move(message)}; }
  static InferenceError io(std::error_code ec) {
    InferenceError e{Kind::io, ec.message()};
    e.io_ = ec;
    return e;
  }

  Kind kind() const { return kind_; }
  // The string payload (the detail for `mode_not_implemented`, the description for `io`).
  const std::string& message() const { return message_; }
  std::string_view mode() const { return mode_; }
  std::string_view backend() const { return backend_; }
  std::error_code io_error() const { return io_; }
  // The kind of the error this one was made from (`from`); runtime for the service's own.
  ErrorKind cause_kind() const { return cause_; }

  // The display form: "inference failed: {}", "mode {} not implemented on backend {}: {}", ...
  std::string text() const;
  // As the system's error value: the display form, raised as a runtime error at the Python
  // boundary whatever the cause.
  Error to_error() const { return Error(text()); }

  bool operator==(const InferenceError&) const = default;

 private:
  InferenceError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  std::string_view mode_;
  std::string_view backend_;
  std::error_code io_;
  ErrorKind cause_ = ErrorKind::runtime;
};

template <class T>
using InferenceResult = std::expected<T, InferenceError>;

// An inference failure with `text` as its payload.
inline std::unexpected<InferenceError> failed(std::string_view text) {
  return std::unexpected(InferenceError::inference_failed(std::string(text)));
}
// An inference failure caused by `cause`, its kind kept: `return failed(r.error().wrapped("eval: "));`
inline std::unexpected<InferenceError> failed(const Error& cause) {
  return std::unexpected(InferenceError::from(InferenceError::Kind::inference_failed, cause));
}
// The same, under the payload `text` that the family builds from the cause's message.
inline std::unexpected<InferenceError> failed(const Error& cause, std::string text) {
  return failed(cause.reworded(std::move(text)));
}
// An inference failure under the payload `text` that a family builds from an inference error of
// its own steps (`cause`); the kind of what failed below stays.
inline std::unexpected<InferenceError> failed(const InferenceError& cause, std::string text) {
  return failed(Error(std::move(text), cause.cause_kind()));
}

template <class... Args>
std::unexpected<InferenceError> inference_failed(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(InferenceError::inference_failed(fmt::format(f, std::forward<Args>(args)...)));
}

// What model work answers when it gave up on a stop request (vek-base/async/stop.hpp) between
// its steps; nobody waits for it, so only a log can show it.
inline std::unexpected<InferenceError> stopped_on_request() {
  return std::unexpected(InferenceError::inference_failed(std::string(async::kStoppedMessage)));
}

}  // namespace vek::inference
