// Everything of the asynchronous layer in one include, for .cpp files that run coroutines.
// It pulls in Boost.Asio: keep it out of headers that many files include.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vek-base/async/channel.hpp"
#include "vek-base/async/deadline.hpp"
#include "vek-base/async/detail/blocking_pool.hpp"
#include "vek-base/async/detail/once_cell.hpp"
#include "vek-base/async/runtime.hpp"
#include "vek-base/async/sync.hpp"
#include "vek-base/async/task.hpp"
#include "vek-base/async/thread_role.hpp"
#include "vek-base/async/timer.hpp"
