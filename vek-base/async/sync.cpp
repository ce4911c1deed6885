// The fair permit queue and the locks built on it.
#include "vek-base/async/sync.hpp"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "vek-base/mutex.hpp"

namespace vek::async {

namespace detail {

namespace {
// A blocked thread's side of a wait.
struct SyncWait {
  vek::Mutex mutex;
  std::condition_variable cv;
  bool done GUARDED_BY(mutex) = false;
  boost::system::error_code ec GUARDED_BY(mutex);
};
}  // namespace

struct PermitQueue::Node {
  size_t n = 0;
  std::optional<Handler> handler;
  std::shared_ptr<SyncWait> sync;
  bool queued = false;
  std::list<std::shared_ptr<Node>>::iterator pos;
};

PermitQueue::PermitQueue(size_t permits) : state_(std::min(permits, kMaxPermits)) {}

boost::system::error_code PermitQueue::closed_error() {
  return boost::asio::error::make_error_code(boost::asio::error::eof);
}

bool PermitQueue::try_acquire(size_t n) {
  uint64_t s = state_.load(std::memory_order_relaxed);
  // A failed exchange reloads `s`; the queued mark or too few permits end the attempt.
  while (!(s & kQueued) && s >= n)
    if (state_.compare_exchange_weak(s, s - n, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  return false;
}

void PermitQueue::release(size_t n) {
  uint64_t s = state_.load(std::memory_order_relaxed);
  while (!(s & kQueued))
    if (state_.compare_exchange_weak(s, s + n, std::memory_order_release, std::memory_order_relaxed)) return;
  // Waiters are queued: they are served under the mutex.
  std::list<std::shared_ptr<Node>> ready;
  {
    MutexLock lock(mutex_);
    state_.fetch_add(n, std::memory_order_acq_rel);
    ready = take_ready_locked();
  }
  for (auto& r : ready) complete(r, {});
}

bool PermitQueue::take_unqueued_locked(size_t n) {
  // Nobody is queued while the mark is clear, but fast paths may change the count meanwhile.
  uint64_t s = state_.load(std::memory_order_relaxed);
  while (!(s & kQueued) && s >= n)
    if (state_.compare_exchange_weak(s, s - n, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  return false;
}

void PermitQueue::enqueue_locked(const std::shared_ptr<Node>& node) {
  // From here on no fast path changes the count, so a release that raced the check above is
  // seen by the serving pass that follows.
  state_.fetch_or(kQueued, std::memory_order_acq_rel);
  node->queued = true;
  node->pos = waiters_.insert(waiters_.end(), node);
}

void PermitQueue::complete(const std::shared_ptr<Node>& node, boost::system::error_code ec) {
  if (node->sync) {
    MutexLock lock(node->sync->mutex);
    node->sync->done = true;
    node->sync->ec = ec;
    node->sync->cv.notify_one();
    return;
  }
  Handler h = std::move(*node->handler);
  node->handler.reset();
  h(ec);
}

std::list<std::shared_ptr<PermitQueue::Node>> PermitQueue::take_ready_locked() {
  std::list<std::shared_ptr<Node>> ready;
  while (!waiters_.empty() && waiters_.front()->n <= (state_.load(std::memory_order_relaxed) & ~kQueued)) {
    auto node = waiters_.front();
    state_.fetch_sub(node->n, std::memory_order_acq_rel);
    node->queued = false;
    ready.splice(ready.end(), waiters_, waiters_.begin());
  }
  if (waiters_.empty()) state_.fetch_and(~kQueued, std::memory_order_acq_rel);
  return ready;
}

void PermitQueue::start_acquire(size_t n, Handler handler, boost::asio::cancellation_slot slot) {
  auto node = std::make_shared<Node>();
  node->n = n;
  node->handler.emplace(std::move(handler));
  std::list<std::shared_ptr<Node>> ready;
  {
    MutexLock lock(mutex_);
    if (take_unqueued_locked(n)) {
      lock.unlock();
      complete(node, {});
      return;
    }
    if (closed_) {
      lock.unlock();
      complete(node, closed_error());
      return;
    }
    // The slot fires on the waiter's own executor, the same one that runs this initiation, so
    // assigning it here cannot race with an emission.
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), weak_node = std::weak_ptr<Node>(node)](
                      boost::asio::cancellation_type_t type) {
        if (type == boost::asio::cancellation_type::none) return;
        auto self = weak.lock();
        auto node = weak_node.lock();
        if (self && node) self->cancel(node);
      });
    }
    enqueue_locked(node);
    // Permits given back between the check and the mark are handed out here.
    ready = take_ready_locked();
  }
  for (auto& r : ready) complete(r, {});
}

boost::system::error_code PermitQueue::acquire_blocking(size_t n) {
  auto node = std::make_shared<Node>();
  node->n = n;
  node->sync = std::make_shared<SyncWait>();
  std::list<std::shared_ptr<Node>> ready;
  {
    MutexLock lock(mutex_);
    if (take_unqueued_locked(n)) return {};
    if (closed_) return closed_error();
    enqueue_locked(node);
    ready = take_ready_locked();
  }
  for (auto& r : ready) complete(r, {});
  MutexLock lock(node->sync->mutex);
  while (!node->sync->done) node->sync->mutex.wait(node->sync->cv);
  return node->sync->ec;
}

void PermitQueue::cancel(const std::shared_ptr<Node>& node) {
  std::list<std::shared_ptr<Node>> ready;
  {
    MutexLock lock(mutex_);
    if (!node->queued) return;  // already served: the waiter resumes with its permits
    node->queued = false;
    waiters_.erase(node->pos);
    // A big request leaving the head may let smaller ones behind it through.
    ready = take_ready_locked();
  }
  complete(node, boost::asio::error::operation_aborted);
  for (auto& r : ready) complete(r, {});
}

void PermitQueue::close() {
  std::list<std::shared_ptr<Node>> failed;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    for (auto& w : waiters_) w->queued = false;
    failed.swap(waiters_);
    state_.fetch_and(~kQueued, std::memory_order_acq_rel);
  }
  for (auto& f : failed) complete(f, closed_error());
}

size_t PermitQueue::available() const { return state_.load(std::memory_order_acquire) & ~kQueued; }

boost::asio::awaitable<bool> acquire_queued(std::shared_ptr<PermitQueue> q, size_t n) {
  auto [ec] = co_await async_acquire(q, n, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == PermitQueue::closed_error()) co_return false;
  if (ec) throw boost::system::system_error(ec);
  co_return true;
}

boost::asio::awaitable<bool> acquire(std::shared_ptr<PermitQueue> q, size_t n) {
  if (q->try_acquire(n)) co_return true;
  co_return co_await acquire_queued(std::move(q), n);
}

}  // namespace detail

