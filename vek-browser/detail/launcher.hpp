// Starting and ending a headless Chromium: a fresh private folder per browser (profile, config,
// cache and temporary files), DevTools on a loopback port of the browser's choosing,
// `--no-sandbox` only for root. The browser runs in a process group of its own and is killed
// with it; it dies with the thread that started it (the parent-death signal), and every browser
// still running when the process exits is killed by an exit handler. Any thread may start or
// end browsers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vek::browser {

struct LaunchConfig {
  std::string executable;  // a path
  std::vector<std::string> args;
  std::chrono::milliseconds startup_limit{20'000};
};

// The launcher's configuration for a window of `width` × `height` with `extra_args`; fails
// when no browser executable is found on PATH.
std::expected<LaunchConfig, std::string> launch_config(uint32_t width, uint32_t height,
                                                       const std::vector<std::string>& extra_args);

// A running browser. Destroying it kills the browser's process group, reaps it and removes
// its private folder.
class BrowserProcess {
 public:
  // Starts the browser and waits until it announces its DevTools port. Call on a thread that
  // lives as long as the process (a worker of the shared runtime): the browser dies with it.
  static boost::asio::awaitable<std::expected<std::unique_ptr<BrowserProcess>, std::string>> start(LaunchConfig config);
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& folder() const { return folder_; }
  uint16_t devtools_port() const { return port_; }
  const std::string& devtools_path() const { return path_; }
  // Whether the browser has ended (it is left to reap); never waits.
  bool exited() const;

 private:
  BrowserProcess(pid_t pid, std::string folder) : pid_(pid), folder_(std::move(folder)) {}
  pid_t pid_;
  std::string folder_;
  uint16_t port_ = 0;
  std::string path_;
};

}  // namespace vek::browser
