// Waiting on the shared asynchronous runtime from an entry point. The released form lets other
// Python threads run during the wait; the held form keeps the interpreter lock. Either panics
// (the nested-wait panic) on a thread that already drives asynchronous work, such as a Python
// callback called by the executor; the entry point's guard reports it as the panic exception.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vek-base/async/runtime.hpp"
#include "vek-python/py.hpp"

namespace vek::py {

template <class T>
T wait_released(boost::asio::awaitable<T> work) {
  GilReleaser gil;
  async::WaitHooks hooks{[&] { gil.release(); }, [&] { gil.reacquire(); }};
  return async::block_on(std::move(work), hooks);
}

template <class T>
T wait_held(boost::asio::awaitable<T> work) {
  return async::block_on(std::move(work));
}

}  // namespace vek::py
