// The fair permit queue and the locks built on it.
#include "vek-base/async/sync.hpp"

#include <condition_variable>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace vek::async {

namespace detail {

namespace {
// A blocked thread's side of a wait.
struct SyncWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  boost::system::error_code ec;
};
}  // namespace

struct PermitQueue::Node {
  size_t n = 0;
  std::optional<Handler> handler;
  std::shared_ptr<SyncWait> sync;
  bool queued = false;
  std::list<std::shared_ptr<Node>>::iterator pos;
};

PermitQueue::PermitQueue(size_t permits) : permits_(permits) {}

boost::system::error_code PermitQueue::closed_error() {
  return boost::asio::error::make_error_code(boost::asio::error::eof);
}

bool PermitQueue::try_acquire(size_t n) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || permits_ < n) return false;
  permits_ -= n;
  return true;
}

void PermitQueue::complete(const std::shared_ptr<Node>& node, boost::system::error_code ec) {
  if (node->sync) {
    std::lock_guard lock(node->sync->mutex);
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
  while (!waiters_.empty() && waiters_.front()->n <= permits_) {
    auto node = waiters_.front();
    permits_ -= node->n;
    node->queued = false;
    ready.splice(ready.end(), waiters_, waiters_.begin());
  }
  return ready;
}

void PermitQueue::start_acquire(size_t n, Handler handler, boost::asio::cancellation_slot slot) {
  auto node = std::make_shared<Node>();
  node->n = n;
  std::unique_lock lock(mutex_);
  if (waiters_.empty() && permits_ >= n) {
    permits_ -= n;
    lock.unlock();
    node->handler.emplace(std::move(handler));
    complete(node, {});
    return;
  }
  if (closed_) {
    lock.unlock();
    node->handler.emplace(std::move(handler));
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
  node->handler.emplace(std::move(handler));
  node->queued = true;
  node->pos = waiters_.insert(waiters_.end(), node);
}

boost::system::error_code PermitQueue::acquire_blocking(size_t n) {
  auto node = std::make_shared<Node>();
  node->n = n;
  node->sync = std::make_shared<SyncWait>();
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && permits_ >= n) {
      permits_ -= n;
      return {};
    }
    if (closed_) return closed_error();
    node->queued = true;
    node->pos = waiters_.insert(waiters_.end(), node);
  }
  std::unique_lock lock(node->sync->mutex);
  node->sync->cv.wait(lock, [&] { return node->sync->done; });
  return node->sync->ec;
}

void PermitQueue::cancel(const std::shared_ptr<Node>& node) {
  std::list<std::shared_ptr<Node>> ready;
  {
    std::lock_guard lock(mutex_);
    if (!node->queued) return;  // already served: the waiter resumes with its permits
    node->queued = false;
    waiters_.erase(node->pos);
    // A big request leaving the head may let smaller ones behind it through.
    ready = take_ready_locked();
  }
  complete(node, boost::asio::error::operation_aborted);
  for (auto& r : ready) complete(r, {});
}

void PermitQueue::release(size_t n) {
  std::list<std::shared_ptr<Node>> ready;
  {
    std::lock_guard lock(mutex_);
    permits_ += n;
    ready = take_ready_locked();
  }
  for (auto& r : ready) complete(r, {});
}

void PermitQueue::close() {
  std::list<std::shared_ptr<Node>> failed;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& w : waiters_) w->queued = false;
    failed.swap(waiters_);
  }
  for (auto& f : failed) complete(f, closed_error());
}

size_t PermitQueue::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

boost::asio::awaitable<bool> acquire(std::shared_ptr<PermitQueue> q, size_t n) {
  if (q->try_acquire(n)) co_return true;
  auto [ec] = co_await async_acquire(q, n, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == PermitQueue::closed_error()) co_return false;
  if (ec) throw boost::system::system_error(ec);
  co_return true;
}

}  // namespace detail

namespace {
// A writer takes all of them; readers one each.
constexpr size_t kRwPermits = std::numeric_limits<size_t>::max() / 2;
}  // namespace

Mutex::Mutex() : q_(std::make_shared<detail::PermitQueue>(1)) {}

boost::asio::awaitable<MutexGuard> Mutex::lock() {
  co_await detail::acquire(q_, 1);
  co_return MutexGuard(q_, 1);
}

RwLock::RwLock() : q_(std::make_shared<detail::PermitQueue>(kRwPermits)) {}

boost::asio::awaitable<ReadGuard> RwLock::read() {
  co_await detail::acquire(q_, 1);
  co_return ReadGuard(q_, 1);
}

boost::asio::awaitable<WriteGuard> RwLock::write() {
  co_await detail::acquire(q_, kRwPermits);
  co_return WriteGuard(q_, kRwPermits);
}

Semaphore::Semaphore(size_t permits) : q_(std::make_shared<detail::PermitQueue>(permits)) {}

boost::asio::awaitable<Permit> Semaphore::acquire(size_t n) {
  co_await detail::acquire(q_, n);
  co_return Permit(q_, n);
}

void Semaphore::add_permits(size_t n) { q_->release(n); }

size_t Semaphore::available() const { return q_->available(); }

}  // namespace vek::async
