// The weight index of a model folder ("model.safetensors.index.json"): the input is the index.
// The folder holds one small shard and its parent another; only shards inside the folder may
// load. The tensor names of whatever loads then get their alias names.
#include "tests/fuzz/fuzz_support.hpp"
#include "vek-array/weights.hpp"

using namespace vek;

namespace {

// A safetensors file with one float32 scalar named `name`.
std::string one_tensor_file(std::string_view name) {
  std::string header = "{\"" + std::string(name) + "\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[0,4]}}";
  while (header.size() % 8) header.push_back(' ');
  std::string out;
  uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + header + std::string(4, '\0');
}

const std::filesystem::path& model_dir() {
  static const std::filesystem::path dir = [] {
    fuzz::write_scratch("outside.safetensors", one_tensor_file("outside"));
    std::filesystem::create_directories(fuzz::scratch_dir() / "model" / "sub");
    fuzz::write_scratch("model/a.safetensors", one_tensor_file("model.layers.0.self_attn.q_proj.weight"));
    fuzz::write_scratch("model/sub/b.safetensors", one_tensor_file("decoder.conv_in.conv2d.weight"));
    return fuzz::scratch_dir() / "model";
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  model_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::AllocationBound bound(size, 256);
  fuzz::write_scratch("model/model.safetensors.index.json", fuzz::as_text(data, size));
  auto weights = array::load_safetensors_weights(model_dir());
  if (!weights) {
    fuzz::check(!weights.error().message.empty(), "a refused folder says why");
    return 0;
  }
  fuzz::check(!weights->contains("outside"), "no shard outside the model folder loads");
  return 0;
}
