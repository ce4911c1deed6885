// The model folder's weight files, their merge into one map, and the alias table.
#include "vek-array/weights.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "records/json/json.hpp"
#include "vek-array/safetensors.hpp"
#include "vek-base/ascii.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"

namespace vek::array {
namespace {

namespace fs = std::filesystem;

// weights_test.cpp compares this exact text with the target of the captured log records.
constexpr std::string_view kTarget = "vek_inference::backend::mlx";

std::unexpected<Error> failure(std::string text) { return std::unexpected(Error(std::move(text))); }

// Looks at the entry itself and not at what a link points to, so a dangling link counts as present
// and weight_files settles on it instead of trying its next rule.
bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Component by component, each compared byte-wise.
bool path_less(const fs::path& a, const fs::path& b) {
  // Comparing whole strings would order differently: "a-b/c" sorts before "a/z" as text because
  // "-" is below "/", but here component "a" is a prefix of "a-b", so "a/z" comes first.
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0;
  }
  // When one path is the start of the other, the shorter goes first. Equal paths give false, as
  // the sort in weight_files requires.
  return ia == a.end() && ib != b.end();
}

// A file named just ".safetensors" has an empty extension by the rules of std::filesystem, so it
// is not taken.
bool safetensors_extension(const fs::path& p) {
  return ascii::iequals(p.extension().native(), ".safetensors");
}

// Goes depth first and appends as it finds, so after an error `out` keeps what was already
// collected. `seen` identifies folders by device and inode, which stay the same whichever link
// leads to them.
Result<void> walk(const fs::path& dir, std::vector<fs::path>& out, std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat st {};
  // A failed stat is passed over here; opening the folder below then reports the error.
  if (::stat(dir.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second) return {};  // a link cycle
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return failure(fmt::format("read dir {}: {}", dir.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failure(fmt::format("read dir entry {}: {}", dir.string(), ec.message()));
    const fs::path p = it->path();
    // A separate code, so that a failed look at one entry does not overwrite the iteration's `ec`.
    std::error_code dec;
    // Follows links, and comes before the extension test: a folder named "x.safetensors" is
    // walked, not listed as a file.
    if (fs::is_directory(p, dec)) {
      if (auto r = walk(p, out, seen); !r) return r;
    } else if (safetensors_extension(p)) {
      out.push_back(p);
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop, so the
  // error has to be looked at once more here.
  if (ec) return failure(fmt::format("read dir entry {}: {}", dir.string(), ec.message()));
  return {};
}

// Searches the original text only, so inserted text is not matched again. `from` must not be
// empty: it would match at `pos` without moving on, and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t f = s.find(from, pos);
    if (f == std::string::npos) break;
    out.append(s, pos, f - pos);
    out.append(to);
    pos = f + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

std::string replace_seq(std::string s, std::initializer_list<std::pair<std::string_view, std::string_view>> steps) {
  for (const auto& [from, to] : steps) s = replace_all(std::move(s), from, to);
  return s;
}

// The first matching rule decides, so a name has at most one alias. For example
// "t5_blocks.0.layer.1.ff.layer_norm.weight" loses its prefix, ".ff.layer_norm." becomes
// ".norm2.", and the result is "text_encoders.t5.transformer.t5_blocks.0.layer.1.norm2.weight". No
// alias starts with a prefix tested here, so aliases get no aliases of their own.
std::optional<std::string> alias_of(const std::string& name) {
  auto rest = [&](std::string_view prefix) -> std::optional<std::string> {
    if (name.starts_with(prefix)) return name.substr(prefix.size());
    return std::nullopt;
  };
  if (auto r = rest("text_model.")) return "text_encoders.clip.transformer.text_model." + *r;
  if (auto r = rest("shared.")) return "text_encoders.t5.transformer.shared." + *r;
  if (auto r = rest("t5_blocks.")) {
    return "text_encoders.t5.transformer.t5_blocks." +
           replace_seq(*r, {{".attention.SelfAttention.", ".self_attn."},
                            {".attention.layer_norm.", ".norm1."},
                            {".ff.DenseReluDense.", ".ff."},
                            {".ff.layer_norm.", ".norm2."}});
  }
  if (name == "final_layer_norm.weight") return std::string("text_encoders.t5.transformer.final_layer_norm.weight");
  if (auto r = rest("decoder.")) {
    return "vae.decoder." + replace_seq(*r, {{"conv_in.conv2d.", "conv_in."},
                                             {"conv_out.conv2d.", "conv_out."},
                                             {"conv_norm_out.norm.", "conv_norm_out."}});
  }
  // These names keep their prefix and are placed whole behind "transformer.", so the replacements
  // are spelled with the full path.
  for (std::string_view p : {"x_embedder.", "context_embedder.", "time_text_embed.", "transformer_blocks.",
                             "single_transformer_blocks.", "norm_out.", "proj_out."}) {
    if (name.starts_with(p)) {
      return "transformer." +
             replace_seq(name, {{"time_text_embed.timestep_embedder.linear_1.", "time_text_embed.timestep_embedder.0."},
                                {"time_text_embed.timestep_embedder.linear_2.", "time_text_embed.timestep_embedder.2."},
                                {"time_text_embed.text_embedder.linear_1.", "time_text_embed.text_embedder.0."},
                                {"time_text_embed.text_embedder.linear_2.", "time_text_embed.text_embedder.2."},
                                {"time_text_embed.guidance_embedder.linear_1.", "time_text_embed.guidance_embedder.0."},
                                {"time_text_embed.guidance_embedder.linear_2.", "time_text_embed.guidance_embedder.2."}});
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<fs::path>> weight_files(const fs::path& dir) {
  const fs::path index = dir / "model.safetensors.index.json";
  // Once the index exists it decides alone: if it cannot be read or parsed, that is an error, not
  // a reason to try the other rules.
  if (exists_any(index)) {
    auto text = file::read_all(index);
    if (!text) return fail(text.error().wrapped("read index: "));
    auto doc = json::parse(*text);
    if (!doc) return fail(doc.error().wrapped("parse index: "));
    const json::Value* map = doc->find("weight_map");
    if (!map || !map->is_object()) return failure("missing weight_map");
    // The set drops repeats, since many tensors name the same shard, and puts the shards in byte
    // order, which becomes the load order.
    std::set<std::string> shards;
    for (const auto& [tensor, shard] : map->as_object()) {
      if (shard.is_string()) shards.insert(shard.as_string());
    }
    std::vector<fs::path> files;
    for (const std::string& s : shards) {
      // A shard name from the index must not lead out of the model folder.
      if (!file::is_contained_relative(s) || s.empty()) {
        return failure(fmt::format("load safetensors: shard name {} leaves the model folder", s));
      }
      files.push_back(dir / s);
    }
    return files;
  }
  if (exists_any(dir / "model.safetensors")) return std::vector<fs::path>{dir / "model.safetensors"};
  std::vector<fs::path> files;
  if (auto r = collect_safetensors_files(dir, files); !r) return std::unexpected(r.error());
  if (files.empty()) return failure(fmt::format("no safetensors weights found in {}", dir.string()));
  // Directory order is unspecified, and the loader lets later files win, so without the sort a
  // repeated tensor could resolve differently between machines.
  std::stable_sort(files.begin(), files.end(), path_less);
  return files;
}

Result<void> collect_safetensors_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::set<std::pair<dev_t, ino_t>> seen;
  return walk(dir, out, seen);
}

void add_weight_aliases(WeightMap& weights) {
  std::vector<std::string> names;
  names.reserve(weights.size());
  // The names are copied first because adding entries can rehash the map and invalidate an
  // iteration over it.
  for (const auto& [name, a] : weights) names.push_back(name);
  std::sort(names.begin(), names.end());  // a fixed choice when two names give one alias
  // With both "t5_blocks.0.attention.SelfAttention.q" and "t5_blocks.0.self_attn.q" present, the
  // first sorts lower and supplies the shared alias.
  for (const std::string& name : names) {
    if (auto alias = alias_of(name)) {
      if (!weights.contains(*alias)) weights.emplace(*alias, weights.at(name));
    }
  }
}

Result<WeightMap> load_safetensors_weights(const fs::path& model_dir) {
  auto files = weight_files(model_dir);
  if (!files) return std::unexpected(files.error());
  WeightMap out;
  for (const fs::path& p : *files) {
    log::write(log::Level::info, kTarget, {{"path", p.string()}}, "loading safetensors file");
    auto f = load_safetensors(p);
    if (!f) return fail(f.error().wrapped("load safetensors: "));
    log::write(log::Level::info, kTarget, {{"path", p.string()}, {"tensors", std::to_string(f->tensors.size())}},
               "loaded safetensors file");
    for (auto& [name, a] : f->tensors) out.insert_or_assign(name, std::move(a));
  }
  // Must follow the last merge: an alias made earlier would keep the old array when a later file
  // replaces its source.
  add_weight_aliases(out);
  return out;
}

std::optional<Array> find_weight(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) return std::nullopt;
  return it->second;
}

namespace {

// std::from_chars takes no "+", so one is removed first; "++1" and "-1" are refused, as are
// trailing characters and values beyond 64 bits.
std::optional<uint64_t> parse_index(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Gaps do not matter: with prefix "layers.", the names "layers.0.w" and "layers.5.w" give 6. The
// prefix needs its final dot, or the text up to the next "." is empty and the name is skipped.
uint64_t count_weight_indices(const WeightMap& weights, std::string_view prefix) {
  uint64_t count = 0;
  for (const auto& [name, _] : weights) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    auto v = parse_index(rest.substr(0, rest.find('.')));
    if (!v) continue;
    // Adding one to the largest value would wrap to 0, so that value is kept as it is.
    count = std::max(count, *v == std::numeric_limits<uint64_t>::max() ? *v : *v + 1);
  }
  return count;
}

}  // namespace vek::array
