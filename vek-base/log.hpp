// The logging facade: levelled records with a component target, the dotted span they were
// made in, and key-value fields. No sink is installed by default, so nothing is printed or
// formatted; `enabled()` is one atomic load. Any thread may log or install a sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vek::log {

enum class Level { trace, debug, info, warn, error };

struct Field {
  std::string key;
  std::string value;
};

struct Record {
  Level level;
  std::string target;   // component, for example "vek_engine::executor"
  std::string span;     // dotted span path, for example "proposal.execute"; may be empty
  std::string message;
  std::vector<Field> fields;
};

using Sink = std::function<void(const Record&)>;

// Installs `sink` (replacing any other), or removes it when empty.
void set_sink(Sink sink);
// True when a sink is installed and would receive records at `level`.
bool enabled(Level level);
void set_min_level(Level level);
void emit(Record record);

// The span name that records made on this thread carry; spans nest with a dot.
class Span {
 public:
  explicit Span(std::string_view name);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  size_t previous_length_;
};
std::string current_span();

// Keeps every record while alive; for tests.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  std::vector<Record> records() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

template <class... Args>
void write(Level level, std::string_view target, std::vector<Field> fields,
           fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  emit(Record{level, std::string(target), current_span(), fmt::format(f, std::forward<Args>(args)...),
              std::move(fields)});
}

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::info, target, {}, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::warn, target, {}, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::debug, target, {}, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::error, target, {}, f, std::forward<Args>(args)...);
}

}  // namespace vek::log