Mutex::Mutex() : q_(std::make_shared<detail::PermitQueue>(1)) {}

boost::asio::awaitable<MutexGuard> Mutex::lock() {
  if (!q_->try_acquire(1)) co_await detail::acquire_queued(q_, 1);
  co_return MutexGuard(q_, 1);
}

MutexGuard Mutex::try_lock() { return q_->try_acquire(1) ? MutexGuard(q_, 1) : MutexGuard(); }

RwLock::RwLock() : q_(std::make_shared<detail::PermitQueue>(detail::kRwPermits)) {}

boost::asio::awaitable<ReadGuard> RwLock::read() {
  if (!q_->try_acquire(1)) co_await detail::acquire_queued(q_, 1);
  co_return ReadGuard(q_, 1);
}

boost::asio::awaitable<WriteGuard> RwLock::write() {
  if (!q_->try_acquire(detail::kRwPermits)) co_await detail::acquire_queued(q_, detail::kRwPermits);
  co_return WriteGuard(q_, detail::kRwPermits);
}

ReadGuard RwLock::try_read() { return q_->try_acquire(1) ? ReadGuard(q_, 1) : ReadGuard(); }

WriteGuard RwLock::try_write() {
  return q_->try_acquire(detail::kRwPermits) ? WriteGuard(q_, detail::kRwPermits) : WriteGuard();
}

Semaphore::Semaphore(size_t permits) : q_(std::make_shared<detail::PermitQueue>(permits)) {}

boost::asio::awaitable<Permit> Semaphore::acquire(size_t n) {
  co_await detail::acquire(q_, n);
  co_return Permit(q_, n);
}

void Semaphore::add_permits(size_t n) { q_->release(n); }

size_t Semaphore::available() const { return q_->available(); }

}  // namespace vek::async
