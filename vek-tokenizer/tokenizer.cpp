// Reading tokenizer.json and running the encode and decode pipelines.
#include "vek-tokenizer/tokenizer.hpp"

#include <algorithm>

#include "records/json/json.hpp"
#include "vek-base/file.hpp"
#include "vek-base/utf8.hpp"
#include "vek-tokenizer/detail/added_vocabulary.hpp"
#include "vek-tokenizer/detail/decoder.hpp"
#include "vek-tokenizer/detail/errors.hpp"
#include "vek-tokenizer/detail/model.hpp"
#include "vek-tokenizer/detail/normalizer.hpp"
#include "vek-tokenizer/detail/post_processor.hpp"
#include "vek-tokenizer/detail/pre_tokenizer.hpp"

namespace vek::tokenizer {

// Builds the pipeline stages from the JSON once and runs text or ids through them. Encoding goes
// from the added-token split, which is given the normalizer, through the pre-tokenizer and the
// model to the post-processor; decoding looks up token strings and passes them to the decoder. The
// stages sit behind pointers to const, and encode and decode keep their working buffers local, so
// calls share no scratch state. The normalizer, pre-tokenizer, post-processor and decoder may be
// null.
struct Tokenizer::Impl {
  AddedVocabulary added;
  std::shared_ptr<const Normalizer> normalizer;
  std::shared_ptr<const PreTokenizer> pre_tokenizer;
  std::shared_ptr<const Model> model;
  std::shared_ptr<const PostProcessor> post_processor;
  std::shared_ptr<const Decoder> decoder;
  size_t vocab_bound = 0;
};

namespace {

// Gives a missing key the same null value, so the factories see an absent section as a JSON null.
// The static keeps the returned reference valid.
const json::Value& member(const json::Value& root, std::string_view key) {
  static const json::Value null_value;
  const auto* v = root.find(key);
  return v ? *v : null_value;
}

}  // namespace

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = file::read_all(path);
  if (!text) return std::unexpected(text.error());
  return from_json(*text);
}

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error());
  if (!root->is_object()) return std::unexpected(err::not_object("tokenizer"));
  auto impl = std::make_shared<Impl>();
  auto normalizer = make_normalizer(member(*root, "normalizer"));
  if (!normalizer) return std::unexpected(normalizer.error());
  impl->normalizer = std::move(*normalizer);
  auto pre = make_pre_tokenizer(member(*root, "pre_tokenizer"));
  if (!pre) return std::unexpected(pre.error());
  impl->pre_tokenizer = std::move(*pre);
  // Looked up directly rather than through member, so that a missing model gets an error of its
  // own.
  const auto* model = root->find("model");
  if (!model) return std::unexpected(err::missing_member("tokenizer", "model"));
  auto m = make_model(*model);
  if (!m) return std::unexpected(m.error());
  impl->model = std::move(*m);
  auto post = make_post_processor(member(*root, "post_processor"));
  if (!post) return std::unexpected(post.error());
  impl->post_processor = std::move(*post);
  auto dec = make_decoder(member(*root, "decoder"));
  if (!dec) return std::unexpected(dec.error());
  impl->decoder = std::move(*dec);
  // Needs the normalizer already built, hence its place after make_normalizer.
  auto added = AddedVocabulary::from_json(member(*root, "added_tokens"), impl->normalizer.get());
  if (!added) return std::unexpected(added.error());
  impl->added = std::move(*added);
  impl->vocab_bound = impl->model->vocab_size();
  for (const auto& t : member(*root, "added_tokens").is_array() ? member(*root, "added_tokens").as_array() : json::Array{}) {
    if (const auto* id = t.find("id"); id && id->is_u64()) {
      // Ids may leave holes, so this is a bound and not a count: a model bound of 5 and an added
      // id 9 give 10. The sum is done in size_t, so id 4294967295 does not wrap to 0 where size_t
      // has 64 bits.
      impl->vocab_bound = std::max<size_t>(impl->vocab_bound, static_cast<size_t>(id->as_u64()) + 1);
    }
  }
  Tokenizer out;
  out.impl_ = std::move(impl);
  return out;
}

Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  if (!utf8::is_valid(text)) return std::unexpected(err::invalid_utf8());
  const Impl& t = *impl_;
  std::vector<uint32_t> ids;
  ids.reserve(text.size() / 3 + 4);
  std::vector<Segment> segments;
  if (auto r = t.added.extract(text, t.normalizer.get(), segments); !r) return std::unexpected(r.error());
  std::vector<Piece> pieces;
  for (auto& seg : segments) {
    // An added token already has its id and bypasses the pre-tokenizer and the model.
    if (seg.id) {
      ids.push_back(*seg.id);
      continue;
    }
    pieces.clear();
    // The segment's text is moved out, so seg.text must not be read after this.
    pieces.push_back({std::move(seg.text), seg.at_origin});
    if (t.pre_tokenizer) {
      if (auto r = t.pre_tokenizer->pre_tokenize(pieces); !r) return std::unexpected(r.error());
    }
    for (const auto& p : pieces) {
      if (auto r = t.model->tokenize(p.text, ids); !r) return std::unexpected(r.error());
    }
  }
  // Runs once over the ids of all segments, and also when there are none: an empty text can still
  // receive template tokens. The flag is passed on, not tested here.
  if (t.post_processor) t.post_processor->process(ids, add_special_tokens);
  return ids;
}

Result<std::string> Tokenizer::decode(std::span<const uint32_t> ids, bool skip_special_tokens) const {
  const Impl& t = *impl_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (uint32_t id : ids) {
    // Added tokens take precedence over the model's entry for the same id. Those not marked
    // special stay even when special tokens are skipped.
    if (const auto* a = t.added.by_id(id)) {
      if (skip_special_tokens && a->special) continue;
      tokens.push_back(a->content);
    } else if (auto tok = t.model->id_to_token(id)) {
      tokens.emplace_back(*tok);
    }
  }
  // Without a decoder the tokens are joined by single spaces, so "a" and "b" give "a b".
  if (!t.decoder) {
    std::string out;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i) out.push_back(' ');
      out += tokens[i];
    }
    return out;
  }
  // Rewrites tokens in place; the results are then joined with nothing between them.
  if (auto r = t.decoder->decode_chain(tokens); !r) return std::unexpected(r.error());
  std::string out;
  for (const auto& s : tokens) out += s;
  return out;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = impl_->added.id_of(token)) return id;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (const auto* a = impl_->added.by_id(id)) return a->content;
  if (auto t = impl_->model->id_to_token(id)) return std::string(*t);
  return std::nullopt;
}

size_t Tokenizer::vocab_size() const { return impl_->vocab_bound; }

}  // namespace vek::tokenizer
