// The hub client against the fake hub: cache layout, redirects and the token, resumed and
// checked transfers, and the errors it gives.
#include "vek-inference/detail/hub.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "records/json/json.hpp"
#include "tests/fakes/fake_hub.hpp"
#include "tests/fakes/fifo_watchdog.hpp"
#include "tests/fakes/libc_spy.hpp"
#include "vek-base/file.hpp"
#include "vek-base/text.hpp"

namespace vek::inference {
namespace {

namespace fs = std::filesystem;

// Exercises the hub client end to end: a test starts a fake hub from a JSON config, points a
// client at it and at a temporary cache, then checks the returned path, the files on disk and the
// requests the hub logged. Clients made from one environment share the cache directory, so a later
// client sees what an earlier one left there. The settings tests change process-wide environment
// variables instead, and the last test covers whole-file copying. Payloads come from a fixed
// xorshift sequence, so each run downloads the same bytes.
std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// One logged request. An empty range or auth means the log entry had no string under that key,
// which lets the tests tell an unsent token from a sent one.
struct Request {
  std::string server, path;
  std::optional<std::string> range, auth;
};

// Keeps the hub's log order, which the redirect and resume tests rely on. The server and path keys
// are dereferenced unchecked, so each entry must be valid JSON that holds both.
std::vector<Request> parse_requests(const testing::FakeHub& hub) {
  std::vector<Request> out;
  for (const auto& line : hub.requests()) {
    auto v = *json::parse(line);
    // A key that is absent and a key that holds a non-string value such as null both come back as
    // nullopt.
    auto opt = [&](const char* k) -> std::optional<std::string> {
      const auto* x = v.find(k);
      return x && x->is_string() ? std::optional(x->as_string()) : std::nullopt;
    };
    out.push_back({v.find("server")->as_string(), v.find("path")->as_string(), opt("range"), opt("auth")});
  }
  return out;
}

// 200000 bytes leaves room for several broken transfers of 40000 each, while the small body is
// exactly 8 bytes, the size the oversized-answer test expects in its message.
const std::string kBig = bytes(200'000, 1);
const std::string kSmall = "{\"a\": 1}";

// The extra text is spliced in just before the closing brace of the outer object, so it must be
// empty or begin with a comma, as in ,"silent":["org/quiet"]. Doubled braces are literal braces to
// fmt. Bodies travel as base64 because the big one holds arbitrary bytes that JSON text could not
// carry.
std::string config(std::string_view extra = "") {
  return fmt::format(R"({{"token":"sekrit","files":[)"
                     R"({{"repo":"org/model","file":"big.bin","b64":"{}","lfs":true}},)"
                     R"({{"repo":"org/model","file":"sub/small.json","b64":"{}"}},)"
                     R"({{"repo":"org/private","file":"small.json","b64":"{}"}}],)"
                     R"("private":["org/private"],"renamed":{{"org/old":"org/model"}}{}}})",
                     base64_encode(kBig), base64_encode(kSmall), base64_encode(kSmall), extra);
}

// The member order matters: cache is built from dir, so dir has to be declared first.
struct Env {
  testing::TempDir dir;
  fs::path cache = dir.path() / "hf";
  // Each call builds a fresh client over the same cache directory, so anything that carries over
  // between two of them, such as a partly fetched file, must come from disk. With token false the
  // setting keeps its default.
  HubClient client(const testing::FakeHub& hub, bool token = true, std::chrono::seconds stall_limit = std::chrono::seconds(60)) {
    HubSettings s;
    s.endpoint = hub.url();
    s.cache_dir = cache / "hub";
    if (token) s.token = "sekrit";
    s.stall_limit = stall_limit;
    return HubClient(std::move(s));
  }
};

// The open descriptors of this process that name `p`.
int descriptors_on(const fs::path& p) {
  int n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target == p) ++n;
  }
  return n;
}

// An origin is scheme, lower-case host and explicit port: https without a port gains 443, and user
// information is dropped. An address that is relative or not http(s) gives an empty origin.
TEST(HubOrigin, ComparesSchemeHostAndPort) {
  EXPECT_EQ(url_origin("https://HuggingFace.co/a/b"), "https://huggingface.co:443");
  EXPECT_EQ(url_origin("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(url_origin("http://user@evil.example:80/x"), "http://evil.example:80");
  EXPECT_NE(url_origin("http://127.0.0.1:1/x"), url_origin("http://127.0.0.1:2/x"));
  EXPECT_EQ(url_origin("ftp://x/y"), "");
  EXPECT_EQ(url_origin("/relative"), "");
  // A location starting with a slash replaces the whole path and query, a bare name replaces only
  // the last segment, and a double slash keeps just the scheme.
  EXPECT_EQ(resolve_location("http://h:1/a/b/c?q", "/x/y"), "http://h:1/x/y");
  EXPECT_EQ(resolve_location("http://h:1/a/b/c", "d"), "http://h:1/a/b/d");
  EXPECT_EQ(resolve_location("https://h/a", "//cdn/z"), "https://cdn/z");
  EXPECT_EQ(resolve_location("http://h/a", "https://o/z"), "https://o/z");
}

TEST(HubClient, DownloadsIntoTheCacheLayoutAndSendsTheTokenOnlyToTheHub) {
  testing::FakeHub hub(config());
  Env env;
  auto c = env.client(hub);
  auto big = c.get("org/model", "big.bin");
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(*file::read_all(*big), kBig);
  const fs::path repo = env.cache / "hub" / "models--org--model";
  EXPECT_EQ(*big, repo / "snapshots" / "0123456789abcdef0123456789abcdef01234567" / "big.bin");
  // The snapshot entry is a link, and refs/main holds the commit id that names the snapshot
  // directory.
  EXPECT_TRUE(fs::is_symlink(*big));
  EXPECT_EQ(*file::read_all(repo / "refs" / "main"), "0123456789abcdef0123456789abcdef01234567");
  auto small = c.get("org/model", "sub/small.json");
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(*file::read_all(*small), kSmall);
  // No partial or lock leftovers beyond the lock files.
  for (auto& e : fs::directory_iterator(repo / "blobs"))
    EXPECT_FALSE(e.path().string().ends_with(".incomplete")) << e.path();

  // Guards the loop below: without a request to the content server, the check that it gets no
  // token would pass without testing anything.
  bool content_seen = false;
  for (const auto& r : parse_requests(hub)) {
    if (r.server == "hub") {
      EXPECT_EQ(r.auth, "Bearer sekrit") << r.path;
    } else {
      content_seen = true;
      EXPECT_FALSE(r.auth) << "token leaked to " << r.path;
    }
  }
  EXPECT_TRUE(content_seen);

  // Held in the cache: the next call makes no request.
  size_t before = hub.requests().size();
  ASSERT_TRUE(c.get("org/model", "big.bin"));
  EXPECT_EQ(hub.requests().size(), before);
}

TEST(HubClient, FollowsSameOriginRedirectsWithTheToken) {
  testing::FakeHub hub(config());
  Env env;
  auto c = env.client(hub);
  auto r = c.get("org/old", "sub/small.json");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*file::read_all(*r), kSmall);
  auto reqs = parse_requests(hub);
  // Entry 0 is the request for the old name and entry 1 the redirected one, so two entries must
  // exist before indexing.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/org/model/resolve/main/sub/small.json");
  EXPECT_EQ(reqs[1].auth, "Bearer sekrit");
}

TEST(HubClient, ErrorsNameTheStatusAndTheAddress) {
  testing::FakeHub hub(config());
  Env env;
  auto missing = env.client(hub).get("org/model", "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "404 Not Found from " + hub.url() + "/org/model/resolve/main/nope.json");
  auto gated = env.client(hub, false).get("org/private", "small.json");
  ASSERT_FALSE(gated);
  EXPECT_TRUE(gated.error().message.starts_with("401 Unauthorized")) << gated.error().message;
  // The same file succeeds once the token is sent, which ties the 401 above to the missing token.
  EXPECT_TRUE(env.client(hub).get("org/private", "small.json"));
  // Names that are empty, start with a slash, or contain an empty, dot or dot-dot segment must
  // give an error.
  for (const char* bad : {"../x", "/abs", "a//b", "a/./b", ""}) EXPECT_FALSE(env.client(hub).get("org/model", bad)) << bad;
  for (const char* bad : {"..", "org/..", "a/b/../c", ""}) EXPECT_FALSE(env.client(hub).get(bad, "f")) << bad;
}

TEST(HubClient, ABrokenTransferResumesFromWhatArrived) {
  // Each transfer breaks after 40000 bytes: three attempts leave 120000 of 200000 and fail.
  testing::FakeHub hub(config(R"(,"breaks":[{"repo":"org/model","file":"big.bin","counts":[40000,40000,40000]}])"));
  Env env;
  auto first = env.client(hub).get("org/model", "big.bin");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message.starts_with("transfer broke after 120000 of 200000 bytes")) << first.error().message;
  const fs::path repo = env.cache / "hub" / "models--org--model";
  EXPECT_FALSE(fs::exists(repo / "snapshots"));  // nothing handed out, nothing linked

  auto second = env.client(hub).get("org/model", "big.bin");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*file::read_all(*second), kBig);
  std::vector<std::string> ranges;
  for (const auto& r : parse_requests(hub))
    if (r.server == "content") ranges.push_back(r.range.value_or("-"));
  // The first call makes three requests, from 0, 40000 and 80000. The second call uses a new
  // client and asks from 120000, so the offset was recovered from the cache. The dash stands for a
  // request without a range.
  EXPECT_EQ(ranges, (std::vector<std::string>{"-", "bytes=40000-", "bytes=80000-", "bytes=120000-"}));
}

TEST(HubClient, AFileThatDoesNotMatchItsChecksumIsNeverKept) {
  testing::FakeHub hub(config(R"(,"corrupt":[{"repo":"org/model","file":"big.bin"}])"));
  Env env;
  auto r = env.client(hub).get("org/model", "big.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the downloaded file does not match its checksum");
  // After the mismatch only lock files may remain, so neither the bad blob nor its partial file
  // can be picked up by a later call.
  for (auto& e : fs::directory_iterator(env.cache / "hub" / "models--org--model" / "blobs"))
    EXPECT_TRUE(e.path().string().ends_with(".lock")) << e.path();
}

TEST(HubClient, AFailedSyncStillClosesThePartFile) {
  testing::FakeHub hub(config());
  Env env;
  testing::libc_spy::fail_fsync = true;
  auto r = env.client(hub).get("org/model", "sub/small.json");
  // The flag is global, so it is cleared before the first assertion, which could otherwise return
  // early and leave fsync failing for later tests.
  testing::libc_spy::fail_fsync = false;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.ends_with(".incomplete: Input/output error")) << r.error().message;
  // The message is the part file's path, a colon and the system error. Cutting at the last colon
  // and space recovers the path even if it contains colons itself.
  std::string name = r.error().message.substr(0, r.error().message.rfind(": "));
  EXPECT_EQ(descriptors_on(name), 0) << name;
}

