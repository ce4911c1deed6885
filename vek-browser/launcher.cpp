// Finding, starting and ending the browser process.
#include "vek-browser/detail/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vek-base/async/asio.hpp"
#include "vek-base/file.hpp"
#include "vek-base/mutex.hpp"

extern char** environ;

namespace vek::browser {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExecutables[] = {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"};

std::string find_on_path() {
  const char* path = getenv("PATH");
  if (!path) return {};
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      for (const char* name : kExecutables) {
        std::string candidate = fmt::format("{}/{}", dir, name);
        if (access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
      }
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// Every browser still running: its process group and folder, for the exit handler.
struct Registry {
  Mutex mutex;
  std::map<pid_t, std::string> live GUARDED_BY(mutex);
};
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: the exit handler still needs it
  return *r;
}

void remove_folder(const std::string& folder) {
  // A helper that outlived the group (the crash handler) may still write for a moment.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ec && !fs::exists(folder, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void kill_and_reap(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void kill_all_at_exit() {
  auto& r = registry();
  MutexLock lock(r.mutex);
  for (auto& [pid, folder] : r.live) {
    kill_and_reap(pid);
    remove_folder(folder);
  }
  r.live.clear();
}

void remember(pid_t pid, const std::string& folder) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(kill_all_at_exit); });
  auto& r = registry();
  MutexLock lock(r.mutex);
  r.live[pid] = folder;
}

void forget(pid_t pid) {
  auto& r = registry();
  MutexLock lock(r.mutex);
  r.live.erase(pid);
}

// Whether the browser's singleton socket, "{folder}/tmp/org.chromium.Chromium.XXXXXX/SingletonSocket",
// has a path short enough for a Unix socket.
bool private_tmp_fits(const std::string& folder) {
  constexpr std::string_view kSocketTail = "/tmp/org.chromium.Chromium.XXXXXX/SingletonSocket";
  return folder.size() + kSocketTail.size() < sizeof(sockaddr_un::sun_path);
}

// Forks and execs; the child is a group leader, gets SIGKILL when the starting thread ends, and
// has no terminal streams. Everything the child uses is built before the fork.
std::expected<pid_t, std::string> spawn(const LaunchConfig& cfg, const std::string& folder) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Libraries preloaded into this process (a sanitizer runtime, say) are ours, not the
    // browser's: under them it does not start.
    if (v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("XDG_CACHE_HOME=") || v.starts_with("LD_PRELOAD=") ||
        (v.starts_with("TMPDIR=") && private_tmp_fits(folder)))
      continue;
    env_store.emplace_back(v);
  }
  // The crash handler and caches write under these: keep them in the private folder too.
  env_store.push_back(fmt::format("XDG_CONFIG_HOME={}/config", folder));
  env_store.push_back(fmt::format("XDG_CACHE_HOME={}/cache", folder));
  // Its temporary files too (the singleton socket folder): a killed browser never removes them.
  // Not where the socket's path would be too long to bind: the browser would not start.
  if (private_tmp_fits(folder)) env_store.push_back(fmt::format("TMPDIR={}/tmp", folder));
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store{cfg.executable};
  arg_store.insert(arg_store.end(), cfg.args.begin(), cfg.args.end());
  arg_store.push_back(fmt::format("--user-data-dir={}/profile", folder));
  arg_store.push_back("about:blank");
  std::vector<char*> argv;
  for (auto& s : arg_store) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string log_path = folder + "/stderr.log";

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDWR);
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
    }
    if (log >= 0) dup2(log, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);  // also from here, so the group exists before anyone signals it
  return pid;
}

