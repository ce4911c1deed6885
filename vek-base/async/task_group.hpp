// Coroutines started one by one on the caller's executor and joined by one wait: a counter of
// the works still running, and one completion when it reaches zero. For many works of which
// only some ever wait (the rest finish before they are started here), without a parallel group
// per work.
//
// A group belongs to one coroutine: it starts the works and then waits for them, and must not
// be destroyed before that wait has returned. The works and their completions run on the
// group's executor, which should be the waiting coroutine's own (a strand or a context run by
// one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vek-base/mutex.hpp"

namespace vek::async {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `work`; called on the group's executor it runs until its first wait before this
  // returns. Answers its number, counted from 0 in start order.
  size_t start(boost::asio::awaitable<void> work) {
    size_t index;
    boost::asio::cancellation_slot slot;
    {
      MutexLock lock(mutex_);
      index = failures_.size();
      failures_.emplace_back();
      ++running_;
      slot = signals_.emplace_back().slot();
    }
    boost::asio::co_spawn(executor_, std::move(work),
                          boost::asio::bind_cancellation_slot(slot, [this, index](std::exception_ptr e) {
                            finish(index, std::move(e));
                          }));
    return index;
  }

  // Cancels every work still running but the one numbered `caller` (the work that asks, which
  // is not waiting), each where it waits; `wait` still waits for them to end. Called on the
  // group's executor.
  void cancel_others(size_t caller) { cancel_running(caller); }

  size_t running() const {
    MutexLock lock(mutex_);
    return running_;
  }

  // Waits until every work started so far has finished, then rethrows the failure of the first
  // work (in start order) that failed. Cancelling the wait cancels every work still running and
  // still waits for them to end.
  boost::asio::awaitable<void> wait() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) { start_wait(std::move(handler)); }, boost::asio::use_awaitable);
    if (std::exception_ptr e = first_failure()) std::rethrow_exception(e);
  }

 private:
  template <class Handler>
  void start_wait(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto ex = boost::asio::get_associated_executor(handler, executor_);
    MutexLock lock(mutex_);
    if (running_ == 0) {
      lock.unlock();
      boost::asio::post(ex, std::move(handler));
      return;
    }
    if (slot.is_connected()) {
      slot.assign([this](boost::asio::cancellation_type_t type) {
        if (type != boost::asio::cancellation_type::none) cancel_running();
      });
      wait_slot_ = slot;
    }
    waiter_ = [h = std::move(handler), ex]() mutable { boost::asio::post(ex, std::move(h)); };
  }

  void cancel_running(size_t except = SIZE_MAX) {
    std::vector<boost::asio::cancellation_signal*> live;
    {
      MutexLock lock(mutex_);
      for (size_t i = 0; auto& s : signals_) {
        if (i != except && !finished_at(i)) live.push_back(&s);
        ++i;
      }
    }
    for (auto* s : live) s->emit(boost::asio::cancellation_type::terminal);
  }

  std::exception_ptr first_failure() const {
    MutexLock lock(mutex_);
    for (auto& e : failures_)
      if (e) return e;
    return nullptr;
  }

  bool finished_at(size_t index) const REQUIRES(mutex_) { return index < done_.size() && done_[index]; }

  void finish(size_t index, std::exception_ptr e) {
    std::move_only_function<void()> wake;
    {
      MutexLock lock(mutex_);
      failures_[index] = std::move(e);
      if (done_.size() <= index) done_.resize(failures_.size());
      done_[index] = true;
      if (--running_ > 0 || !waiter_) return;
      if (wait_slot_) wait_slot_->clear();
      wait_slot_.reset();
      wake = std::move(waiter_);
      waiter_ = nullptr;
    }
    wake();
  }

  boost::asio::any_io_executor executor_;
  mutable vek::Mutex mutex_;
  size_t running_ GUARDED_BY(mutex_) = 0;
  std::vector<std::exception_ptr> failures_ GUARDED_BY(mutex_);      // by start number
  std::vector<bool> done_ GUARDED_BY(mutex_);                        // by start number
  std::deque<boost::asio::cancellation_signal> signals_ GUARDED_BY(mutex_);  // stable: each work holds its slot
  std::move_only_function<void()> waiter_ GUARDED_BY(mutex_);
  std::optional<boost::asio::cancellation_slot> wait_slot_ GUARDED_BY(mutex_);
};

}  // namespace vek::async