TEST(HubClient, AHubThatAcceptsAndStaysSilentFailsAtTheStallLimit) {
  testing::FakeHub hub(config(R"(,"silent":["org/quiet"])"));
  Env env;
  // One second replaces the 60 second default so that the silent server is given up on quickly.
  auto r = env.client(hub, true, std::chrono::seconds(1)).get("org/quiet", "config.json");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Operation too slow"), std::string::npos) << r.error().message;
}

TEST(HubClient, AnAnswerThatRunsPastItsSizeIsNeitherHeldNorWritten) {
  // Every answer for the file ignores the range and sends 64 MiB for a file of 8 bytes.
  testing::FakeHub hub(config(R"(,"oversized":[{"repo":"org/model","file":"sub/small.json"}])"));
  Env env;
  auto r = env.client(hub).get("org/model", "sub/small.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the hub sent more than the 8 bytes expected");
  // Neither the metadata request nor the transfer read the body to its end. The fake logs each
  // answer once its client has gone away.
  std::vector<uint64_t> sent;
  // Polls up to 200 times with 50 ms between tries, about 10 seconds at most. The list is cleared
  // on each pass because the hub returns its whole log every time, and keeping old entries would
  // count them twice.
  for (int wait = 0; wait < 200 && sent.size() < 2; ++wait) {
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent.clear();
    for (const auto& line : hub.requests()) {
      auto entry = json::parse(line);
      if (const auto* n = entry->find("sent")) sent.push_back(n->as_u64());
    }
  }
  ASSERT_EQ(sent.size(), 2u);
  // A body read to its end would log exactly 64 MiB, so anything smaller shows that the client
  // hung up early.
  for (uint64_t n : sent) EXPECT_LT(n, uint64_t{64} << 20);
  for (auto& e : fs::directory_iterator(env.cache / "hub" / "models--org--model" / "blobs"))
    EXPECT_LE(fs::file_size(e.path()), 8u) << e.path();
}

