// Reranking: one yes/no judgement per document from a reranker model, read into a score, and the
// documents ordered by it.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "records/json/write.hpp"
#include "vek-base/ascii.hpp"
#include "vek-base/log.hpp"
#include "vek-base/utf8.hpp"
#include "vek-inference/detail/log_targets.hpp"
#include "vek-inference/rerank.hpp"
#include "vek-inference/service.hpp"

namespace vek::inference {

namespace {
// Ranks documents by asking a reranker model about each one in turn and sorting by the score read
// from its answer. The engine method resolves the model, builds one judge prompt per document,
// awaits the generated text and maps its first words to 1, 0.5 or 0. The first failed generation
// ends the whole call with its error, so a partial ranking is not returned. Sorting comes before
// the cut to top_n, and each entry keeps its position in the request.
constexpr std::string_view kJudge =
    "Judge whether the Document meets the requirements based on the Query and the Instruct provided. Note that the "
    "answer can only be \"yes\" or \"no\".";
// Bounds the search, so a "yes" or "no" deep inside a long answer does not count as the verdict.
constexpr size_t kWordsLooked = 5;

}  // namespace

// The argument order must match the placeholders: judge text, instruction, query, document. The
// prompt ends after an already closed, empty think block, so generation continues with the answer
// itself. Braces inside the arguments are inserted as text, since only the format string is
// parsed.
std::string format_rerank_prompt(std::string_view instruction, std::string_view query, std::string_view document) {
  return fmt::format(
      "<|im_start|>system\n{}<|im_end|>\n<|im_start|>user\n<Instruct>: {}\n<Query>: {}\n<Document>: "
      "{}<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n",
      kJudge, instruction, query, document);
}

std::string alnum_or_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // isalnum is undefined for negative values other than EOF, which a plain char could hold for
    // bytes from 0x80 up.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(std::isalnum(c) ? static_cast<char>(c) : ' ');
      ++i;
      continue;
    }
    // One space for a whole multi-byte character (an invalid byte counts as one).
    char32_t cp = 0;
    const size_t n = utf8::sequence_length(text, i, cp);
    // A length of 0 must still advance by one byte, or the loop would never end.
    i += n == 0 ? 1 : n;
    out.push_back(' ');
  }
  return out;
}

// Lowercasing and replacing punctuation come first, so "**Yes**." is read as "yes". Whole words
// are compared, so "nothing" is not a "no". For "The answer is: No." the fourth word matches and
// the score is 0.
float rerank_score(std::string_view answer, std::string_view model_name) {
  const std::string cleaned = alnum_or_space(ascii::lower(answer));
  std::string_view rest = cleaned;
  for (size_t seen = 0; seen < kWordsLooked;) {
    while (!rest.empty() && ascii::is_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size() && !ascii::is_space(rest[end])) ++end;
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    // Only real words use up the limit; runs of separators do not.
    ++seen;
    if (word == "yes") return 1.0f;
    if (word == "no") return 0.0f;
  }
  log::write(log::Level::warn, kServiceLog, {{"model", std::string(model_name)}, {"output", std::string(answer)}},
             "rerank: first tokens contain neither `yes` nor `no`; returning neutral 0.5");
  return 0.5f;
}

std::string rerank_result_to_json(const RerankResult& result) {
  std::string out;
  json::Writer w(out, json::NumberStyle::model);
  w.begin_object();
  w.key("ranked");
  w.begin_array();
  for (const auto& d : result.ranked) {
    w.begin_object();
    w.key("index");
    w.u64(d.index);
    w.key("score");
    w.f64(static_cast<double>(d.score));  // the scores (1, 0.5, 0) are exact in both widths
    w.key("document");
    w.string(d.document);
    w.end_object();
  }
  w.end_array();
  if (result.model_used) {
    w.key("model_used");
    w.string(*result.model_used);
  }
  w.end_object();
  return out;
}

boost::asio::awaitable<InferenceResult<RerankResult>> InferenceEngine::rerank(RerankRequest request) const {
  // This precedes the model checks, so an empty document list succeeds even without a model, and
  // model_used stays unset.
  if (request.documents.empty()) co_return RerankResult{};
  if (!request.model) co_return inference_failed("{}", generation_errors::no_reranker);
  // The name is tried before the id here, so a text that is one model's name and another's id
  // selects the former.
  const records::ModelSchema* found = registry_.find_by_name(*request.model);
  if (found == nullptr) found = registry_.get(*request.model);
  if (found == nullptr) co_return inference_failed("{}", generation_errors::unknown_reranker(*request.model));
  if (!found->has_capability(records::ModelCapability::rerank))
    co_return inference_failed("{}", generation_errors::no_rerank_capability(found->name));
  // The id and name are copied so that nothing after a co_await depends on the registry entry
  // behind the pointer.
  const std::string id = found->id;
  const std::string name = found->name;
  const std::string instruction = request.instruction.value_or(std::string(kDefaultRerankInstruction));

  std::vector<RankedDocument> ranked;
  ranked.reserve(request.documents.size());
  for (size_t i = 0; i < request.documents.size(); ++i) {
    auto g = scoring_request(format_rerank_prompt(instruction, request.query, request.documents[i]), id, 3);
    auto answer = co_await generate_text(std::move(g));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    ranked.push_back(RankedDocument{i, rerank_score(*answer, name), request.documents[i]});
  }
  // With only three possible scores ties are common, and stability keeps them in request order:
  // scores 0.5, 1, 0.5, 0 give the indexes 1, 0, 2, 3.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const RankedDocument& a, const RankedDocument& b) { return a.score > b.score; });
  // A top_n of 0 gives an empty list; one at or above the document count keeps everything.
  if (request.top_n && *request.top_n < ranked.size()) ranked.resize(*request.top_n);
  co_return RerankResult{std::move(ranked), name};
}

}  // namespace vek::inference
