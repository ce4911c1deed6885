// Writes handed over while one runs fold into one write of the newest; flush waits for them.
#include "vek-base/coalesced_writes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vek-base/mutex.hpp"

namespace vek::file {
namespace {

struct Log {
  Mutex m;
  std::vector<std::string> written GUARDED_BY(m);
  void add(std::string s) {
    MutexLock lock(m);
    written.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    MutexLock lock(m);
    return written;
  }
};

TEST(CoalescedWrites, WritesWhileOneRunsFoldIntoTheNewest) {
  Log log;
  std::promise<void> started, release;
  auto go = release.get_future().share();
  CoalescedWrites w;
  w.submit([&, go] {
    started.set_value();
    go.wait();
    log.add("first");
  });
  started.get_future().wait();
  // The first write is running: these wait, each replacing the one before.
  for (int i = 0; i < 10; ++i) w.submit([&, i] { log.add("later " + std::to_string(i)); });
  release.set_value();
  w.flush();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"first", "later 9"}));

  // Idle again: the next write starts on its own, off the caller's thread.
  std::promise<std::thread::id> ran_on;
  w.submit([&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_TRUE(ran_on.get_future().get() != std::this_thread::get_id());
  w.flush();
}

TEST(CoalescedWrites, DroppingThemWritesWhatIsWaiting) {
  Log log;
  std::promise<void> started, release;
  auto go = release.get_future().share();
  {
    CoalescedWrites w;
    w.submit([&, go] {
      started.set_value();
      go.wait();
      log.add("running");
    });
    started.get_future().wait();
    w.submit([&] { log.add("waiting"); });
    release.set_value();
  }
  EXPECT_EQ(log.get(), (std::vector<std::string>{"running", "waiting"}));
}

TEST(CoalescedWrites, AThrowingWriteLeavesThemUsable) {
  Log log;
  CoalescedWrites w;
  w.submit([] { throw std::runtime_error("disk on fire"); });
  w.flush();
  w.submit([&] { log.add("after"); });
  w.flush();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"after"}));
}

}  // namespace
}  // namespace vek::file
