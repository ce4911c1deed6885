// The memory consolidation ("dream") task: stored once in the task folder, and the seam through
// which a task executor that has a memory engine at hand consolidates instead of asking an agent.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "records/task.hpp"

namespace vek::engine {
struct MemorySlot;
}

namespace vek::scheduler {

inline constexpr std::string_view kDreamTaskName = "vek-dream";
inline constexpr std::string_view kDreamPrompt = "memory.consolidate";
inline constexpr std::string_view kDreamSchedule = "1h";

// One memory consolidation pass: the report as JSON text, or the failure's text. Called from a
// task run's coroutine; an implementation takes whatever lock its memory engine needs.
class Consolidator {
 public:
  virtual ~Consolidator() = default;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> consolidate() = 0;
};

// A consolidator over an executor runtime's memory slot: one pass of its engine under the slot's
// lock, the ConsolidationReport as JSON text; a slot without an engine fails as the
// "memory.consolidate" tool does.
std::shared_ptr<Consolidator> memory_consolidator(std::shared_ptr<engine::MemorySlot> slot);

// The dream task as `ensure_dream_task` stores it: trigger interval, schedule "1h".
records::Task make_dream_task();

// True for the dream task: named "vek-dream" with the prompt "memory.consolidate".
bool is_dream_task(const records::Task& task);

// Stores a new dream task in `folder` unless a task of that name is there. The check and the
// write happen under an exclusive lock on the folder, so concurrent callers (threads or
// processes) store one task between them. True when this call stored it; a failure is logged
// and answers false.
bool ensure_dream_task(const std::filesystem::path& folder);

}  // namespace vek::scheduler
