// Writes the tokenizer.json of a CLIP byte-level BPE tokenizer from the vocab.json and
// merges.txt some Flux folders ship instead. The settings of the CLIP tokenizer are fixed here;
// only the vocabulary and the merges come from the files. Touches only the three files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "records/json/value.hpp"
#include "vek-base/error.hpp"

namespace vek::backend {

// The merge pairs of a merges.txt text: lines split at their first blank, in file order;
// empty lines, lines starting with "#" and lines without a blank are passed over.
json::Value clip_merge_pairs(std::string_view merges_text);

// The whole tokenizer.json document around a parsed vocabulary and the merge pairs.
json::Value clip_tokenizer_document(json::Value vocab, json::Value merges);

// Reads both files and writes the pretty-printed document (keys in byte order, two-space
// indent) to `output`, replacing it whole: a failed write leaves no partial file. On failure
// the text "read {}: {}", "parse {}: {}" or "write {}: {}".
Result<void> synthesize_clip_tokenizer(const std::filesystem::path& vocab, const std::filesystem::path& merges,
                                       const std::filesystem::path& output);

}  // namespace vek::backend
