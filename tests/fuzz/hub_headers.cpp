// The hub's response headers: the input's lines are a request address, a Location, an ETag or
// commit, a Content-Range and a Content-Length. Origins are stable under a second reading,
// a relative Location stays on the answering origin, a cleaned ETag is part of the header, and a
// name accepted as a path component cannot leave its folder.
#include <vector>

#include "tests/fuzz/fuzz_support.hpp"
#include "vek-inference/detail/hub.hpp"

using namespace vek;
using namespace vek::inference;

namespace {

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (out.size() < 4) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
  out.push_back(s);
  out.resize(5);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::AllocationBound bound(size, 8);
  auto f = lines(fuzz::as_text(data, size));
  const std::string_view base = f[0], location = f[1], etag = f[2], range = f[3], length = f[4];

  const std::string origin = url_origin(base);
  fuzz::check(url_origin(origin) == origin, "an origin is its own origin", origin);
  const std::string target = resolve_location(base, location);
  if (!origin.empty() && location.find("://") == std::string_view::npos && !location.starts_with("//"))
    fuzz::check(url_origin(target) == origin, "a relative Location stays on the origin", target);

  const std::string cleaned = clean_etag(etag);
  fuzz::check(etag.find(cleaned) != std::string_view::npos, "a cleaned ETag is part of the header");
  for (std::string_view name : {std::string_view(cleaned), etag}) {
    if (!safe_component(name)) continue;
    fuzz::check(name != "." && name != ".." && name.find('/') == std::string_view::npos &&
                    name.find('\0') == std::string_view::npos,
                "an accepted component stays in its folder");
  }

  if (auto r = parse_content_range(range)) {
    fuzz::check(range.find(std::to_string(r->start)) != std::string_view::npos, "a range's start is in the header");
  }
  if (auto n = parse_u64(length)) fuzz::check(parse_u64(std::to_string(*n)) == n, "a length reads back");
  return 0;
}
