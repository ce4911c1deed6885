// Agent runs started as tasks of their own on the shared runtime, and the one way they are
// joined: in start order, a task that ended abnormally reported as text, and the unfinished
// ones aborted should the joiner itself be cancelled (an interrupt), so none runs on unheeded.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vek-base/async/task.hpp"
#include "vek-multi/agent_runner.hpp"

namespace vek::multi {

template <class T>
using AgentTask = async::JoinHandle<T>;

// The result of a task, or "join error: {}" with the reason it ended without one.
template <class T>
using Joined = std::variant<T, std::string>;

template <class T>
boost::asio::awaitable<std::vector<Joined<T>>> join_agent_tasks(std::vector<AgentTask<T>> tasks) {
  struct AbortUnjoined {
    std::vector<AgentTask<T>>& tasks;
    bool done = false;
    ~AbortUnjoined() {
      if (done) return;
      for (auto& t : tasks)
        if (!t.is_finished()) t.abort();
    }
  } guard{tasks};
  std::vector<Joined<T>> out;
  out.reserve(tasks.size());
  for (auto& t : tasks) {
    std::string failure;
    try {
      out.emplace_back(std::in_place_index<0>, co_await t.join());
      continue;
    } catch (const boost::system::system_error& e) {
      // Only the task's own abnormal end is reported; the joiner's cancellation goes on up.
      if (e.code() == boost::asio::error::operation_aborted && !t.is_finished()) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    out.emplace_back(std::in_place_index<1>, "join error: " + failure);
  }
  guard.done = true;
  co_return out;
}

}  // namespace vek::multi
