// The logging facade's sink slot, level filter and per-thread span path.
#include "vek-base/log.hpp"

#include <atomic>

#include "vek-base/mutex.hpp"

namespace vek::log {
namespace {

// Records go through `emit` to one process-wide sink, guarded by a mutex and mirrored in an atomic
// flag so that `enabled` needs no lock. Each thread keeps its own dotted span path, which spans
// lengthen and cut back.
Mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink GUARDED_BY(g_sink_mutex);
std::atomic<bool> g_has_sink{false};
std::atomic<int> g_min_level{static_cast<int>(Level::trace)};
thread_local std::string t_span;

}  // namespace

void set_sink(Sink sink) {
  MutexLock lock(g_sink_mutex);
  if (sink) {
    g_sink = std::make_shared<Sink>(std::move(sink));
  } else {
    g_sink.reset();
  }
  g_has_sink.store(static_cast<bool>(g_sink), std::memory_order_release);
}

bool enabled(Level level) {
  return g_has_sink.load(std::memory_order_acquire) &&
         static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

void set_min_level(Level level) { g_min_level.store(static_cast<int>(level)); }

void emit(Record record) {
  std::shared_ptr<Sink> sink;
  {
    MutexLock lock(g_sink_mutex);
    // The copy keeps the sink alive if another thread replaces it, and calling it outside the lock
    // lets a sink log or change the sink without deadlock.
    sink = g_sink;
  }
  if (sink) (*sink)(record);
}

Span::Span(std::string_view name) : previous_length_(t_span.size()) {
  if (!t_span.empty()) t_span.push_back('.');
  t_span.append(name);
}
// Spans must end in reverse order: leaving `b` in `a.b` cuts the path back to length 1.
Span::~Span() { t_span.resize(previous_length_); }
std::string current_span() { return t_span; }

struct CaptureSink::State {
  mutable Mutex mutex;
  std::vector<Record> records GUARDED_BY(mutex);
};

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
  // The sink shares the state, so a call still running after destruction stays valid.
  auto state = state_;
  set_sink([state](const Record& r) {
    MutexLock lock(state->mutex);
    state->records.push_back(r);
  });
}
CaptureSink::~CaptureSink() { set_sink(nullptr); }
std::vector<Record> CaptureSink::records() const {
  MutexLock lock(state_->mutex);
  return state_->records;
}

}  // namespace vek::log
