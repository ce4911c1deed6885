// The engine's model side: its settings, summaries and model removal.
#include "vek-inference/engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/fakes/provider_fake.hpp"

namespace vek::inference {
namespace {

namespace fs = std::filesystem;

TEST(InferenceSettings, ModelsDirFollowsHome) {
  const char* old = std::getenv("HOME");
  // Copied because the text `getenv` returns may be overwritten or freed by the `setenv` below;
  // afterwards `old` only tells whether the variable was set.
  std::string saved = old ? old : "";
  setenv("HOME", "/some/home", 1);
  EXPECT_EQ(InferenceSettings::defaults().models_dir, fs::path("/some/home/.vek/models"));
  unsetenv("HOME");
  EXPECT_EQ(InferenceSettings::defaults().models_dir, fs::path("./.vek/models"));
  if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(ModelSummary, FromSchemaAndItsJson) {
  testing::TempDir t;
  // The models folder sits two levels down so that its parent, where models.json is looked for, is
  // also inside the temporary folder; a file in the real home could change the count below.
  InferenceEngine e(InferenceSettings{t.path() / ".vek" / "models"});
  auto all = e.list_models_unified();
  ASSERT_EQ(all.size(), 39u);
  // The list ascends by id, so the last entry is the one with the greatest id, here a "vllm-mlx/"
  // one.
  EXPECT_EQ(model_summaries_json({all.back()}),
            R"([{"id":"vllm-mlx/qwen2.5-vl-3b:4bit","name":"Qwen2.5-VL-3B-vLLM","provider":"qwen",)"
            R"("capabilities":["generate","vision","video_understanding","grounding","tool_use"],"param_count":"3B",)"
            R"("size_mb":2500,"context_length":32768,"available":false,"is_local":true}])");
  EXPECT_EQ(model_summaries_json({}), "[]");
}

TEST(InferenceEngine, RemoveModelDeletesOnlyTheSchemasFolder) {
  testing::TempDir t;
  fs::path models = t.path() / ".vek" / "models";
  fs::create_directories(models / "Qwen3-4B" / "sub");
  // A file in a subfolder makes the removal prove itself recursive.
  std::ofstream(models / "Qwen3-4B" / "sub" / "f") << "x";
  // Shares the prefix "Qwen3-4B", so a removal matching by prefix would be caught.
  fs::create_directories(models / "Qwen3-4B-MLX");
  InferenceEngine e(InferenceSettings{models});
  ASSERT_TRUE(e.remove_model("QWEN3-4B"));
  EXPECT_FALSE(fs::exists(models / "Qwen3-4B"));
  EXPECT_TRUE(fs::exists(models / "Qwen3-4B-MLX"));
  // The registry still knows the name, and a missing folder counts as success.
  EXPECT_TRUE(e.remove_model("Qwen3-4B"));  // already gone
  auto missing = e.remove_model("nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "model not found: nothing");
  EXPECT_TRUE(fs::exists(models));
}

}  // namespace
}  // namespace vek::inference
