// Classification label scoring: how well each candidate label matches a model's free-text
// answer, by plain string comparison, and the numbered label lines of the classification prompt.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/routing.hpp"

namespace vek::inference {

// The answer as the scoring expects it: Unicode white space trimmed, fully lower-cased.
std::string prepare_answer(std::string_view answer);
// 1.0 when the lower-cased label equals the prepared answer, 0.8 when the answer contains it,
// else 0.5 × the share of its words the answer contains (0 without words). The label is kept
// as given.
records::ClassifyResult score_labels(std::string_view label, std::string_view prepared_answer);
std::vector<records::ClassifyResult> score_all_labels(const std::vector<std::string>& labels,
                                                      std::string_view prepared_answer);
// The maximal runs of non-White_Space characters.
std::vector<std::string_view> split_words(std::string_view text);
// "1. first", "2. second", …
std::vector<std::string> format_numbered_labels(const std::vector<std::string>& labels);
// The prompt asking a model to name one of the labels for `text`.
std::string classify_prompt(const std::vector<std::string>& labels, std::string_view text);
// Best first (stable), then divided by their sum when it is above zero.
void rank_and_normalise(std::vector<records::ClassifyResult>& results);

}  // namespace vek::inference
