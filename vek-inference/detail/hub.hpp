// The Hugging Face Hub download client: answers with the path of a repository file (revision
// "main") in the hub cache, downloading it first when the cache does not hold it. Downloads
// resume from what an earlier, interrupted transfer left, and a file enters the cache only
// whole (size checked, and the SHA-256 when the hub names it), so a cache path handed out always
// names a complete copy. The access token goes only to the hub's own origin, never to a host a
// redirect leads to.
//
// The cache has the hub's published layout: "models--{owner}--{name}" with "blobs",
// "snapshots/{commit}" (links into the blobs) and "refs/main". Every path made from a name
// that came from outside (repository ids, file names, the hub's commit and ETag headers) is
// checked to stay inside the cache.
//
// A client may be used from several threads; `get` blocks. Two processes or threads fetching
// the same file take turns on a lock file beside the blob. In a blocking-pool job whose waiter
// stops waiting (vek-base/async/stop.hpp), `get` gives up within a chunk, keeping the partial
// transfer for the next call to resume from.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vek-base/error.hpp"

namespace vek::http {
class Client;
}

namespace vek::inference {

inline constexpr std::string_view kDefaultHubEndpoint = "https://huggingface.co";

// The cache root: `HF_HOME` when set (the empty value meaning the current folder), otherwise
// `HOME`/.cache/huggingface ("." for an unset or non-UTF-8 `HOME`).
std::filesystem::path hf_cache_root();
// The root joined with "hub".
std::filesystem::path hf_hub_dir();
// "models--{}" inside `hub`, every "/" of the id replaced by "--".
std::filesystem::path hf_repo_folder(const std::filesystem::path& hub, std::string_view repo);

// The trimmed text of "refs/main" in a repository folder of the cache, when it reads (a regular
// file of at most 4 KiB). Not checked: callers check it before they make a path of it.
std::optional<std::string> hf_main_ref(const std::filesystem::path& repo_folder);

struct HubSettings {
  std::string endpoint;                // the hub's base address, without a trailing "/"
  std::filesystem::path cache_dir;     // the hub folder of the cache
  std::optional<std::string> token;    // sent as a bearer token to the hub's own origin
  // The longest wait for a connection, and for any progress of an exchange: a hub that accepts
  // and then stays silent fails after `stall_limit` instead of holding the caller.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::seconds stall_limit{60};
  // `HF_ENDPOINT` (default the public hub), `hf_hub_dir()`, and the token from the file "token"
  // of the cache root when it holds one (a regular file of at most 64 KiB).
  static HubSettings from_environment();
};

class HubClient {
 public:
  explicit HubClient(HubSettings settings);
  ~HubClient();
  HubClient(HubClient&&) noexcept;
  HubClient& operator=(HubClient&&) noexcept;

  // The defaults from the environment. Fails when the endpoint is not an http(s) address.
  static Result<HubClient> create();

  // The cache path of `file` (which may hold "/") in `repo` at "main": from the cache when it
  // holds the file for the commit "main" names, otherwise downloaded first. Blocking.
  Result<std::filesystem::path> get(std::string_view repo, std::string_view file);

  const HubSettings& settings() const { return settings_; }

 private:
  HubSettings settings_;
  std::unique_ptr<http::Client> http_;
};

// Copies `from` to `to` through a private temporary file in `to`'s folder and a rename, so `to`
// is either absent or whole. The error's message is the I/O error's text.
Result<void> copy_file_whole(const std::filesystem::path& from, const std::filesystem::path& to);

// "scheme://host:port" of an address, lower-cased with the default port filled in; empty when
// it is not an absolute http(s) address. Two addresses are one origin when these are equal.
std::string url_origin(std::string_view url);
// A Location header resolved against the address it answered.
std::string resolve_location(std::string_view base, std::string_view location);

// The hub's response headers, read.
// Names the hub hands us that become one path component (commits and ETags): letters, digits,
// "-", "_" and "." only, at most 255 bytes, neither "." nor "..".
bool safe_component(std::string_view s);
// `"abc"` or `W/"abc"` to abc.
std::string clean_etag(std::string_view v);
// A decimal count with optional surrounding blanks, when it fits 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s);
struct ContentRange {
  uint64_t start = 0;
  std::optional<uint64_t> total;
};
// "bytes 10-99/100" or "bytes 10-99/*".
std::optional<ContentRange> parse_content_range(std::string_view v);

}  // namespace vek::inference
