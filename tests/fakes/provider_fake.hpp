// Starts tests/fakes/provider_fake.py on 127.0.0.1 for a C++ test and reads back what it was
// sent. Header-only so any test binary can use it; the process ends with the object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vek::testing {

// A private temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vek-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::filesystem::path source_dir() {
  if (const char* s = std::getenv("VEK_SOURCE_DIR")) return s;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

inline int run_quiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A self-signed certificate for 127.0.0.1 in `dir`: cert.pem and key.pem.
inline void make_self_signed(const std::filesystem::path& dir) {
  int rc = run_quiet({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                      (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2",
                      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  if (rc != 0) throw std::runtime_error("openssl req failed");
}

// One of the Python fakes in tests/fakes/ on a free port of 127.0.0.1: started with its config
// file and request log, stopped with the object. The script prints "PORT <n>" when it listens
// and logs one compact JSON object per request it receives.
class FakeServer {
 public:
  FakeServer(const std::string& script, const std::string& config_json, const std::vector<std::string>& extra = {}) {
    config_ = dir_.path() / "config.json";
    log_ = dir_.path() / "log.jsonl";
    std::ofstream(config_) << config_json;
    std::ofstream(log_).flush();
    std::vector<std::string> args = {"/usr/bin/python3", (source_dir() / "tests/fakes" / script).string(),
                                     config_.string(), log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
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
      throw std::runtime_error("cannot start " + script);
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
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error(script + " did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  ~FakeServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // The requests received so far, one compact JSON object each.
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

// provider_fake.py: the routes document it describes; with `tls_dir`, HTTPS with the cert.pem
// and key.pem found there.
class FakeProvider : public FakeServer {
 public:
  explicit FakeProvider(const std::string& config_json, const std::filesystem::path& tls_dir = {})
      : FakeServer("provider_fake.py", config_json, tls_args(tls_dir)) {}
  std::string base(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port());
  }

 private:
  static std::vector<std::string> tls_args(const std::filesystem::path& tls_dir) {
    if (tls_dir.empty()) return {};
    return {"--tls", (tls_dir / "cert.pem").string(), (tls_dir / "key.pem").string()};
  }
};

}  // namespace vek::testing
