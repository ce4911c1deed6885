// The calculator's expressions: an answer is an object with a "result" number (null when not
// finite); a refusal is a message, and one that names a byte or a token names one inside the
// expression.
#include <charconv>

#include "records/json/json.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "vek-engine/tools/detail/builtin.hpp"

using namespace vek;

namespace {

// The number after `marker` in `text`, when there is one.
std::optional<uint64_t> number_after(std::string_view text, std::string_view marker) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc()) return std::nullopt;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::AllocationBound bound(size, 128);
  std::string_view expression = fuzz::as_text(data, size);
  auto r = engine::tools::calculate(json::Value::object({{"expression", expression}}));
  if (r) {
    const json::Value* result = r->find("result");
    fuzz::check(result && (result->is_null() || result->is_f64()), "an answer holds a result number");
    return 0;
  }
  fuzz::check(!r.error().empty(), "a refusal says why");
  if (auto byte = number_after(r.error(), "at byte "))
    fuzz::check(*byte < size, "a refusal's byte lies inside the expression", r.error());
  if (auto token = number_after(r.error(), "at token "))
    fuzz::check(*token < size, "a refusal's token lies inside the expression", r.error());
  return 0;
}
