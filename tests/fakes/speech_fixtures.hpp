// For C++ tests of the speech roads: small WAV files, an engine over a private models folder
// whose user model file holds ElevenLabs models at a fake server, and the fixture models of the
// in-process synthesiser and recogniser (written once per test binary by the scripts in tests/).
#pragma once

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/provider_fake.hpp"
#include "vek-base/file.hpp"
#include "vek-inference/catalog.hpp"
#include "vek-inference/registry.hpp"
#include "vek-inference/service.hpp"

namespace vek::testing {

// A mono 16-bit PCM WAV of `seconds` of a 440 Hz tone.
inline std::string tone_wav(int rate = 16000, double seconds = 0.1) {
  uint32_t samples = static_cast<uint32_t>(rate * seconds);
  std::string out;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff); };
  auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff); };
  out += "RIFF";
  u32(36 + samples * 2);
  out += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(static_cast<uint32_t>(rate)), u32(static_cast<uint32_t>(rate) * 2), u16(2), u16(16);
  out += "data";
  u32(samples * 2);
  for (uint32_t i = 0; i < samples; ++i)
    u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))));
  return out;
}

// An ElevenLabs schema of the given id and service model name at `endpoint`, keyed by `env_var`.
inline records::ModelSchema elevenlabs_schema(std::string id, std::string name, records::ModelCapability c,
                                              std::string endpoint, std::string env_var, uint64_t latency_ms = 100) {
  records::ModelSchema s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.provider = "elevenlabs";
  s.family = "test";
  s.capabilities = {c};
  s.performance.latency_p50_ms = latency_ms;
  records::ModelSource::Proprietary p;
  p.provider = "elevenlabs";
  p.endpoint = std::move(endpoint);
  p.auth = records::ProprietaryAuth{records::ProprietaryAuth::ApiKeyEnv{std::move(env_var)}};
  s.source.kind = std::move(p);
  s.tags = {"speech"};
  return s;
}

// A HOME-like folder with ".vek/models" and the user model file beside it.
class EngineHome {
 public:
  std::filesystem::path models() const { return dir_.path() / ".vek" / "models"; }
  void add_user_model(const records::ModelSchema& s) {
    if (!inference::persist_model_schema(s, models())) throw std::runtime_error("persist_model_schema failed");
  }
  // Makes `fixture` the managed folder of the catalog model `name` (a link).
  void install_model(const std::string& name, const std::filesystem::path& fixture) {
    std::filesystem::create_directories(models());
    std::filesystem::create_symlink(fixture, models() / name);
  }
  std::shared_ptr<inference::InferenceEngine> engine() const {
    return std::make_shared<inference::InferenceEngine>(inference::InferenceSettings::for_models_dir(models()));
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The fixture folders of tests/make_kokoro_fixture.py and tests/make_parakeet_fixture.py,
// written once per binary into a private folder that goes with the process.
class SpeechModelFixtures {
 public:
  static SpeechModelFixtures& get() {
    static SpeechModelFixtures f;
    return f;
  }
  bool ok() const { return ok_; }
  std::filesystem::path kokoro() const { return dir_.path() / "kokoro" / "small"; }
  std::filesystem::path parakeet() const { return dir_.path() / "parakeet" / "designed"; }
  std::filesystem::path parakeet_wav(const std::string& name) const {
    return dir_.path() / "parakeet" / "wav" / (name + ".wav");
  }
  std::filesystem::path parakeet_reference() const { return dir_.path() / "parakeet" / "reference.json"; }

 private:
  SpeechModelFixtures() {
    auto script = [&](const char* name, const char* sub) {
      std::string cmd = "/usr/bin/python3 '" + (source_dir() / "tests" / name).string() + "' '" +
                        (dir_.path() / sub).string() + "' > /dev/null";
      return std::system(cmd.c_str()) == 0;
    };
    ok_ = script("make_kokoro_fixture.py", "kokoro") && script("make_parakeet_fixture.py", "parakeet");
  }
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace vek::testing
