// The context every agent run of a group is handed: a map from agent name to the sending side
// of that agent's mailbox, behind its own read-write lock, and the mailbox capacity. Nothing in
// the system sends or receives yet, so the map stays empty; any thread may share the context.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "records/json/value.hpp"
#include "vek-base/async/channel.hpp"
#include "vek-base/async/guarded.hpp"

namespace vek::multi {

struct TaskContext {
  static constexpr size_t kMailboxCapacity = 64;

  // A context with no mailboxes.
  static std::shared_ptr<TaskContext> make() { return std::make_shared<TaskContext>(); }

  async::RwGuarded<std::map<std::string, async::Sender<json::Value>>> mailboxes;
  size_t mailbox_capacity = kMailboxCapacity;
};

}  // namespace vek::multi
