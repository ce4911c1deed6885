// For the tests of the LTX transformer and connector: the small checkpoint and the numpy
// reference written by tests/make_ltx_dit_fixture.py (once per test binary), its inputs and
// reference arrays, and the closeness check.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/json/json.hpp"
#include "vek-array/ops.hpp"
#include "vek-array/weights.hpp"
#include "vek-base/file.hpp"
#include "vek-models/ltx/detail/ltx_config.hpp"
#include "vek-models/common/testing/reference.hpp"

namespace vek::backend::testing {

// Runs a Python script that writes a small checkpoint and reference arrays into a new temporary
// directory, then serves them to tests as arrays, weights and a config. The constructor does the
// generating and parses reference.json; the other accessors read from that document or from the
// directory on demand. A failed script or unreadable document does not throw, so check ok() before
// using anything else. The directory goes away with the object, so load what is needed while it
// lives.
class LtxDitFixture {
 public:
  LtxDitFixture() {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/ltx-dit-fixture-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const char* src = std::getenv("VEK_SOURCE_DIR");
    std::filesystem::path root =
        src ? std::filesystem::path(src) : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    // The single quotes keep a path with spaces as one argument in the shell.
    std::string cmd = "/usr/bin/python3 '" + (root / "tests/make_ltx_dit_fixture.py").string() + "' '" +
                      dir_.string() + "'";
    ok_ = std::system(cmd.c_str()) == 0;
    if (auto text = file::read_all(dir_ / "reference.json")) {
      if (auto doc = json::parse(*text)) ref_ = std::move(*doc);
    }
  }
  ~LtxDitFixture() {
    // Only the presence of the variable counts; even an empty value keeps the directory for
    // inspection.
    if (!std::getenv("VEK_KEEP_FIXTURE")) std::filesystem::remove_all(dir_);
  }

  bool ok() const { return ok_ && ref_.is_object(); }
  const std::filesystem::path& dir() const { return dir_; }
  // The reference points into the parsed document and is valid only as long as the fixture. An
  // unknown key throws with its name.
  const json::Value& meta(const std::string& key) const {
    const json::Value* v = ref_.find(key);
    if (v == nullptr) throw std::runtime_error("no reference value " + key);
    return *v;
  }
  // The small checkpoint's sizes.
  LtxConfig config() const {
    const json::Value& c = meta("config");
    auto u = [&](const char* k) { return c.find(k)->as_u64(); };
    // Fields not set below keep the defaults of LtxConfig.
    LtxConfig out;
    out.hidden = u("hidden");
    out.heads = u("heads");
    out.head_dim = u("head_dim");
    out.layers = u("layers");
    out.latent_channels = u("latent_channels");
    out.audio_hidden = u("audio_hidden");
    out.audio_heads = u("audio_heads");
    out.audio_head_dim = u("audio_head_dim");
    out.connector_blocks = u("connector_blocks");
    out.connector_heads = u("connector_heads");
    out.audio_latent_channels = u("audio_latent_channels");
    return out;
  }
  // in_{name}.bin or ref_{name}.bin with its shape.
  array::Array input(const std::string& name) const { return read("in_", name); }
  array::Array reference(const std::string& name) const { return read("ref_", name); }
  // Both weight files in one map, as the model loader merges them.
  array::WeightMap weights() const {
    auto w = array::load_safetensors_weights(dir_);
    if (!w) throw std::runtime_error("cannot load the fixture weights: " + w.error().message);
    return std::move(*w);
  }

 private:
  array::Array read(const std::string& kind, const std::string& name) const {
    auto bytes = file::read_all(dir_ / (kind + name + ".bin"));
    if (!bytes) throw std::runtime_error("cannot read " + kind + name);
    // The file is raw float32 values without a header, so 24 bytes give 6 values.
    std::vector<float> values(bytes->size() / sizeof(float));
    std::memcpy(values.data(), bytes->data(), values.size() * sizeof(float));
    std::vector<int64_t> shape;
    // Shapes are looked up by the bare name, without "in_" or "ref_", so an input and a reference
    // of the same name share one shape entry.
    for (const auto& d : meta("shapes").find(name)->as_array()) shape.push_back(d.as_i64());
    return array::Array::from_vector(std::move(values), array::Shape(shape.begin(), shape.end()));
  }

  std::filesystem::path dir_;
  json::Value ref_;
  // Stays false until the script has exited with status 0.
  bool ok_ = false;
};

}  // namespace vek::backend::testing
