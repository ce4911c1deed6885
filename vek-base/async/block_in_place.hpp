// Finishing one piece of asynchronous work in place, on a thread that may already drive
// asynchronous work (where `block_on` would refuse to block).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace vek::async {

namespace detail {
// The wait of `block_on` without its nested-wait check (runtime.cpp).
void run_here(boost::asio::awaitable<void> work);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}
}  // namespace detail

// Runs `work` to completion on the calling thread and returns its result (rethrowing what it
// throws): for the rare step that must end before a synchronous caller goes on. What else this
// thread drives waits meanwhile while the other workers carry on, so `work` must not wait on
// anything that only this thread's own tasks would complete.
template <class T>
T block_in_place(boost::asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    detail::run_here(std::move(work));
  } else {
    std::optional<T> out;
    detail::run_here(detail::store_result(std::move(work), out));
    return std::move(*out);
  }
}

}  // namespace vek::async