TEST(HubSettings, ATokenFileThatIsNotARegularFileIsPassedOver) {
  testing::TempDir dir;
  setenv("HF_HOME", dir.path().c_str(), 1);
  ASSERT_EQ(::mkfifo((dir.path() / "token").c_str(), 0600), 0);
  {
    // Opening a FIFO for reading can block until a writer appears, so the watchdog covers the
    // call. The inner scope ends it before the FIFO is removed.
    testing::FifoWatchdog watchdog(dir.path() / "token");
    EXPECT_FALSE(HubSettings::from_environment().token);
  }
  fs::remove(dir.path() / "token");
  // A device that never reaches end of file, behind a symlink: the check has to look at the link's
  // target, and reading it whole would not finish.
  fs::create_symlink("/dev/zero", dir.path() / "token");
  EXPECT_FALSE(HubSettings::from_environment().token);
  unsetenv("HF_HOME");
}

TEST(HubSettings, FromTheEnvironment) {
  testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the token is on disk before the
  // settings are read. The surrounding blanks and newline must be trimmed.
  std::ofstream(dir.path() / "token") << "  tok-1\n";
  setenv("HF_HOME", dir.path().c_str(), 1);
  setenv("HF_ENDPOINT", "http://127.0.0.1:9/", 1);
  auto s = HubSettings::from_environment();
  EXPECT_EQ(s.endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(s.cache_dir, dir.path() / "hub");
  EXPECT_EQ(s.token, "tok-1");
  unsetenv("HF_ENDPOINT");
  unsetenv("HF_HOME");
  // Without HF_HOME the root becomes .cache/huggingface under HOME. The token file written above
  // lies directly in HOME, outside that root, so no token is found.
  setenv("HOME", dir.path().c_str(), 1);
  s = HubSettings::from_environment();
  EXPECT_EQ(s.endpoint, kDefaultHubEndpoint);
  EXPECT_EQ(s.cache_dir, dir.path() / ".cache" / "huggingface" / "hub");
  EXPECT_FALSE(s.token);
}

}  // namespace
}  // namespace vek::inference

