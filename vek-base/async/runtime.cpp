// Building the shared runtime, and driving a coroutine on a blocked thread.
#include "vek-base/async/runtime.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include "vek-base/async/block_in_place.hpp"
#include "vek-base/error.hpp"
#include "vek-base/log.hpp"
#include "vek-base/mutex.hpp"
#include "vek-base/processors.hpp"

namespace vek::async {

namespace {

vek::Mutex g_runtime_mutex;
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

// Workers wait for work forever: nothing ever stops this io_context. One per processor the
// process may run on: a `taskset` or container limit counts.
Runtime::Runtime() : io_(static_cast<int>(usable_processors())), keep_running_(io_.get_executor()) {
  workers_ = usable_processors();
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
  MutexLock lock(g_runtime_mutex);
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

// The contexts waits are driven on. A thread that completes a wait's work posts to its context
// and may still be signalling the context's condition variable when the waiting thread has
// already run the completion and returned, so a context is never freed while it may be reused:
// each thread keeps one per depth of nested waits (block_in_place inside a wait), and a thread
// that ends hands its contexts on to the next threads that wait.
using ContextList = std::vector<std::unique_ptr<asio::io_context>>;

vek::Mutex g_spare_contexts_mutex;
ContextList& spare_contexts() REQUIRES(g_spare_contexts_mutex) {
  static auto* spare = new ContextList();  // never destroyed, like the contexts in it
  return *spare;
}

std::unique_ptr<asio::io_context> take_spare_context() {
  {
    MutexLock lock(g_spare_contexts_mutex);
    if (!spare_contexts().empty()) {
      auto c = std::move(spare_contexts().back());
      spare_contexts().pop_back();
      return c;
    }
  }
  return std::make_unique<asio::io_context>(1);
}

void give_back_context(std::unique_ptr<asio::io_context> c) {
  MutexLock lock(g_spare_contexts_mutex);
  spare_contexts().push_back(std::move(c));
}

// Set once the thread's contexts were handed on; a wait made later in the thread's end (from
// another thread-local's destructor) borrows a spare one. Trivially destructible, so it
// stays readable to the thread's very end.
thread_local bool t_wait_contexts_gone = false;

struct ThreadContexts {
  ContextList list;
  size_t depth = 0;  // waits this thread is inside
  ~ThreadContexts() {
    for (auto& c : list) give_back_context(std::move(c));
    t_wait_contexts_gone = true;
  }
  asio::io_context& at(size_t d) {
    if (list.size() <= d) list.push_back(take_spare_context());
    return *list[d];
  }
};
thread_local ThreadContexts t_wait_contexts;

// Runs `work` to its end on `local`, which must not be running.
void run_on(asio::io_context& local, asio::awaitable<void> work) {
  local.restart();
  // Keeps `run` going while the work waits on something another thread will complete.
  auto guard = asio::make_work_guard(local);
  std::exception_ptr failure;
  asio::co_spawn(local, std::move(work), [&](std::exception_ptr e) {
    failure = std::move(e);
    guard.reset();
  });
  local.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void run_here(asio::awaitable<void> work) {
  shared_runtime();
  ScopedThreadRole role(ThreadRole::block_on);
  if (t_wait_contexts_gone) {
    auto local = take_spare_context();
    try {
      run_on(*local, std::move(work));
    } catch (...) {
      if (local->stopped()) give_back_context(std::move(local));
      throw;
    }
    give_back_context(std::move(local));
    return;
  }
  ThreadContexts& contexts = t_wait_contexts;
  const size_t depth = contexts.depth++;
  struct Leave {
    size_t& depth;
    ~Leave() { --depth; }
  } leave{contexts.depth};
  asio::io_context& local = contexts.at(depth);
  try {
    run_on(local, std::move(work));
  } catch (...) {
    // The work's own failure leaves nothing queued; a handler that threw may have left others,
    // which go with the context rather than to the next wait.
    if (!local.stopped()) contexts.list[depth] = std::make_unique<asio::io_context>(1);
    throw;
  }
}

}  // namespace detail

}  // namespace vek::async
