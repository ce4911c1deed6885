// Agent runs in progress at once, and the one way they are collected: in start order, a run
// that ended abnormally (it threw) reported as "join error: {}". The runs are coroutines on the
// caller's own executor; what they wait on (a Python callback on the blocking pool) overlaps,
// so the runs overlap without a thread hop each. Cancelling the caller cancels every run still
// in progress and waits for it to unwind (an interrupt), so none runs on unheeded.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "vek-base/async/task_group.hpp"
#include "vek-multi/agent_runner.hpp"

namespace vek::multi {

// The result of a run, or "join error: {}" with the reason it ended without one.
using Joined = std::variant<AgentResult, std::string>;

namespace detail {

// What ends the whole call, not just its run (a Python KeyboardInterrupt from an agent callback):
// anything thrown that is not a std::exception. The first is kept and the other runs cancelled.
struct Stop {
  std::exception_ptr first;
};

inline boost::asio::awaitable<void> settle(boost::asio::awaitable<AgentResult> run, Joined& slot, Stop& stop,
                                           async::TaskGroup& group, size_t index) {
  std::string failure;
  try {
    slot.emplace<0>(co_await std::move(run));
    co_return;
  } catch (const boost::system::system_error& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    if (!stop.first) stop.first = std::current_exception();
    group.cancel_others(index);
    co_return;
  }
  // Only the run's own abnormal end is reported; the caller's cancellation goes on up.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) throw boost::system::system_error(boost::asio::error::operation_aborted);
  slot.emplace<1>("join error: " + failure);
}

}  // namespace detail

// Starts `make(i)` for i from 0 to count - 1, each right after the one before has reached its
// first wait, and yields their results in that order once all have ended. A run that throws
// what is not a std::exception cancels the others, and that is what the call then throws.
template <class Make>
boost::asio::awaitable<std::vector<Joined>> run_concurrently(size_t count, Make make) {
  std::vector<Joined> out(count);
  detail::Stop stop;
  async::TaskGroup group(co_await boost::asio::this_coro::executor);
  for (size_t i = 0; i < count && !stop.first; ++i) group.start(detail::settle(make(i), out[i], stop, group, i));
  try {
    co_await group.wait();
  } catch (...) {
    if (!stop.first) throw;  // the runs that were cancelled for it
  }
  if (stop.first) std::rethrow_exception(stop.first);
  co_return out;
}

}  // namespace vek::multi
