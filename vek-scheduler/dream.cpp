// Storing the dream task once.
#include "vek-scheduler/dream.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "records/json/json.hpp"
#include "records/trace.hpp"
#include "vek-base/log.hpp"
#include "vek-engine/engines.hpp"
#include "vek-engine/executor_messages.hpp"
#include "vek-scheduler/task.hpp"

namespace vek::scheduler {

namespace fs = std::filesystem;

namespace {

// Stores the consolidation task in a folder that lacks it, and lets a shared memory slot serve
// consolidation passes. ensure_dream_task goes through store_once, which creates the folder, locks
// it, compares the stored tasks by name and saves a new one only when the name is absent; the lock
// is held until that function returns, so check and write act as one step. Separately,
// memory_consolidator wraps a slot and looks up its engine afresh on each pass.
constexpr std::string_view kTarget = "vek_scheduler::dream";

// An exclusive advisory lock on a folder, held while alive. flock locks belong to the open file
// description, so two opens in one process exclude each other as two processes do.
class FolderLock {
 public:
  // Locks the folder itself, so no extra lock file appears beside the tasks. The call blocks its
  // thread until the present holder lets go.
  static Result<FolderLock> take(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(folder));
    // A signal can interrupt the wait, which is then taken up again; any other error ends it.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may overwrite errno.
      auto e = os_error(folder);
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    return FolderLock(fd);
  }
  // The source is left with -1, so its destructor does not close the descriptor and drop the lock.
  FolderLock(FolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  static Error os_error(const fs::path& folder) {
    return Error(fmt::format("{}: {}", folder.string(), std::strerror(errno)), ErrorKind::io);
  }
  int fd_;
};

// Under the folder's lock: stores the dream task unless one is there.
Result<std::optional<fs::path>> store_once(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error(fmt::format("{}: {}", folder.string(), ec.message()), ErrorKind::io));
  auto lock = FolderLock::take(folder);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Only the name counts here: a task of that name with another prompt also prevents storing.
  for (const auto& task : load_tasks(folder))
    if (task.name == kDreamTaskName) return std::nullopt;
  auto path = save_task(folder, make_dream_task());
  if (!path) return std::unexpected(std::move(path.error()));
  return std::optional(std::move(*path));
}

class SlotConsolidator final : public Consolidator {
 public:
  explicit SlotConsolidator(std::shared_ptr<engine::MemorySlot> slot) : slot_(std::move(slot)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> consolidate() override {
    // The guard lives across the consolidation below, so others who take this lock wait until the
    // pass is over.
    auto memory = co_await slot_->lock();
    if (!*memory) co_return std::unexpected(std::string(engine::msg::kConsolidateNeedsMemory));
    records::ConsolidationReport report = co_await (*memory)->consolidate();
    co_return json::to_text(report);
  }

 private:
  std::shared_ptr<engine::MemorySlot> slot_;
};

}  // namespace

std::shared_ptr<Consolidator> memory_consolidator(std::shared_ptr<engine::MemorySlot> slot) {
  return std::make_shared<SlotConsolidator>(std::move(slot));
}

records::Task make_dream_task() {
  records::Task task = new_task(std::string(kDreamTaskName), std::string(kDreamPrompt));
  task.trigger = records::TaskTrigger::interval;
  task.schedule = kDreamSchedule;
  return task;
}

bool is_dream_task(const records::Task& task) { return task.name == kDreamTaskName && task.prompt == kDreamPrompt; }

bool ensure_dream_task(const fs::path& folder) {
  auto stored = store_once(folder);
  if (!stored) {
    log::warn(kTarget, "failed to create dream task: {}", stored.error().message);
    return false;
  }
  // Two layers: the outer error is a failure, an empty inner value means the name was already
  // there.
  if (!*stored) return false;
  log::write(log::Level::info, kTarget, {{"path", (*stored)->string()}}, "created dream task (1h interval)");
  return true;
}

}  // namespace vek::scheduler
