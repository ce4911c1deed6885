// Classification: the prompt asking a model for one of the labels, the scoring of every label
// against its answer, and the engine operation that joins them.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vek-base/log.hpp"
#include "vek-base/text.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/detail/classify.hpp"
#include "vek-inference/detail/log_targets.hpp"
#include "vek-inference/detail/router.hpp"
#include "vek-inference/service.hpp"

namespace vek::inference {

using records::ClassifyResult;

std::string prepare_answer(std::string_view answer) { return unicode_lower(trim_white_space(answer)); }

// Each result is a view into `text`, so the words are valid only while the caller's string lives.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  // The loop has no increment because decoding moves `i` past the whole character; `at` keeps that
  // character's first byte, so cuts never split a multi-byte sequence.
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const bool space = is_white_space(utf8::decode(text, i));
    if (!space && start == std::string_view::npos) {
      start = at;
      if (words.empty()) words.reserve(4);
    } else if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

ClassifyResult score_labels(std::string_view label, std::string_view answer) {
  const std::string lowered = unicode_lower(label);
  double score = 0.0;
  if (answer == lowered) {
    score = 1.0;
  } else if (answer.find(lowered) != std::string_view::npos) {
    // A substring test, not a word test: label "Spam" gets 0.8 for "it is spam." An empty label
    // also lands here for any non-empty answer.
    score = 0.8;
  } else {
    const auto words = split_words(lowered);
    // A label of white space alone has no words; dividing by zero would give NaN, which the sort
    // in `rank_and_normalise` cannot order.
    if (!words.empty()) {
      uint64_t found = 0;
      for (auto w : words) found += answer.find(w) != std::string_view::npos ? 1 : 0;
      // For "Customer Billing Issue" and the answer "billing issue", 2 of 3 words are found,
      // giving about 0.33. The factor keeps partial matches at 0.5 or less, below a full
      // containment.
      score = static_cast<double>(found) / static_cast<double>(words.size()) * 0.5;
    }
  }
  return ClassifyResult{std::string(label), score};
}

std::vector<ClassifyResult> score_all_labels(const std::vector<std::string>& labels, std::string_view answer) {
  std::vector<ClassifyResult> out;
  out.reserve(labels.size());
  for (const auto& l : labels) out.push_back(score_labels(l, answer));
  return out;
}

std::vector<std::string> format_numbered_labels(const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) out.push_back(fmt::format("{}. {}", i + 1, labels[i]));
  return out;
}

std::string classify_prompt(const std::vector<std::string>& labels, std::string_view text) {
  // `fmt::join` only refers to the temporary vector, so the joining has to finish within this one
  // expression.
  return fmt::format(
      "Classify the following text into one of these categories:\n{}\n\nText: {}\n\nRespond with ONLY the category "
      "name, nothing else.",
      fmt::join(format_numbered_labels(labels), "\n"), text);
}

void rank_and_normalise(std::vector<ClassifyResult>& results) {
  // Labels with equal scores keep the caller's order.
  std::stable_sort(results.begin(), results.end(),
                   [](const ClassifyResult& a, const ClassifyResult& b) { return a.score > b.score; });
  double sum = 0.0;
  for (const auto& r : results) sum += r.score;
  // Scores 1.0, 0.25 and 0 become 0.8, 0.2 and 0. When no label matched, all stay 0 instead of
  // becoming NaN.
  if (sum > 0.0)
    for (auto& r : results) r.score /= sum;
}

boost::asio::awaitable<InferenceResult<std::vector<ClassifyResult>>> InferenceEngine::classify(
    records::ClassifyRequest request) const {
  std::string model;
  // The request's own model wins over the configured one; routing by hardware is the last resort.
  if (request.model) {
    model = *request.model;
  } else if (settings_.classify_model) {
    model = *settings_.classify_model;
  } else {
    model = route_small_classify_model(hardware_, local_models_);
    log::write(log::Level::debug, kServiceLog, {{"model", model}}, "auto-routed classify request");
  }
  co_return co_await classify_with_model(std::move(request), std::move(model));
}

boost::asio::awaitable<InferenceResult<std::vector<ClassifyResult>>> InferenceEngine::classify_with_model(
    records::ClassifyRequest request, std::string model) const {
  // The request is not moved from here, since its labels are needed again for scoring; 32 caps the
  // answer's tokens, as a label name is short.
  auto g = scoring_request(classify_prompt(request.labels, request.text), std::move(model), 32);
  auto answer = co_await generate_text(std::move(g));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Scoring lower-cases only the labels, so a raw answer such as "Spam\n" must be prepared first
  // to equal "spam".
  auto results = score_all_labels(request.labels, prepare_answer(*answer));
  rank_and_normalise(results);
  co_return results;
}

}  // namespace vek::inference
