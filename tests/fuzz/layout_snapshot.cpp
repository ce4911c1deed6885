// Layout snapshots from the browser: whatever the answer holds, every box read out of it is a
// box of a node it lists, with finite coordinates and no negative extent, and every text node
// listed is one of its nodes.
#include <cmath>
#include <unordered_set>

#include "records/json/read.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "vek-browser/detail/layout_snapshot.hpp"

using namespace vek;
using namespace vek::browser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::AllocationBound bound(size);
  json::ReadError e;
  auto answer = json::parse_text(fuzz::as_text(data, size), &e);
  if (!answer) return 0;
  const LayoutSnapshot s = read_layout_snapshot(*answer);
  if (s.boxes.empty() && s.text_nodes.empty()) return 0;
  std::unordered_set<int64_t> listed;
  for (const json::Value& id : answer->find("documents")->as_array().front().find("nodes")->find("backendNodeId")->as_array())
    listed.insert(id.as_i64());
  for (const auto& [id, box] : s.boxes) {
    fuzz::check(listed.contains(id), "a box is of a node the answer lists");
    fuzz::check(std::isfinite(box.x) && std::isfinite(box.y), "a box lies at finite coordinates");
    fuzz::check(box.width >= 0 && box.height >= 0 && std::isfinite(box.width) && std::isfinite(box.height),
                "a box has a finite extent, not a negative one");
  }
  for (int64_t id : s.text_nodes) fuzz::check(listed.contains(id), "a text node is one the answer lists");
  return 0;
}
