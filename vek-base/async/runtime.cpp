// Building the shared runtime, and driving a coroutine on a blocked thread.
#include "vek-base/async/runtime.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include "vek-base/async/block_in_place.hpp"
#include "vek-base/error.hpp"
#include "vek-base/log.hpp"

namespace vek::async {

namespace {

std::mutex g_runtime_mutex;
std::atomic<Runtime*> g_runtime{nullptr};

void worker_main(asio::io_context* io) {
  ScopedThreadRole role(ThreadRole::worker);
  for (;;) {
    try {
      io->run();
      return;  // only when stopped, which the shared runtime never is
    } catch (const std::exception& e) {
      vek::log::error("vek_base::async", "a handler on a runtime worker failed: {}", e.what());
    } catch (...) {
      vek::log::error("vek_base::async", "a handler on a runtime worker failed");
    }
  }
}

}  // namespace

// Workers wait for work forever: nothing ever stops this io_context.
Runtime::Runtime()
    : io_(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))),
      keep_running_(io_.get_executor()) {
  workers_ = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> started;
  try {
    for (size_t i = 0; i < workers_; ++i) started.emplace_back(worker_main, &io_);
  } catch (...) {
    io_.stop();
    for (auto& t : started) t.join();
    throw;
  }
  for (auto& t : started) t.detach();
}

asio::any_io_executor Runtime::task_executor() { return asio::make_strand(io_); }

Runtime& shared_runtime() {
  if (auto* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  std::lock_guard lock(g_runtime_mutex);
  if (auto* rt = g_runtime.load(std::memory_order_relaxed)) return *rt;
  try {
    auto* rt = new Runtime();  // never deleted: the runtime lives until the process ends
    g_runtime.store(rt, std::memory_order_release);
    return *rt;
  } catch (const std::exception& e) {
    vek::panic("failed to build the asynchronous runtime: {}", e.what());
  }
}

bool shared_runtime_started() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

namespace detail {

void drive(asio::awaitable<void> work, const WaitHooks* hooks) {
  if (current_thread_role() != ThreadRole::none) throw vek::Panic(kNestedWaitMessage);
  struct AfterWait {
    const WaitHooks* hooks;
    ~AfterWait() {
      if (hooks && hooks->after_wait) hooks->after_wait();
    }
  };
  if (hooks && hooks->before_wait) hooks->before_wait();
  AfterWait after{hooks};

  run_here(std::move(work));
}

namespace {

// The contexts a thread drives its waits on, one per depth of nested waits (block_in_place inside
// a wait), each kept from one wait to the next. A thread that completes the work posts to the
// context and may still be signalling its condition variable when this thread has already run
// the completion and returned: a context made per wait would be freed under that signal.
thread_local std::vector<std::unique_ptr<asio::io_context>> t_wait_contexts;
thread_local size_t t_wait_depth = 0;

}  // namespace

void run_here(asio::awaitable<void> work) {
  shared_runtime();
  ScopedThreadRole role(ThreadRole::block_on);
  const size_t depth = t_wait_depth++;
  struct Leave {
    ~Leave() { --t_wait_depth; }
  } leave;
  if (t_wait_contexts.size() <= depth) t_wait_contexts.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& local = *t_wait_contexts[depth];
  local.restart();
  // Keeps `run` going while the work waits on something another thread will complete.
  auto guard = asio::make_work_guard(local);
  std::exception_ptr failure;
  asio::co_spawn(local, std::move(work), [&](std::exception_ptr e) {
    failure = std::move(e);
    guard.reset();
  });
  try {
    local.run();
  } catch (...) {
    // A handler threw with others still queued: they go with the context, not to the next wait.
    t_wait_contexts[depth] = std::make_unique<asio::io_context>(1);
    throw;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace vek::async