namespace vek::inference {
namespace {

TEST(CopyFileWhole, LeavesTheDestinationWholeOrAbsent) {
  testing::TempDir t;
  std::ofstream(t.path() / "src") << "content";
  mode_t before = testing::libc_spy::set_umask(027);
  // Zeroed after the mask is set, so that only calls made during the copy count.
  testing::libc_spy::umask_calls = 0;
  ASSERT_TRUE(copy_file_whole(t.path() / "src", t.path() / "dst"));
  EXPECT_EQ(testing::libc_spy::umask_calls.load(), 0);  // the process-wide mask is never touched
  testing::libc_spy::set_umask(before);
  struct stat st {};
  ASSERT_EQ(::stat((t.path() / "dst").c_str(), &st), 0);
  // 0640 is 0666 with the bits of mask 027 removed, so the copy honours the mask without having to
  // read it through umask.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(*file::read_all(t.path() / "dst"), "content");
  auto missing = copy_file_whole(t.path() / "nope", t.path() / "dst2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(t.path() / "dst2"));
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(t.path())) n += !e.path().filename().string().starts_with(".");
  // Only src and dst count; the failed copy must leave no dst2, and the loop below rules out
  // leftover dot files.
  EXPECT_EQ(n, 2u);
  for (auto& e : std::filesystem::directory_iterator(t.path())) EXPECT_FALSE(e.path().filename().string().starts_with("."));
}

}  // namespace
}  // namespace vek::inference
