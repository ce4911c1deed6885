// For tests that put a FIFO where a file is expected: a writer opens it after a few seconds, so
// code that wrongly blocks on the FIFO is released and the test fails instead of hanging.
// Header-only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace vek::testing {

class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::filesystem::path fifo) : path_(std::move(fifo)), thread_([this] { run(); }) {}
  ~FifoWatchdog() {
    done_ = true;
    thread_.join();
  }
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;

 private:
  void run() {
    for (int i = 0; i < 100 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Opening without blocking succeeds only while a reader waits; keep trying until released.
    while (!done_) {
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::filesystem::path path_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace vek::testing
