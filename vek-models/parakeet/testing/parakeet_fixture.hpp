// For the recogniser's tests: the fixture folder written by tests/make_parakeet_fixture.py
// (once per test binary) and its reference arrays.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/json/json.hpp"
#include "vek-base/file.hpp"
#include "vek-models/common/testing/reference.hpp"
#include "vek-models/common/inference_error.hpp"

namespace vek::backend::testing {

class ParakeetFixture {
 public:
  // Writes the fixture; `audio_only` leaves out the checkpoints.
  explicit ParakeetFixture(bool audio_only) {
    char tmpl[] = "/tmp/parakeet-fixture-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const char* src = std::getenv("VEK_SOURCE_DIR");
    std::filesystem::path root =
        src ? std::filesystem::path(src) : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    std::string cmd = "/usr/bin/python3 '" + (root / "tests/make_parakeet_fixture.py").string() + "' '" +
                      dir_.string() + "'" + (audio_only ? " --audio-only" : "");
    ok_ = std::system(cmd.c_str()) == 0;
    if (auto text = file::read_all(dir_ / "reference.json")) {
      if (auto doc = json::parse(*text)) ref_ = std::move(*doc);
    }
  }
  ~ParakeetFixture() { std::filesystem::remove_all(dir_); }

  bool ok() const { return ok_ && ref_.is_object(); }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path wav(const std::string& name) const { return dir_ / "wav" / (name + ".wav"); }
  // reference.json's member at the dotted path ("random.emissions").
  const json::Value& at(const std::string& path) const {
    const json::Value* v = &ref_;
    size_t start = 0;
    while (start <= path.size()) {
      size_t dot = path.find('.', start);
      if (dot == std::string::npos) dot = path.size();
      v = v->find(path.substr(start, dot - start));
      if (v == nullptr) throw std::runtime_error("no reference value " + path);
      start = dot + 1;
    }
    return *v;
  }
  // A float array of the reference, with its shape.
  std::vector<float> floats(const std::string& path, std::vector<int64_t>* shape = nullptr) const {
    const json::Value& v = at(path);
    auto bytes = file::read_all(dir_ / v.find("file")->as_string());
    if (!bytes) throw std::runtime_error("cannot read reference " + path);
    std::vector<float> out(bytes->size() / sizeof(float));
    std::memcpy(out.data(), bytes->data(), out.size() * sizeof(float));
    if (shape) {
      shape->clear();
      for (const auto& d : v.find("shape")->as_array()) shape->push_back(static_cast<int64_t>(d.as_u64()));
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  json::Value ref_;
  bool ok_ = false;
};

// The display form of an inference-failed error ("inference failed: {}"); other kinds show
// their kind instead, so a comparison with the expected text fails.
inline std::string failure_text(const inference::InferenceError& e) {
  if (e.kind() != inference::InferenceError::Kind::inference_failed) return "(another kind) " + e.message();
  return "inference failed: " + e.message();
}

}  // namespace vek::backend::testing
