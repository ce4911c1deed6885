// The built-in catalog: order, uniqueness, the MLX twins and the values other parts rely on.
#include "vek-inference/catalog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace vek::inference {
namespace {

using records::ModelSource;

// Pins the built-in catalog by position. The tests build fresh lists and read entries by index: 0
// to 6 are GGUF, 7 to 13 their MLX twins, 24 and 25 ElevenLabs, 26 to 36 hosted APIs, 37 and 38
// image and video. Inserting or moving an entry therefore shifts indices used in several tests at
// once. The last test compares whole builds to show that neither the environment variables it sets
// nor an edit to a returned list affects the result.
TEST(Catalog, ThirtyNineEntriesInOrderWithDistinctIdsAndNames) {
  auto c = build_builtin_catalog();
  // Stops here on a wrong length, since the loop indexes ids by the catalog's own size.
  ASSERT_EQ(c.size(), 39u);
  const char* ids[] = {"qwen/qwen3-embedding-0.6b:q8_0", "qwen/qwen3-reranker-0.6b:q8_0", "qwen/qwen3-0.6b:q8_0",
                       "qwen/qwen3-1.7b:q8_0", "qwen/qwen3-4b:q4_k_m", "qwen/qwen3-8b:q4_k_m",
                       "qwen/qwen3-30b-a3b:q4_k_m", "mlx/qwen3-embedding-0.6b:mxfp8", "mlx/qwen3-reranker-0.6b:bf16",
                       "mlx/qwen3-0.6b:6bit", "mlx/qwen3-1.7b:3bit", "mlx/qwen3-4b:4bit", "mlx/qwen3-8b:4bit",
                       "mlx/qwen3-30b-a3b:4bit", "mlx/qwen2.5-vl-3b:4bit", "mlx/qwen2.5-vl-7b:4bit",
                       "vllm-mlx/qwen2.5-vl-3b:4bit", "vllm-mlx/gemma-4-e2b-it", "vllm-mlx/gemma-4-e4b-it",
                       "vllm-mlx/gemma-4-26b-a4b-it", "mlx/parakeet-tdt-0.6b-v3:default", "mlx/kokoro-82m:6bit",
                       "mlx/kokoro-82m:bf16", "mlx/qwen3-tts-1.7b:5bit", "elevenlabs/scribe-v1:latest",
                       "elevenlabs/eleven-flash-v2.5:latest", "anthropic/claude-opus-4-6:latest",
                       "anthropic/claude-sonnet-4-6:latest", "anthropic/claude-haiku-4-5:latest", "openai/gpt-5.4:latest",
                       "openai/gpt-5.4-mini:latest", "openai/o3:latest", "openai/o4-mini:latest",
                       "openai/gpt-5.3-codex:latest", "openai/gpt-4.1-mini:latest", "google/gemini-2.5-pro:latest",
                       "google/gemini-2.5-flash:latest", "mlx/flux-1-lite-8b:q4", "mlx/ltx-2.3:q4"};
  std::set<std::string> names;
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].id, ids[i]) << i;
    EXPECT_EQ(c[i].tags.front(), "builtin") << i;
    EXPECT_FALSE(c[i].available);
    EXPECT_FALSE(c[i].performance.latency_p99_ms);
    names.insert(c[i].name);
  }
  // The set drops duplicates, so a size of 39 proves the names distinct; distinct ids follow from
  // the literal list.
  EXPECT_EQ(names.size(), 39u);
}

TEST(Catalog, EveryGgufEntryHasAnMlxTwin) {
  auto c = build_builtin_catalog();
  for (size_t i = 0; i < 7; ++i) {
    ASSERT_TRUE(std::holds_alternative<ModelSource::Local>(c[i].source.kind));
    // The offset 7 is the number of GGUF entries: index 2, Qwen3-0.6B, pairs with index 9,
    // Qwen3-0.6B-MLX. Quantization, speed and sizes are not compared, as twins differ there.
    const auto& twin = c[i + 7];
    EXPECT_EQ(twin.name, c[i].name + "-MLX");
    EXPECT_TRUE(std::holds_alternative<ModelSource::Mlx>(twin.source.kind));
    EXPECT_EQ(twin.family, c[i].family);
    EXPECT_EQ(twin.capabilities, c[i].capabilities);
    EXPECT_EQ(twin.context_length, c[i].context_length);
    EXPECT_EQ(twin.param_count, c[i].param_count);
  }
}

TEST(Catalog, ValuesOtherPartsRelyOn) {
  auto c = build_builtin_catalog();
  const auto& q06 = c[2];
  EXPECT_EQ(q06.performance.tokens_per_second, 100.0);
  EXPECT_FALSE(q06.performance.latency_p50_ms);
  EXPECT_EQ(q06.cost.size_mb, 650u);
  EXPECT_EQ(q06.cost.ram_mb, 650u);
  EXPECT_FALSE(q06.cost.input_per_mtok);
  // Runs from the first ElevenLabs entry to the last Google one; they state no parameter count and
  // no quantization.
  for (size_t i = 24; i < 37; ++i) {
    EXPECT_EQ(c[i].param_count, "") << i;
    EXPECT_FALSE(c[i].quantization) << i;
  }
  for (size_t i = 0; i < 39; ++i) {
    // 31 and 32 are o3 and o4-mini, the entries the builder adjusts after pushing them.
    if (i == 31 || i == 32)
      EXPECT_EQ(c[i].supported_params,
                (std::vector{records::SupportedParam::max_tokens, records::SupportedParam::stop_sequences}));
    else
      EXPECT_TRUE(c[i].supported_params.empty()) << i;
  }
  for (size_t i = 26; i < 37; ++i) {
    const auto& r = std::get<ModelSource::RemoteApi>(c[i].source.kind);
    // 26 to 28 are the Anthropic entries, built with a version; from 29 on the field must be
    // absent.
    EXPECT_EQ(r.api_version.has_value(), i < 29) << i;
    EXPECT_TRUE(r.api_key_envs.empty());
    if (i < 29) EXPECT_TRUE(r.endpoint.ends_with("/v1/messages"));
  }
  const auto& scribe = std::get<ModelSource::Proprietary>(c[24].source.kind);
  EXPECT_EQ(scribe.protocol, records::ProprietaryProtocol{});
  EXPECT_EQ(c[24].api_key_env_vars(), std::vector<std::string>{"ELEVENLABS_API_KEY"});
  EXPECT_EQ(std::get<ModelSource::Mlx>(c[37].source.kind).hf_repo, "mlx-community/Flux-1.lite-8B-MLX-Q4");
  // The video entry's provider is the owner of its repository.
  const auto& ltx = std::get<ModelSource::Mlx>(c[38].source.kind).hf_repo;
  EXPECT_EQ(c[38].provider, ltx.substr(0, ltx.find('/')));
}

TEST(Catalog, ReadsNoEnvironmentAndSharesNothing) {
  auto before = build_builtin_catalog();
  setenv("VLLM_MLX_ENDPOINT", "http://elsewhere:1", 1);
  setenv("OPENAI_API_KEY", "k", 1);
  auto after = build_builtin_catalog();
  // Cleared before the checks so that the test values do not reach later tests.
  unsetenv("VLLM_MLX_ENDPOINT");
  unsetenv("OPENAI_API_KEY");
  EXPECT_EQ(before, after);
  // Editing one returned list must not show up in an earlier one nor, by the last check, in a
  // later build.
  after[0].tags.push_back("changed");
  EXPECT_NE(before[0].tags, after[0].tags);
  EXPECT_EQ(build_builtin_catalog()[0].tags, before[0].tags);
}

}  // namespace
}  // namespace vek::inference