// "{port}\n{path}" once the browser listens; nothing before.
std::optional<std::pair<uint16_t, std::string>> read_active_port(const std::string& folder) {
  auto text = file::read_all(folder + "/profile/DevToolsActivePort", 4096);
  if (!text) return std::nullopt;
  auto nl = text->find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string_view port_text = std::string_view(*text).substr(0, nl);
  std::string_view path = std::string_view(*text).substr(nl + 1);
  if (auto end = path.find('\n'); end != std::string_view::npos) path = path.substr(0, end);
  // "/devtools/browser/" and a 36-character id: anything shorter is still being written.
  constexpr std::string_view kPrefix = "/devtools/browser/";
  if (path.size() != kPrefix.size() + 36 || !path.starts_with(kPrefix)) return std::nullopt;
  for (char c : path.substr(kPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return std::nullopt;
  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return std::pair{static_cast<uint16_t>(port), std::string(path)};
}

std::string last_line(const std::string& path) {
  auto text = file::read_all(path, 1 << 20);
  if (!text) return {};
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  auto nl = t.rfind('\n');
  return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

}  // namespace

std::expected<LaunchConfig, std::string> launch_config(uint32_t width, uint32_t height,
                                                       const std::vector<std::string>& extra_args) {
  LaunchConfig cfg;
  cfg.executable = find_on_path();
  if (cfg.executable.empty())
    return std::unexpected(std::string("could not find a browser executable (chromium, google-chrome) on PATH"));
  cfg.args = {"--remote-debugging-port=0",
              "--remote-debugging-address=127.0.0.1",
              fmt::format("--window-size={},{}", width, height),
              "--disable-gpu",
              "--disable-background-networking",
              "--disable-default-apps",
              "--disable-extensions",
              "--disable-sync",
              "--no-first-run",
              "--no-default-browser-check",
              "--noerrdialogs",
              "--password-store=basic",
              "--use-mock-keychain",
              "--mute-audio",
              // The address bar's suggestion popups are web pages of their own, loaded in a
              // renderer at start though a headless window never shows them: about a second
              // of processor time taken from the page in the first seconds.
              "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup"};
  if (geteuid() == 0) cfg.args.push_back("--no-sandbox");
  cfg.args.insert(cfg.args.end(), extra_args.begin(), extra_args.end());
  return cfg;
}

boost::asio::awaitable<std::expected<std::unique_ptr<BrowserProcess>, std::string>> BrowserProcess::start(
    LaunchConfig config) {
  auto made = file::PrivateTempDir::create("vek-chromium-");
  if (!made) co_return std::unexpected(fmt::format("private folder: {}", made.error().message()));
  const std::string folder = made->release().string();  // removed by remove_folder, with retries
  if (private_tmp_fits(folder) && mkdir((folder + "/tmp").c_str(), 0700) != 0) {
    const std::string why = std::strerror(errno);
    remove_folder(folder);
    co_return std::unexpected(fmt::format("private folder: {}", why));
  }
  auto pid = spawn(config, folder);
  if (!pid) {
    remove_folder(folder);
    co_return std::unexpected(pid.error());
  }
  remember(*pid, folder);
  std::unique_ptr<BrowserProcess> proc(new BrowserProcess(*pid, folder));
  const auto deadline = std::chrono::steady_clock::now() + config.startup_limit;
  while (true) {
    if (auto active = read_active_port(folder)) {
      proc->port_ = active->first;
      proc->path_ = std::move(active->second);
      co_return proc;
    }
    int status = 0;
    pid_t r = waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      std::string why = WIFEXITED(status) ? fmt::format("exited with status {}", WEXITSTATUS(status))
                                          : fmt::format("ended by signal {}", WTERMSIG(status));
      std::string detail = last_line(folder + "/stderr.log");
      proc->pid_ = 0;
      forget(*pid);
      remove_folder(folder);
      co_return std::unexpected(detail.empty() ? fmt::format("{} {} before DevTools was ready", config.executable, why)
                                               : fmt::format("{} {} before DevTools was ready: {}", config.executable, why,
                                                             detail));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(
          fmt::format("{} did not open DevTools within {} ms", config.executable, config.startup_limit.count()));
    co_await async::sleep_for(std::chrono::milliseconds(25));
  }
}

bool BrowserProcess::exited() const {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

BrowserProcess::~BrowserProcess() {
  if (pid_ > 0) {
    kill_and_reap(pid_);
    forget(pid_);
  }
  remove_folder(folder_);
}

}  // namespace vek::browser
