// Starts tests/fakes/fake_hub.py on 127.0.0.1 for a C++ test and reads back the requests it
// saw. Header-only; the process ends with the object.
#pragma once

#include "tests/fakes/provider_fake.hpp"

namespace vek::testing {

class FakeHub {
 public:
  // `config_json`: the configuration fake_hub.py describes.
  explicit FakeHub(const std::string& config_json) {
    config_ = dir_.path() / "config.json";
    log_ = dir_.path() / "log.jsonl";
    std::ofstream(config_) << config_json;
    std::ofstream(log_).flush();
    std::vector<std::string> args = {"/usr/bin/python3", (source_dir() / "tests/fakes/fake_hub.py").string(),
                                     config_.string(), log_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start fake_hub.py");
    }
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      if (poll(&p, 1, 20000) <= 0) break;
      char buf[64];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("fake_hub.py did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  ~FakeHub() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // One compact JSON object per request: {"server", "path", "range", "auth"}.
  std::vector<std::string> requests() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(line);
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path config_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vek::testing
