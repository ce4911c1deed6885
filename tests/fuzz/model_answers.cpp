// Reading a model's free-text answers: the boxes of a grounded answer, the reranker's yes/no and
// the classification scores. The input's first line is the answer, the other lines are labels.
// Boxes written back in the model's markup read as the same boxes; a rerank score is 0, 0.5 or
// 1; every label scores in [0, 1], the exact one 1; ranked scores run best first and sum to 1.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tests/fuzz/fuzz_support.hpp"
#include "vek-base/log.hpp"
#include "vek-base/text.hpp"
#include "vek-inference/detail/classify.hpp"
#include "vek-inference/detail/generation.hpp"
#include "vek-inference/rerank.hpp"

using namespace vek;
using namespace vek::inference;

namespace {

size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void check_grounding(std::string_view text) {
  const auto regions = grounding_regions(text);
  fuzz::check(regions.size() <= count_of(text, "<|box_start|>"), "no more boxes than the answer opens");
  std::string markup;
  for (const auto& r : regions) {
    fuzz::check(r.reserved == 0, "the reserved field of a box is 0");
    fmt::format_to(std::back_inserter(markup), "<|object_ref_start|>{}<|object_ref_end|><|box_start|>({},{}),({},{})<|box_end|>",
                   r.label, r.x1, r.y1, r.x2, r.y2);
  }
  fuzz::check(grounding_regions(markup) == regions, "boxes written back read as the same boxes", markup);
}

void check_rerank(std::string_view text) {
  const float s = rerank_score(text, "fuzz");
  fuzz::check(s == 0.0f || s == 0.5f || s == 1.0f, "a rerank score is 0, 0.5 or 1");
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1))
    out.emplace_back(text.substr(0, nl));
  out.emplace_back(text);
  return out;
}

void check_classify(std::string_view text) {
  auto labels = lines_of(text);
  const std::string answer = prepare_answer(labels.front());
  labels.erase(labels.begin());
  fuzz::check(prepare_answer(answer) == answer, "a prepared answer stays as it is when prepared again", answer);
  auto results = score_all_labels(labels, answer);
  fuzz::check(results.size() == labels.size(), "one score a label");
  for (size_t i = 0; i < results.size(); ++i) {
    fuzz::check(results[i].label == labels[i], "a label is kept as given");
    fuzz::check(results[i].score >= 0.0 && results[i].score <= 1.0, "a score lies in [0, 1]");
  }
  for (const auto& label : labels)
    if (trim_white_space(label) == label)
      fuzz::check(score_labels(label, prepare_answer(label)).score == 1.0, "a label scores 1 against itself", label);
  rank_and_normalise(results);
  double sum = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) fuzz::check(results[i - 1].score >= results[i].score, "ranked scores run best first");
    sum += results[i].score;
  }
  if (sum > 0) fuzz::check(std::abs(sum - 1.0) < 1e-9, "normalised scores sum to 1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (log::set_min_level(log::Level::error), true);  // rerank warns on every unclear answer
  (void)quiet;
  fuzz::AllocationBound bound(size);
  const std::string_view text = fuzz::as_text(data, size);
  check_grounding(text);
  check_rerank(text);
  check_classify(text);
  return 0;
}
