// The JSON reader: a document read, written (compact and pretty) and read again is the same
// value; a refused document names a place inside it. Also the cutting of JSON out of prose.
#include <algorithm>

#include "records/json/json.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "vek-ir/json_extract.hpp"

using namespace vek;

namespace {

void check_error_place(const json::ReadError& e, std::string_view text) {
  fuzz::check(!e.message.empty(), "a read error has a message");
  // A negative offset means the error names no place, so the line is not checked either.
  if (e.offset < 0) return;
  // Equality is allowed because an error may lie at the very end: for the two bytes `[1`, offset 2
  // passes and 3 fails.
  fuzz::check(static_cast<uint64_t>(e.offset) <= text.size(), "a read error's offset lies inside the input",
              e.text());
  // Lines count from 1, so a text with two newlines has 3 lines, the last possibly empty.
  const uint64_t lines = 1 + static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  fuzz::check(e.line <= lines, "a read error's line lies inside the input", e.text());
}

void check_round_trip(const json::Value& v, std::string_view text, json::NumberStyle style) {
  // Both layouts must read back to `v` itself, not merely to each other.
  for (const std::string& written : {json::to_text(v, style), json::to_pretty(v, style)}) {
    json::ReadError e;
    auto again = json::parse_text(written, &e);
    fuzz::check(again.has_value(), "written JSON reads again", e.text() + " in " + written);
    fuzz::check(*again == v, "written JSON reads back equal", written);
  }
}

// The piece must occur in the text byte for byte, so a repaired or reformatted one would fail.
// Finding no piece is accepted.
void check_cut(std::optional<std::string> piece, std::string_view text) {
  if (piece) fuzz::check(text.find(*piece) != std::string_view::npos, "a cut JSON piece comes from the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::AllocationBound bound(size);
  std::string_view text = fuzz::as_text(data, size);
  json::ReadError e;
  auto v = json::parse_text(text, &e);
  if (v) {
    // Run for both number styles, since each must write numbers that read back equal. The
    // allocation bound is still armed here, so the written copies count against the input's size
    // too.
    check_round_trip(*v, text, json::NumberStyle::agent);
    check_round_trip(*v, text, json::NumberStyle::model);
  } else {
    check_error_place(e, text);
  }
  // Run on refused documents as well, since JSON inside prose does not parse as a whole.
  check_cut(ir::extract_json_object(text), text);
  check_cut(ir::extract_json_array(text), text);
  return 0;
}
