// The hub client: cache lookups, metadata requests with redirects handled by hand (so the token
// stays with the hub), resumable ranged transfers into "{etag}.incomplete", checks, and the
// snapshot links.
#include "vek-inference/detail/hub.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "vek-base/ascii.hpp"
#include "vek-base/async/stop.hpp"
#include "vek-base/file.hpp"
#include "vek-base/http/http_client.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/detail/registry_errors.hpp"

namespace vek::inference {

namespace fs = std::filesystem;

namespace {

// Fetches one file of a model repository into the cache folder and answers with its path under
// "snapshots". HubClient::get looks for a held copy through refs/main, and otherwise has an
// Exchange ask for the file's commit and etag and transfer the content under a lock on that blob.
// The part file is checked and renamed to the blob, the snapshot path is linked to it, and
// refs/main is written last. A part file outlives a broken transfer, and its length tells the next
// call where to resume.
constexpr int kMaxRedirects = 10;
// Further attempts of one transfer within a call, each resuming where the last one broke.
constexpr int kTransferAttempts = 3;
// Files of the cache folders that hold one short line.
constexpr size_t kTokenFileLimit = size_t{64} << 10;
constexpr size_t kRefFileLimit = 4096;

std::unexpected<Error> failure(std::string text) { return std::unexpected(Error(std::move(text))); }
std::unexpected<Error> stopped() { return failure(std::string(async::kStoppedMessage)); }

// Takes the number as an argument, so callers can save errno before a close or another call
// changes it.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A value that is not valid UTF-8 counts as unset, but one that is set and empty comes back as an
// empty string.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Accepts a name that can be used as one path component: ASCII letters, digits, "-", "_" and ".",
// at most 255 bytes, and neither "." nor "..". With "/" refused, a commit or etag from a header
// cannot name a place outside its folder.
bool safe_component(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.size() > 255) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

namespace {

// "owner/name" (or a bare "name"; more slashes are kept as folder levels of the id).
bool valid_repo(std::string_view repo) {
  if (repo.empty()) return false;
  size_t start = 0;
  // "<=" lets the loop also see the empty part after a trailing slash: "owner/" gives "owner" and
  // then "", which is refused.
  while (start <= repo.size()) {
    size_t end = repo.find('/', start);
    if (end == std::string_view::npos) end = repo.size();
    if (!safe_component(repo.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// A relative path of plain components: no "", ".", ".." parts, no NUL, no leading "/".
bool valid_file(std::string_view file) {
  if (!file::is_contained_relative(file)) return false;
  size_t start = 0;
  // Goes one step past the last slash as in valid_repo, so "dir/" is tested for its empty last
  // part too.
  while (start <= file.size()) {
    size_t end = file.find('/', start);
    if (end == std::string_view::npos) end = file.size();
    if (!file::is_plain_component(file.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

std::string percent_encode_path(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, since a negative char would index outside `hex`. UTF-8 is encoded
  // byte by byte ("é" becomes "%C3%A9"), and "/" is kept so that the folder levels survive.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// Brings the spellings of an etag to the bare value that names the blob: W/"abc" and "abc" in
// quotes both give abc. The weak mark has to go first, as it stands before the opening quote.
std::string clean_etag(std::string_view v) {
  v = ascii::trim(v);
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The whole trimmed text must be a number: "", "12x", "-1" and values beyond 64 bits give nothing
// instead of a partial result.
std::optional<uint64_t> parse_u64(std::string_view s) {
  s = ascii::trim(s);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<ContentRange> parse_content_range(std::string_view v) {
  v = ascii::trim(v);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto start = parse_u64(v.substr(0, dash));
  if (!start) return std::nullopt;
  ContentRange r{*start, std::nullopt};
  auto total = v.substr(slash + 1);
  if (total != "*") {
    auto t = parse_u64(total);
    if (!t) return std::nullopt;
    r.total = t;
  }
  return r;
}

namespace {

// Capitals are refused because the value is later compared with the lower-case text sha256_file
// makes.
bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Reads 64 KB at a time, so the memory used does not grow with the file.
Result<std::string> sha256_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_kind(ErrorKind::io, "{}", hub_errors::cache_io(p.string(), errno_text(errno)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::array<char, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      EVP_MD_CTX_free(ctx);
      return fail_kind(ErrorKind::io, "{}", hub_errors::cache_io(p.string(), errno_text(err)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// A missing file counts as 0 bytes, which makes a transfer without a part file start at the
// beginning.
uint64_t file_size_or_zero(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Follows links, so a snapshot link whose blob was deleted counts as absent and the file is
// fetched again.
bool exists_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

Result<void> make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail_kind(ErrorKind::io, "{}", hub_errors::cache_io(p.string(), ec.message()));
  return {};
}

// An exclusive lock on a file beside the blob, held for the object's life.
class FileLock {
 public:
  // Waits as long as another holder keeps the lock. The lock belongs to this open of the file, so
  // it also keeps apart two threads that each open it. The lock file itself is left in place on
  // release.
  static Result<FileLock> take(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail_kind(ErrorKind::io, "{}", hub_errors::cache_io(p.string(), errno_text(errno)));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail_kind(ErrorKind::io, "{}", hub_errors::cache_io(p.string(), errno_text(err)));
    }
    return FileLock(fd);
  }
  // The source is left with -1, so its destructor does not close the descriptor and release the
  // lock early.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// What the metadata request says about one file.
struct FileMeta {
  // Names the snapshot folder and is what refs/main will hold.
  std::string commit;
  // Already cleaned by clean_etag; it names the blob, its lock and its part file.
  std::string etag;
  // Unset when the hub gave no usable size; get then skips its size check.
  std::optional<uint64_t> size;
  // The address reached after the hub's own redirects, where the transfer starts.
  std::string download_url;
};

}  // namespace

Result<void> copy_file_whole(const fs::path& from, const fs::path& to) {
  auto io_fail = [](int err) { return fail_kind(ErrorKind::io, "{}", errno_text(err)); };
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return io_fail(errno);
  // Made beside the target so that the rename stays within one file system and replaces the target
  // in one step.
  auto out = file::create_temp_beside(to, "partial");
  if (!out) {
    ::close(in);
    return fail(out.error());
  }
  Result<void> copied;
  std::array<char, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = io_fail(errno);
      break;
    }
    if (n == 0) break;
    copied = file::write_fully(out->fd, std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!copied) break;
  }
  ::close(in);
  // The content must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (copied && ::fsync(out->fd) != 0) copied = io_fail(errno);
  // The close comes first in the condition so that it runs after a failure too; its own error
  // counts when nothing failed before.
  if (::close(out->fd) != 0 && copied) copied = io_fail(errno);
  if (copied && ::rename(out->path.c_str(), to.c_str()) != 0) copied = io_fail(errno);
  if (!copied) ::unlink(out->path.c_str());
  return copied;
}

fs::path hf_cache_root() {
  // A variable that is set but empty means the current folder, not the home folder's cache.
  if (auto home = env_text("HF_HOME")) return home->empty() ? fs::path(".") : fs::path(*home);
  auto home = env_text("HOME");
  return fs::path(home ? *home : std::string(".")) / ".cache" / "huggingface";
}

fs::path hf_hub_dir() { return hf_cache_root() / "hub"; }

// "owner/name" becomes "models--owner--name" under the hub folder.
fs::path hf_repo_folder(const fs::path& hub, std::string_view repo) {
  std::string name = "models--";
  for (char c : repo) {
    if (c == '/')
      name += "--";
    else
      name.push_back(c);
  }
  return hub / name;
}

std::string url_origin(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string scheme = ascii::lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = url.substr(sep + 3);
  // Cut at the path, query or fragment first, so that an "@" or ":" further on is not mistaken for
  // part of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  std::string port;
  // The colons within a bracketed IPv6 address are not port separators, so the port is looked for
  // after the closing bracket.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return {};
    host = std::string(rest.substr(0, close + 1));
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = std::string(rest.substr(close + 2));
  } else {
    size_t colon = rest.rfind(':');
    host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(rest.substr(colon + 1));
  }
  if (host.empty()) return {};
  host = ascii::lower(host);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + host + ":" + port;
}

std::string resolve_location(std::string_view base, std::string_view loc) {
  if (loc.find("://") != std::string_view::npos) return std::string(loc);
  size_t sep = base.find("://");
  if (sep == std::string_view::npos) return std::string(loc);
  std::string_view scheme = base.substr(0, sep);
  size_t path_start = base.find('/', sep + 3);
  std::string_view authority_end = path_start == std::string_view::npos ? base : base.substr(0, path_start);
  if (loc.starts_with("//")) return fmt::format("{}:{}", scheme, loc);
  if (loc.starts_with("/")) return fmt::format("{}{}", authority_end, loc);
  std::string_view path = path_start == std::string_view::npos ? std::string_view("/") : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  path = path.substr(0, path.rfind('/') + 1);
  return fmt::format("{}{}{}", authority_end, path, loc);
}

// Returns the trimmed text as it stands; the caller checks that it can serve as a folder name.
std::optional<std::string> hf_main_ref(const fs::path& repo_folder) {
  auto text = file::read_all(repo_folder / "refs" / "main", kRefFileLimit);
  if (!text) return std::nullopt;
  return std::string(ascii::trim(*text));
}

// Trailing slashes are taken off the address because get puts its own "/" after it. A token file
// that is blank counts as no token.
HubSettings HubSettings::from_environment() {
  HubSettings s;
  std::string endpoint = env_text("HF_ENDPOINT").value_or(std::string(kDefaultHubEndpoint));
  while (endpoint.ends_with('/')) endpoint.pop_back();
  s.endpoint = std::move(endpoint);
  s.cache_dir = hf_hub_dir();
  if (auto text = file::read_all(hf_cache_root() / "token", kTokenFileLimit)) {
    auto t = ascii::trim(*text);
    if (!t.empty()) s.token = std::string(t);
  }
  return s;
}

HubClient::HubClient(HubSettings settings) : settings_(std::move(settings)) {
  http::ClientOptions opts;
  opts.timeout = std::chrono::milliseconds(0);  // weights take as long as they take; the stall limit guards
  opts.connect_timeout = settings_.connect_timeout;
  opts.low_speed_time = settings_.stall_limit;
  opts.user_agent = "vek-hub/1";
  http_ = std::make_unique<http::Client>(opts);
}
HubClient::~HubClient() = default;
HubClient::HubClient(HubClient&&) noexcept = default;
HubClient& HubClient::operator=(HubClient&&) noexcept = default;

Result<HubClient> HubClient::create() {
  auto s = HubSettings::from_environment();
  // Refused here because the origin of this address later decides which requests carry the token.
  if (url_origin(s.endpoint).empty()) return fail("invalid hub address {:?}", s.endpoint);
  // A token that cannot stand in a header is dropped, and the client then works without one.
  if (s.token && !http::valid_header_value(*s.token)) s.token.reset();
  return HubClient(std::move(s));
}

namespace {

// Appends the body of `r` to `part` (truncated first when `have` is zero) chunk by chunk,
// counting into `have`; a body longer than `total` is refused before it fills the disk, and a
// stop request ends it after the chunk in hand. The file is closed whatever happens. The
// answer holds the transport's text when the body broke off, nothing when it ended.
Result<std::optional<std::string>> append_body(http::Response& r, const fs::path& part, uint64_t& have,
                                               std::optional<uint64_t> total) {
  auto io_fail = [&](int err) { return fail_kind(ErrorKind::io, "{}", hub_errors::cache_io(part.string(), errno_text(err))); };
  // Appending keeps the bytes of an earlier attempt; with `have` at 0 whatever the file held is
  // discarded.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (have == 0 ? O_TRUNC : O_APPEND);
  int fd = ::open(part.c_str(), flags, 0644);
  if (fd < 0) return io_fail(errno);
  Result<std::optional<std::string>> out{std::nullopt};
  for (;;) {
    auto chunk = r.next_chunk();
    if (!chunk) {
      out = std::optional<std::string>(chunk.error().message);
      break;
    }
    // A chunk without a value is the regular end of the body.
    if (!*chunk) break;
    const std::string& data = **chunk;
    // Compares with the room left, which cannot wrap: with a total of 100 and 90 held, a chunk of
    // 11 is refused before it is written.
    if (total && data.size() > *total - std::min(have, *total)) {
      out = failure(hub_errors::body_too_long(*total));
      break;
    }
    if (auto w = file::write_fully(fd, data); !w) {
      out = fail(w.error().reworded(hub_errors::cache_io(part.string(), w.error().message)));
      break;
    }
    // Counted after the write succeeded, so `have` does not run ahead of the file.
    have += data.size();
    if (async::stop_requested()) {
      out = stopped();
      break;
    }
  }
  // Also done after a break or a stop, since the part is kept and a later call relies on its
  // length.
  int sync_err = ::fsync(fd) != 0 ? errno : 0;
  int close_err = ::close(fd) != 0 ? errno : 0;
  if (out && (sync_err || close_err)) return io_fail(sync_err ? sync_err : close_err);
  return out;
}

// The requests of one get call. It borrows the client's settings and HTTP client, so both must
// outlive it.
struct Exchange {
  const HubSettings& settings;
  http::Client& http;
  std::string hub_origin = url_origin(settings.endpoint);
  // The running job's: a request waiting for the hub gives up once its caller stopped waiting.
  async::StopFlag stop = async::job_stop_flag();

  http::Headers headers_for(std::string_view url, std::optional<uint64_t> range_from, bool probe) const {
    http::Headers h;
    // Sizes and range offsets have to count the file's own bytes, which a compressed answer would
    // upset.
    h.push_back({"Accept-Encoding", "identity"});
    // A probe asks for one byte, and the Content-Range of the answer then tells the full size. A
    // transfer from 0 sends no range at all.
    if (probe)
      h.push_back({"Range", "bytes=0-0"});
    else if (range_from && *range_from > 0)
      h.push_back({"Range", fmt::format("bytes={}-", *range_from)});
    // The token is the hub's: a CDN or any other host a redirect names never sees it.
    if (settings.token && url_origin(url) == hub_origin) h.push_back({"Authorization", "Bearer " + *settings.token});
    return h;
  }

  // Follows redirects as long as they stay on the hub and stops at the first that leads elsewhere,
  // taking the file's identity from that answer. The first request and ten redirects are allowed.
  Result<FileMeta> metadata(std::string url) {
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
      http::Request req;
      req.url = url;
      req.headers = headers_for(url, std::nullopt, true);
      req.cancel = stop;
      // Only the status and headers matter: the body is never read, so a hub that ignores the
      // range and sends a whole (or endless) file costs nothing.
      auto resp = http.open(req);
      if (!resp) return fail(resp.error().to_error().reworded(hub_errors::transport(url, resp.error().message)));
      int st = (*resp)->status();
      auto header = [&](std::string_view n) { return (*resp)->header(n); };
      if (st >= 300 && st < 400) {
        auto loc = header("Location");
        if (!loc || loc->empty()) return failure(hub_errors::bad_redirect(""));
        std::string next = resolve_location(url, *loc);
        if (url_origin(next).empty()) return failure(hub_errors::bad_redirect(*loc));
        // Still the hub, so the next answer is asked for the file's identity instead of this one.
        if (url_origin(next) == hub_origin) {
          url = std::move(next);
          continue;
        }
        // Off the hub (a content host): this answer already carries the file's identity.
        FileMeta m;
        auto commit = header("X-Repo-Commit");
        auto etag = header("X-Linked-Etag") ? header("X-Linked-Etag") : header("ETag");
        if (!commit) return failure(hub_errors::missing_header("X-Repo-Commit"));
        if (!etag) return failure(hub_errors::missing_header("ETag"));
        m.commit = std::string(ascii::trim(*commit));
        m.etag = clean_etag(*etag);
        if (auto sz = header("X-Linked-Size")) m.size = parse_u64(*sz);
        m.download_url = std::move(next);
        return m;
      }
      if (st != 200 && st != 206) return failure(hub_errors::status(http::status_text(st), url));
      FileMeta m;
      auto commit = header("X-Repo-Commit");
      // The linked etag wins when both are sent, and the same choice is made for a redirect above.
      auto etag = header("X-Linked-Etag") ? header("X-Linked-Etag") : header("ETag");
      if (!commit) return failure(hub_errors::missing_header("X-Repo-Commit"));
      if (!etag) return failure(hub_errors::missing_header("ETag"));
      m.commit = std::string(ascii::trim(*commit));
      m.etag = clean_etag(*etag);
      // The order matters: for a 206 the Content-Length would be that of the single byte asked
      // for, so the total comes from Content-Range, and Content-Length is used for a full answer.
      if (auto sz = header("X-Linked-Size")) {
        m.size = parse_u64(*sz);
      } else if (st == 206) {
        if (auto cr = header("Content-Range"))
          if (auto r = parse_content_range(*cr)) m.size = r->total;
      } else if (auto cl = header("Content-Length")) {
        m.size = parse_u64(*cl);
      }
      m.download_url = std::move(url);
      return m;
    }
    return failure(std::string(hub_errors::too_many_redirects));
  }

  // Opens the transfer from `from` on, following redirects by hand.
  Result<std::unique_ptr<http::Response>> open_transfer(std::string url, uint64_t from) {
    // Unlike metadata this also follows redirects off the hub. The headers are built anew for each
    // address, so the token is decided again at each step.
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
      http::Request req;
      req.url = url;
      req.headers = headers_for(url, from, false);
      req.cancel = stop;
      auto resp = http.open(req);
      if (!resp) return fail(resp.error().to_error().reworded(hub_errors::transport(url, resp.error().message)));
      int st = (*resp)->status();
      if (st >= 300 && st < 400) {
        auto loc = (*resp)->header("Location");
        if (!loc || loc->empty()) return failure(hub_errors::bad_redirect(""));
        std::string next = resolve_location(url, *loc);
        if (url_origin(next).empty()) return failure(hub_errors::bad_redirect(*loc));
        url = std::move(next);
        continue;
      }
      // 416 is passed on as an answer, because transfer can tell from it whether to start over.
      if (st == 200 || st == 206 || st == 416) return std::move(*resp);
      return failure(hub_errors::status(http::status_text(st), url));
    }
    return failure(std::string(hub_errors::too_many_redirects));
  }

  // Brings `part` up to the whole file, resuming from its current length. A stop request ends
  // it with `part` kept, as a broken transfer keeps it, for the next call to resume from.
  Result<void> transfer(const FileMeta& meta, const fs::path& part) {
    uint64_t have = file_size_or_zero(part);
    // A part longer than the announced size cannot be a beginning of this file, so it is started
    // afresh.
    if (meta.size && have > *meta.size) have = 0;
    std::optional<uint64_t> total = meta.size;
    std::string last_break;
    int restarts = 0;
    for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
      if (total && have == *total) return {};
      if (async::stop_requested()) return stopped();
      auto resp = open_transfer(meta.download_url, have);
      if (!resp) return fail(resp.error());
      http::Response& r = **resp;
      int st = r.status();
      bool restart = false;
      if (st == 416) {
        // Nothing beyond what we hold: whole if the size agrees, otherwise start over.
        if (total && have == *total) return {};
        have = 0;
        restart = true;
      } else if (st == 206) {
        auto cr = r.header("Content-Range");
        auto range = cr ? parse_content_range(*cr) : std::nullopt;
        // The bytes are appended, so an answer that starts elsewhere would put them at the wrong
        // place in the file.
        if (!range || range->start != have) {
          have = 0;
          restart = true;
        } else if (range->total) {
          // The total sent with the content replaces the announced one here; get still compares
          // the finished part with the announced size.
          total = range->total;
        }
      } else {
        have = 0;  // a full answer replaces whatever was there
        if (!total)
          if (auto cl = r.header("Content-Length")) total = parse_u64(*cl);
      }
      if (restart) {
        // A part that does not exist yet is as good as an empty one.
        if (::truncate(part.c_str(), 0) != 0 && errno != ENOENT)
          return fail_kind(ErrorKind::io, "{}", hub_errors::cache_io(part.string(), errno_text(errno)));
        // A refused range is not a broken transfer, but a host that keeps refusing is unusable.
        if (++restarts > 2) return failure(hub_errors::bad_header("Content-Range"));
        // Undoes the loop's count, so a restart does not use up an attempt. `restarts` keeps this
        // from going on for ever: the third one ends the transfer.
        --attempt;
        continue;
      }
      // Kept to tell a break with progress, which is worth resuming, from one that brought
      // nothing.
      uint64_t before = have;
      auto body = append_body(r, part, have, total);
      if (!body) return fail(body.error());
      if (async::stop_requested()) return stopped();  // the break was the stop's
      bool broke = body->has_value();
      if (broke) last_break = std::move(**body);
      if (!broke) {
        if (total && have != *total) {
          // A body that ended early without an error: treat it as a break and resume.
          if (have < *total) {
            last_break = hub_errors::size_mismatch(have, *total);
            if (have == before) break;
            continue;
          }
          return failure(hub_errors::size_mismatch(have, *total));
        }
        return {};
      }
      if (have == before) break;  // no progress: trying again would only repeat the failure
    }
    // Reached when the attempts are used up or one of them brought no new bytes; the part stays
    // for the next call.
    return failure(hub_errors::broken(have, total.value_or(have), last_break));
  }
};

}  // namespace

// Answers with the snapshot path of a file, downloading it when it is not held. Both names are
// checked before they become part of a path or an address.
Result<fs::path> HubClient::get(std::string_view repo, std::string_view file) {
  if (!valid_repo(repo)) return failure(hub_errors::bad_repo(repo));
  if (!valid_file(file)) return failure(hub_errors::bad_file(file));
  const fs::path repo_dir = hf_repo_folder(settings_.cache_dir, repo);
  const fs::path refs = repo_dir / "refs" / "main";

  // Held already for the commit "main" names: no request at all.
  if (auto commit = hf_main_ref(repo_dir)) {
    // The commit comes from a file on disk, so it is checked before it is joined to a path.
    if (safe_component(*commit)) {
      fs::path p = repo_dir / "snapshots" / *commit / file;
      // A held file is returned without asking whether "main" has moved on since.
      if (exists_followed(p)) return p;
    }
  }

  Exchange ex{settings_, *http_};
  auto meta = ex.metadata(fmt::format("{}/{}/resolve/main/{}", settings_.endpoint, repo, percent_encode_path(file)));
  if (!meta) return fail(meta.error());
  // Both values come from the network and become file names below.
  if (!safe_component(meta->commit)) return failure(hub_errors::bad_header("X-Repo-Commit"));
  if (!safe_component(meta->etag)) return failure(hub_errors::bad_header("ETag"));

  const fs::path pointer = repo_dir / "snapshots" / meta->commit / file;
  const fs::path blobs = repo_dir / "blobs";
  const fs::path blob = blobs / meta->etag;
  // When the snapshot already has the file, just refs/main needs bringing up to date.
  if (!exists_followed(pointer)) {
    if (auto r = make_dirs(blobs); !r) return fail(r.error());
    if (!exists_followed(blob)) {
      fs::path lock_path = blobs / (meta->etag + ".lock");
      auto lock = FileLock::take(lock_path);
      if (!lock) return fail(lock.error());
      // Looked at again under the lock: another process may have finished the same blob while this
      // one waited.
      if (!exists_followed(blob)) {
        fs::path part = blobs / (meta->etag + ".incomplete");
        if (auto r = ex.transfer(*meta, part); !r) return fail(r.error());
        // A part of the wrong size is deleted, or the next call would resume from it.
        if (meta->size && file_size_or_zero(part) != *meta->size) {
          uint64_t got = file_size_or_zero(part);
          ::unlink(part.c_str());
          return failure(hub_errors::size_mismatch(got, *meta->size));
        }
        // LFS files are named by their SHA-256; a blob that does not match is never kept.
        if (is_sha256_hex(meta->etag)) {
          auto digest = sha256_file(part);
          if (!digest) return fail(digest.error());
          if (*digest != meta->etag) {
            ::unlink(part.c_str());
            return failure(std::string(hub_errors::checksum_mismatch));
          }
        }
        // Done last and within one folder, so a blob appears under its final name complete and
        // checked.
        if (::rename(part.c_str(), blob.c_str()) != 0)
          return fail_kind(ErrorKind::io, "{}", hub_errors::cache_io(blob.string(), errno_text(errno)));
      }
    }
    if (auto r = make_dirs(pointer.parent_path()); !r) return fail(r.error());
    // Relative link from snapshots/{commit}/{file} to blobs/{etag}.
    fs::path target = "..";
    // One more level up for each folder in the file's name: "a/b.bin" gives
    // "../../../blobs/{etag}", from "a" over the commit and "snapshots" to the repository folder.
    for (char c : file)
      if (c == '/') target /= "..";
    target = target / ".." / "blobs" / meta->etag;
    std::error_code ec;
    fs::remove(pointer, ec);  // a dangling link left by a deleted blob
    fs::create_symlink(target, pointer, ec);
    // Where links cannot be made, the snapshot gets a copy of its own.
    if (ec) {
      if (auto r = copy_file_whole(blob, pointer); !r)
        return fail(r.error().reworded(hub_errors::cache_io(pointer.string(), r.error().message)));
    }
  }
  if (auto r = make_dirs(refs.parent_path()); !r) return fail(r.error());
  // Written after the snapshot is in place, so a failure before this point leaves the old commit
  // in force for the lookup at the top.
  if (auto r = file::write_atomic(refs, meta->commit); !r) return fail(r.error());
  return pointer;
}

}  // namespace vek::inference
