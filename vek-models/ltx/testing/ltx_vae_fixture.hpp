// For the LTX video VAE and audio tests: the weight files and reference arrays written by
// tests/make_ltx_vae_fixture.py (once per test binary), and the comparison of arrays with them.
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
#include "vek-array/safetensors.hpp"
#include "vek-array/weights.hpp"
#include "vek-base/file.hpp"
#include "vek-models/common/testing/reference.hpp"

namespace vek::backend::testing {

// Generates the VAE and audio test data by running a Python script into a fresh temporary
// directory, and hands it out as arrays and one weight map. Construction runs the script and
// parses reference.json, which holds the sizes and shapes; the binary arrays and weight files are
// read at each call. Check ok() first, because construction reports failure only there.
// Destruction removes the directory unless VEK_KEEP_FIXTURE is set.
class LtxVaeFixture {
 public:
  LtxVaeFixture() {
    char tmpl[] = "/tmp/ltx-vae-fixture-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const char* src = std::getenv("VEK_SOURCE_DIR");
    std::filesystem::path root =
        src ? std::filesystem::path(src) : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    std::string cmd = "/usr/bin/python3 '" + (root / "tests/make_ltx_vae_fixture.py").string() + "' '" +
                      dir_.string() + "'";
    // Zero means the shell ran and the script succeeded; any other status makes ok() false even if
    // a reference.json was written.
    ok_ = std::system(cmd.c_str()) == 0;
    if (auto text = file::read_all(dir_ / "reference.json")) {
      if (auto doc = json::parse(*text)) ref_ = std::move(*doc);
    }
  }
  ~LtxVaeFixture() {
    if (!std::getenv("VEK_KEEP_FIXTURE")) std::filesystem::remove_all(dir_);
  }

  bool ok() const { return ok_ && ref_.is_object(); }
  const std::filesystem::path& dir() const { return dir_; }
  // The key has to be a top-level integer of reference.json, such as "latent_channels".
  int64_t size(const std::string& key) const { return ref_.find(key)->as_i64(); }

  // Every tensor of the four weight files in one map.
  array::WeightMap weights() const {
    array::WeightMap w;
    for (const char* name : {"vae_decoder", "vae_encoder", "audio_vae", "vocoder"}) {
      auto f = array::load_safetensors(dir_ / (std::string(name) + ".safetensors"));
      if (!f) throw std::runtime_error(f.error().message);
      // If two files hold the same key, the later file in the list wins. The tensors can be moved
      // out because f lives for one iteration only.
      for (auto& [key, a] : f->tensors) w.insert_or_assign(key, std::move(a));
    }
    return w;
  }
  // An input ("in") or reference ("ref") array by name, with its shape.
  array::Array input(const std::string& name) const { return load("in", name); }
  array::Array reference(const std::string& name) const { return load("ref", name); }

 private:
  array::Array load(const std::string& prefix, const std::string& name) const {
    // The prefix and name are joined with an underscore: "in" and "latents" read in_latents.bin.
    auto bytes = file::read_all(dir_ / (prefix + "_" + name + ".bin"));
    if (!bytes) throw std::runtime_error("cannot read " + prefix + "_" + name);
    std::vector<float> values(bytes->size() / sizeof(float));
    std::memcpy(values.data(), bytes->data(), values.size() * sizeof(float));
    array::Shape shape;
    // The shape is not in the binary file; it comes from the "shapes" table, under the name
    // without its prefix, and its product must equal the number of floats read.
    for (const auto& d : ref_.find("shapes")->find(name)->as_array()) shape.push_back(d.as_i64());
    return array::Array::from_vector(std::move(values), shape);
  }

  std::filesystem::path dir_;
  json::Value ref_;
  bool ok_ = false;
};

}  // namespace vek::backend::testing
