// Qwen3 loading, forward pass, cache and embeddings on tiny checkpoints written by
// tests/make_qwen3_fixture.py, against its numpy reference, at every instruction-set level.
#include "vek-models/qwen3/qwen3.hpp"
#include "vek-models/qwen3/detail/qwen3_layers.hpp"
#include "vek-models/common/testing/reference.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "records/json/json.hpp"
#include "vek-array/cpu/quantized.hpp"
#include "vek-array/cpu/testing/levels.hpp"
#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-base/log.hpp"

namespace fs = std::filesystem;
namespace ar = vek::array;
using namespace vek::backend;

namespace {

using vek::backend::testing::expect_close_absolute;
using vek::backend::testing::run_fixture_script;

namespace cpu = vek::array::cpu;

// Compares loading, logits, caches and embeddings with numbers a script computes for small
// checkpoints. The script runs once for the suite, and the tests share its folder and the parsed
// reference.json through static members that they only read. Each test loads its own backends,
// because a forward pass changes the caches, and runs once for every instruction-set level. The
// tolerance functions decide how far a result may lie from the reference, by model and level. The
// plain tests at the end need no checkpoint: they cover parsing the configuration, expert routing
// and the choice of device.
class Qwen3 : public ::testing::TestWithParam<cpu::Isa> {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qwen3-fixture-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // A failed assertion here returns early and leaves the reference unset.
    ASSERT_TRUE(run_fixture_script("make_qwen3_fixture.py", {dir_.string()}));
    auto text = vek::file::read_all(dir_ / "reference.json");
    ASSERT_TRUE(text.has_value());
    ref_ = *vek::json::parse(*text);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The reference numbers are read as doubles and narrowed to float, the type of the logits they
  // are compared with.
  static std::vector<float> floats(const vek::json::Value& v) {
    std::vector<float> out;
    for (const auto& x : v.as_array()) out.push_back(static_cast<float>(x.as_f64()));
    return out;
  }
  static std::vector<uint32_t> ids(const vek::json::Value& v) {
    std::vector<uint32_t> out;
    for (const auto& x : v.as_array()) out.push_back(static_cast<uint32_t>(x.as_u64()));
    return out;
  }
  static Qwen3Backend load(const std::string& name) {
    auto b = load_qwen3_model(dir_ / name);
    EXPECT_TRUE(b.has_value()) << name << ": " << (b ? "" : b.error().message());
    return std::move(*b);
  }
  // An unexpected success returns an empty text, so the caller's comparison fails as well and
  // shows which case it was.
  static std::string load_error(const fs::path& folder) {
    auto b = load_qwen3_model(folder);
    EXPECT_FALSE(b.has_value()) << folder;
    return b ? "" : b.error().message();
  }

  // Static because the suite is set up before any test object exists.
  static inline fs::path dir_;
  static inline vek::json::Value ref_;
};

// The bfloat16 model computes in bfloat16 from layer to layer, as its norms give bfloat16,
// against a float32 reference.
float tolerance(const std::string& name) { return name == "dense_bf16" ? 0.2f : 2e-4f; }

// Above the portable level, products of a quantized model round the activations to int8 per
// group (few-row products always, and the model asks for it for many rows): near the float
// result, within a few percent of the values' spread.
float tolerance(const Qwen3Backend& b, const std::string& name, const std::vector<float>& want) {
  // The first layer's q_proj stands for the whole model: if it is not quantized, the fixed
  // tolerance applies at every level.
  if (cpu::active_isa() == cpu::Isa::portable || !b.model.layers[0].self_attn.q_proj.quantized) return tolerance(name);
  const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
  // Five percent of the spread, but never below the fixed tolerance: expected values from -3 to 5
  // allow 0.05 * 8 = 0.4. The expected values must not be empty, as both ends are dereferenced.
  return std::max(tolerance(name), 0.05f * (*hi - *lo));
}

TEST_P(Qwen3, EachFixtureLoadsWithItsLayout) {
  // Comes first, so that loading and every product below run at the level under test.
  VEK_AT_LEVEL(GetParam());
  auto dense = load("dense_f32");
  EXPECT_EQ(dense.config.head_dimension(), 16u);
  ASSERT_EQ(dense.model.layers.size(), 2u);
  EXPECT_TRUE(dense.model.layers[0].self_attn.q_norm.has_value());
  EXPECT_TRUE(dense.model.layers[0].self_attn.k_norm.has_value());
  // This checkpoint has its own lm_head.weight, so the two tables must not share a buffer; the
  // tied case follows below.
  EXPECT_NE(dense.model.lm_head.weight.buffer(), dense.model.embed_tokens.weight.buffer());
  EXPECT_EQ(dense.model.layers[0].rope, dense.model.layers[1].rope);  // one shared record
  // Loading leaves the caches without any arrays, not with arrays of length 0.
  EXPECT_FALSE(dense.model.layers[0].cache.keys().has_value());
  EXPECT_EQ(dense.token_id("<|im_end|>"), 257u);
  EXPECT_EQ(dense.token_id("nothing like it"), std::nullopt);

  auto bf16 = load("dense_bf16");
  EXPECT_FALSE(bf16.config.head_dim.has_value());
  EXPECT_EQ(bf16.config.head_dimension(), 16u);  // 64 / 4
  EXPECT_FLOAT_EQ(bf16.config.rope_theta, 10000.0f);  // written as the integer 10000
  // Only one of the two norms is in this checkpoint, which shows that each is looked up on its
  // own.
  EXPECT_TRUE(bf16.model.layers[0].self_attn.q_norm.has_value());
  EXPECT_FALSE(bf16.model.layers[0].self_attn.k_norm.has_value());
  // Tied: the output projection is the embedding table itself.
  EXPECT_EQ(bf16.model.lm_head.weight.buffer(), bf16.model.embed_tokens.weight.buffer());
  EXPECT_EQ(bf16.model.lm_head.weight.offset(), bf16.model.embed_tokens.weight.offset());

  auto q4 = load("q4");
  EXPECT_TRUE(q4.model.embed_tokens.quantized);
  EXPECT_TRUE(q4.model.lm_head.quantized);  // tied to the quantized table
  EXPECT_TRUE(q4.model.layers[1].self_attn.o_proj.quantized);
  // Both numbers come from the quantization member of config.json, not from the tensors.
  EXPECT_EQ(q4.model.layers[1].self_attn.o_proj.group_size, 32);
  EXPECT_EQ(q4.model.layers[1].self_attn.o_proj.bits, 4);

  auto moe = load("moe_q4");
  ASSERT_TRUE(std::holds_alternative<Qwen3FeedForward::MoE>(moe.model.layers[0].mlp.kind));
  const auto& e = std::get<Qwen3FeedForward::MoE>(moe.model.layers[0].mlp.kind);
  EXPECT_FALSE(e.gate.quantized);  // the router stays dense: it has no scales
  EXPECT_EQ(e.num_experts, 4u);
  EXPECT_EQ(e.num_experts_per_tok, 2u);
  // Experts, outputs, packed words: 64 inputs of 4 bits are 256 bits, or 8 words of 32 bits.
  EXPECT_EQ(e.up_proj.weight.shape(), (ar::Shape{4, 128, 8}));

  // The sink has to exist before the load whose events it is to catch.
  vek::log::CaptureSink sink;
  auto vl = load("vl");
  EXPECT_EQ(vl.model.layers.size(), 2u);
  bool saw = false;
  // The load logs several events, so the one about the text tower is found by how its message
  // starts.
  for (const auto& r : sink.records()) {
    if (r.message.starts_with("qwen2.5-vl: kept")) {
      saw = true;
      ASSERT_EQ(r.fields.size(), 3u);
      // The second field is the count of dropped tensors, the sum of the three prefixes below: 1 +
      // 1 + 1.
      EXPECT_EQ(r.fields[1].value, "3");
      // The prefixes come in alphabetical order, from the ordered map that counts them. "lonely"
      // is a tensor name without a dot, counted whole.
      EXPECT_EQ(r.fields[2].value, R"({"lonely": 1, "vision_tower": 1, "visual": 1})");
    }
  }
  EXPECT_TRUE(saw);
}

TEST_P(Qwen3, LogitsMatchTheReferenceThroughPrefillStepAndChunk) {
  VEK_AT_LEVEL(GetParam());
  // Covers both kinds of feed-forward block, tied and separate output projections, and the
  // checkpoint whose names lose a prefix.
  for (std::string name : {"dense_f32", "dense_bf16", "q4", "moe_q4", "vl"}) {
    SCOPED_TRACE(name);
    auto b = load(name);
    const auto& r = *ref_.find(name);
    auto prompt = ids(*r.find("prompt"));
    // The three calls on one backend build on each other: each offset is the number of positions
    // already cached, so their order cannot change.
    auto p = qwen3_forward(b, prompt, 0);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    const auto prefill = floats(*r.find("prefill"));
    expect_close_absolute(*p, prefill, tolerance(b, name, prefill), "prefill");
    EXPECT_EQ(b.cached_positions(), prompt.size());
    auto step = qwen3_forward(b, ids(*r.find("step")), prompt.size());
    ASSERT_TRUE(step.has_value()) << step.error().message();
    const auto after_step = floats(*r.find("after_step"));
    expect_close_absolute(*step, after_step, tolerance(b, name, after_step), "single-token step");
    // One more than the prompt, for the single token of the step before.
    auto chunk = qwen3_forward(b, ids(*r.find("chunk")), prompt.size() + 1);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
    const auto after_chunk = floats(*r.find("after_chunk"));
    expect_close_absolute(*chunk, after_chunk, tolerance(b, name, after_chunk), "two-token chunk");
    // The step added one position and the chunk two.
    EXPECT_EQ(b.cached_positions(), prompt.size() + 3);
    // The 10 positions are a prompt of 7, the step and the chunk of 2. This looks at layer 1,
    // because cached_positions reports only layer 0.
    EXPECT_EQ(b.model.layers[1].cache.values()->shape(), (ar::Shape{1, static_cast<int64_t>(b.config.num_key_value_heads), 10, 16}));
  }
}

TEST_P(Qwen3, CachedStepsGiveTheLogitsOfAFullRecompute) {
  VEK_AT_LEVEL(GetParam());
  for (std::string name : {"dense_f32", "dense_bf16", "q4", "moe_q4"}) {
    SCOPED_TRACE(name);
    auto b = load(name);
    // Long enough that the prefill of 20 and the full recompute take the masked products, while
    // the steps and the short prefill take the decode attention kernel.
    std::vector<uint32_t> all{1, 5, 9, 200, 3, 17, 42, 77, 78, 11, 250, 8, 64, 2, 99, 123, 7, 31, 180, 6, 44, 4, 270, 13};
    // The cache is already empty after loading; clearing it here gives the full run the same start
    // as the incremental runs below.
    b.clear_kv_cache();
    auto full = qwen3_forward(b, all, 0);
    ASSERT_TRUE(full.has_value());
    // Each prefix replays the same 24 tokens on the same backend, so the cache has to be cleared
    // first or the offset 0 would not match its length.
    for (size_t prefix : {5, 20}) {
      SCOPED_TRACE(prefix);
      b.clear_kv_cache();
      EXPECT_EQ(b.cached_positions(), 0u);
      std::vector<float> incremental;
      ASSERT_TRUE(qwen3_forward(b, std::span(all).first(prefix), 0).has_value());
      for (size_t i = prefix; i < all.size();) {
        // From 5 this runs one single step, then chunks of two at 6, 8 and so on up to 20, then
        // singles at 22 and 23. From 20 it is one chunk and two singles. The strict comparison
        // makes the last call a single step.
        const size_t n = i + 2 < all.size() && i % 2 == 0 ? 2 : 1;  // single steps and two-token chunks
        auto l = qwen3_forward(b, std::span(all).subspan(i, n), i);
        ASSERT_TRUE(l.has_value()) << l.error().message();
        // Overwritten each time: only the logits after the last token can be compared with the
        // full run, which returns just those.
        incremental = *l;
        i += n;
      }
      // Every token was cached exactly once, whatever the mix of steps and chunks.
      EXPECT_EQ(b.cached_positions(), all.size());
      // Above the portable level every step's products round activations to int8 while the
      // recompute's many-row products do not, and the steps' errors add up through the cache.
      const float tol = name == "dense_bf16" ? tolerance(name) : std::max(1e-4f, 2 * tolerance(b, name, *full));
      expect_close_absolute(incremental, *full, tol, "cache vs recompute");
    }
  }
}

TEST_P(Qwen3, EmbeddingsAreTheNormalisedLastHiddenState) {
  VEK_AT_LEVEL(GetParam());
  for (std::string name : {"dense_f32", "q4", "moe_q4"}) {
    SCOPED_TRACE(name);
    auto b = load(name);
    const auto& r = *ref_.find(name);
    // Leaves three positions behind, which the embedding call has to clear for its result to match
    // the reference.
    ASSERT_TRUE(qwen3_forward(b, std::vector<uint32_t>{1, 2, 3}, 0).has_value());  // a stale cache
    auto v = qwen3_forward_hidden(b, r.find("text")->as_string());
    ASSERT_TRUE(v.has_value()) << v.error().message();
    const auto hidden = floats(*r.find("hidden"));
    expect_close_absolute(*v, hidden, std::max(1e-4f, tolerance(b, name, hidden)), "hidden");
    // Sums in double to keep rounding small. The squared length of a unit vector is 1 too, so no
    // square root is needed.
    double norm = 0;
    for (float x : *v) norm += static_cast<double>(x) * x;
    EXPECT_NEAR(norm, 1.0, 1e-5);
    // Had the three stale positions been kept, the count would be too high by 3.
    EXPECT_EQ(b.cached_positions(), r.find("text_ids")->as_array().size());  // the text's positions
    auto again = qwen3_forward_hidden(b, r.find("text")->as_string());
    ASSERT_TRUE(again.has_value());
    // Exact equality is meant: the same input from the same empty cache has to repeat the same
    // arithmetic.
    EXPECT_EQ(*again, *v);  // each call starts from an empty cache
    // The empty text has no ids: zeros, and the caches stay empty.
    auto empty = qwen3_forward_hidden(b, "");
    ASSERT_TRUE(empty.has_value());
    // One zero for each of the 64 hidden dimensions.
    EXPECT_EQ(*empty, std::vector<float>(64, 0.0f));
    EXPECT_EQ(b.cached_positions(), 0u);
  }
}

TEST_P(Qwen3, TokenIdsOutsideTheEmbeddingTableAreErrors) {
  VEK_AT_LEVEL(GetParam());
  for (std::string name : {"dense_f32", "q4"}) {
    SCOPED_TRACE(name);
    auto b = load(name);
    // The table has 300 rows, so 299 is the last valid id and 300 the first bad one. 0x7FFFFFFF is
    // the largest int32.
    for (uint32_t bad : {300u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {  // the last one is -1 as int32
      // The bad id follows a valid one, so a check of the first id alone would not pass this test.
      auto r = qwen3_forward(b, std::vector<uint32_t>{1, bad}, 0);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), vek::inference::InferenceError::Kind::inference_failed);
      // The id is printed unsigned, so the last case has to read 4294967295 and not -1.
      EXPECT_EQ(r.error().message(), fmt::format("forward: [embedding] token id {} is outside the embedding table "
                                                 "of 300 rows", bad));
    }
    // An empty list is an error here, while the embedding of an empty text is a vector of zeros.
    auto none = qwen3_forward(b, std::vector<uint32_t>{}, 0);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "forward: no token ids to run");
  }
}

TEST_P(Qwen3, BrokenFoldersFailWithTheirTexts) {
  VEK_AT_LEVEL(GetParam());
  // Layer 0 is complete in this folder, so the message also shows that the layer number is the
  // right one.
  EXPECT_EQ(load_error(dir_ / "missing_norm"), "missing model.layers.1.post_attention_layernorm.weight");
  EXPECT_EQ(load_error(dir_ / "missing_k_proj"), "missing model.layers.0.self_attn.k_proj.weight");
  EXPECT_EQ(load_error(dir_ / "missing_switch_scales"), "missing model.layers.0.mlp.switch_mlp.up_proj.scales");
  EXPECT_EQ(load_error(dir_ / "moe_noquant"), "MoE models require quantization config");

  char tmpl[] = "/tmp/qwen3-config-XXXXXX";
  fs::path d = mkdtemp(tmpl);
  // The new folder is still empty, so even config.json is missing.
  EXPECT_TRUE(load_error(d).starts_with("read config.json: ")) << load_error(d);
  // The family's error keeps what failed under its text: a missing file, then a bad document.
  auto kind_of = [](const fs::path& folder) {
    auto b = load_qwen3_model(folder);
    return b ? std::optional<vek::ErrorKind>() : b.error().cause_kind();
  };
  EXPECT_EQ(kind_of(d), vek::ErrorKind::io);
  // Each call overwrites config.json. The temporary stream closes at the end of its statement, so
  // the text is on disk before the load reads it.
  auto with_config = [&](const std::string& text) {
    std::ofstream(d / "config.json") << text;
    return load_error(d);
  };
  // Written without the outer braces, so that a case can append members or cut the text short.
  const std::string base =
      R"("hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 1, "num_attention_heads": 4, )"
      R"("num_key_value_heads": 2, "vocab_size": 300, "rms_norm_eps": 1e-6)";
  struct Case {
    std::string config;
    std::string error;
  };
  // A missing field is reported at the closing brace: {"hidden_size": 1} is 18 characters long,
  // hence column 18. A duplicate is reported at the end of its key and a bad number at its last
  // digit. The case with a null head_dim shows that null counts as absent: 64 / 4 gives 16, every
  // check passes, and the load stops only because the folder holds no weights.
  std::vector<Case> cases = {
      {"{" + base.substr(0, base.find(R"(, "vocab_size")")) + "}", "parse config.json: missing field `vocab_size` at line 1 column 121"},
      {R"({"hidden_size": 1})", "parse config.json: missing field `intermediate_size` at line 1 column 18"},
      {"{" + base + R"(, "hidden_size": 64})", "parse config.json: duplicate field `hidden_size` at line 1 column 176"},
      {R"({"hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": -1})",
       "parse config.json: invalid value: integer `-1`, expected u64 at line 1 column 69"},
      {R"({"hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 28.0})",
       "parse config.json: invalid type: floating point `28.0`, expected u64 at line 1 column 71"},
      {R"({"hidden_size": -64})", "parse config.json: invalid value: integer `-64`, expected u64 at line 1 column 19"},
      {R"({"hidden_size": 64,)", "parse config.json: EOF while parsing a value at line 1 column 19"},
      {"{" + base + R"(, "use_sliding_window": true})",
       "sliding-window attention (use_sliding_window=true) isn't implemented in the native MLX backend; route via "
       "vllm-mlx or a remote API"},
      {"{" + base + R"(, "head_dim": null})", fmt::format("no safetensors weights found in {}", d.string())},
      {R"({"hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 1, "num_attention_heads": 0,
          "num_key_value_heads": 2, "vocab_size": 300, "rms_norm_eps": 1e-6})",
       "invalid config: head dimension is 0 (num_attention_heads is 0 and no head_dim)"},
      {"{" + base.substr(0, base.find(R"("num_key_value_heads": 2)")) + R"("num_key_value_heads": 3, "vocab_size": 300, "rms_norm_eps": 1e-6})",
       "invalid config: num_key_value_heads 3 does not divide num_attention_heads 4"},
  };
  // Dimensions far beyond any model are refused before any shape is computed from them.
  for (const auto& [member, value, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"num_attention_heads", "9223372036854775807", "num_attention_heads 9223372036854775807 is larger than 65536"},
           {"hidden_size", "18446744073709551615", "hidden_size 18446744073709551615 is larger than 1048576"},
           {"head_dim", "4294967296", "head_dim 4294967296 is larger than 65536"},
           {"vocab_size", "9223372036854775808", "vocab_size 9223372036854775808 is larger than 16777216"},
           {"intermediate_size", "1099511627776", "intermediate_size 1099511627776 is larger than 1048576"},
           {"num_hidden_layers", "100001", "num_hidden_layers 100001 is larger than 65536"},
           {"max_position_embeddings", "4611686018427387904",
            "max_position_embeddings 4611686018427387904 is larger than 16777216"},
           {"num_experts", "1000000", "num_experts 1000000 is larger than 65536"},
       }) {
    vek::json::Value config = *vek::json::parse_text("{" + base + "}", nullptr);
    // Replaces a member of the base or adds a new one. Parsing the value from text covers the
    // whole u64 range: 18446744073709551615 is the largest u64, so the parser accepts it and the
    // size check refuses it.
    config[member] = *vek::json::parse_text(value, nullptr);
    cases.push_back({vek::json::to_text(config, vek::json::NumberStyle::model), "invalid config: " + error});
  }
  for (const auto& c : cases) EXPECT_EQ(with_config(c.config), c.error) << c.config;
  // Leaves a document cut off after a comma in the folder for the two checks below, which load it
  // directly.
  with_config(R"({"hidden_size": 64,)");
  // The same folder gave an io error while the file was missing; now the file is read and its
  // content is at fault.
  EXPECT_EQ(kind_of(d), vek::ErrorKind::value);
  // Converting to the general error puts "inference failed: " in front of the message.
  EXPECT_EQ(load_qwen3_model(d).error().to_error(), vek::Error("inference failed: parse config.json: EOF while parsing a value at line 1 column 19"));

  // The refusal of a sliding window comes after the first event and before any weight file.
  vek::log::CaptureSink sink;
  with_config("{" + base + R"(, "use_sliding_window": true})");
  auto records = sink.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].message, "loading Qwen3 model via MLX");
  EXPECT_EQ(records[0].target, "vek_inference::backend::mlx");
  // Exactly one event: a second would mean that loading went on past the refusal.
  EXPECT_EQ(records.size(), 1u);

  // A folder whose tokenizer.json is missing fails after the weights.
  fs::copy(dir_ / "dense_f32", d / "m");
  fs::remove(d / "m" / "tokenizer.json");
  EXPECT_TRUE(load_error(d / "m").starts_with("load tokenizer: ")) << load_error(d / "m");
  fs::remove_all(d);
}

// Runs each test of the suite once per level and names the runs after the level.
INSTANTIATE_TEST_SUITE_P(EveryLevel, Qwen3, ::testing::ValuesIn(cpu::kAllIsas),
                         [](const auto& info) { return cpu::testing::level_name(info.param); });

// The first document gives only the required members and an unknown one, which is ignored.
TEST(Qwen3Config, DefaultsArrayFormAndQuantization) {
  auto c = parse_qwen3_config(R"({"hidden_size": 2048, "intermediate_size": 6144, "num_hidden_layers": 28,
    "num_attention_heads": 16, "num_key_value_heads": 8, "vocab_size": 151936, "rms_norm_eps": 1e-6,
    "unknown_member": [1, 2]})");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_FLOAT_EQ(c->rope_theta, 1000000.0f);
  EXPECT_EQ(c->max_position_embeddings, 32768u);
  EXPECT_FALSE(c->use_sliding_window);
  EXPECT_FALSE(c->quantization.has_value());
  EXPECT_FALSE(c->is_moe());
  // No head_dim is given, so it is 2048 / 16.
  EXPECT_EQ(c->head_dimension(), 128u);

  // Sets head_dim against the division, which would give 1024 / 16 = 64, and gives the
  // quantization as an array in field order.
  auto given = parse_qwen3_config(R"({"hidden_size": 1024, "intermediate_size": 1, "num_hidden_layers": 1,
    "num_attention_heads": 16, "num_key_value_heads": 8, "head_dim": 128, "vocab_size": 1, "rms_norm_eps": 1,
    "num_experts": 8, "quantization": [64, 4]})");
  ASSERT_TRUE(given.has_value()) << given.error().message;
  EXPECT_EQ(given->head_dimension(), 128u);
  EXPECT_FALSE(given->is_moe());  // num_experts_per_tok missing
  ASSERT_TRUE(given->quantization.has_value());
  EXPECT_EQ(given->quantization->group_size, 64);
  EXPECT_EQ(given->quantization->bits, 4);

  // The array form takes the values in field order; null stands for the absent head_dim, and the
  // members after the eighth take their defaults.
  auto arr = parse_qwen3_config("[64, 128, 2, 4, 2, null, 300, 1e-6]");
  ASSERT_TRUE(arr.has_value()) << arr.error().message;
  EXPECT_EQ(arr->vocab_size, 300u);
  EXPECT_FLOAT_EQ(arr->rope_theta, 1000000.0f);
  // One value shorter, so rms_norm_eps is missing, and it has no default.
  EXPECT_FALSE(parse_qwen3_config("[64, 128, 2, 4, 2, null, 300]").has_value());

  // An empty quantization object is not the same as none: it is parsed, and fails for its first
  // required member.
  auto q = parse_qwen3_config(R"({"hidden_size": 1, "intermediate_size": 1, "num_hidden_layers": 1,
    "num_attention_heads": 1, "num_key_value_heads": 1, "vocab_size": 1, "rms_norm_eps": 1, "quantization": {}})");
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().message.starts_with("missing field `group_size`")) << q.error().message;
}

TEST(Qwen3Parts, ExpertRouting) {
  // Experts 1 and 2 tie at 0.4 and come out in index order. Their sum is 0.8, so each weight
  // becomes 0.4 / 0.8 = 0.5.
  std::vector<float> row{0.1f, 0.4f, 0.4f, 0.1f};
  auto r = moe_route(row, 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, 1);
  EXPECT_EQ(r[1].first, 2);
  EXPECT_FLOAT_EQ(r[0].second, 0.5f);
  EXPECT_FLOAT_EQ(r[1].second, 0.5f);
  // With every probability equal, the tie rule alone decides, and the two lowest indices win.
  std::vector<float> flat{0.25f, 0.25f, 0.25f, 0.25f};
  auto f = moe_route(flat, 2);
  EXPECT_EQ(f[0].first, 0);
  EXPECT_EQ(f[1].first, 1);
  // The sum is 0, and dividing by it would give NaN.
  std::vector<float> zero{0, 0, 0};
  auto z = moe_route(zero, 2);
  EXPECT_EQ(z[0].second, 0.0f);  // weights stay as they are
}

TEST(Qwen3Device, OnlyExactLowerCaseCpuSelectsTheCpu) {
  // The match is exact: other letter case or a space on either side selects the GPU, as any other
  // value does.
  for (auto [value, want] : {std::pair{"cpu", Device::cpu}, {"CPU", Device::gpu}, {" cpu", Device::gpu},
                             {"cpu ", Device::gpu}, {"gpu", Device::gpu}}) {
    setenv("VEK_MLX_DEVICE", value, 1);
    EXPECT_EQ(select_device_from_env(), want) << value;
    // The choice is also stored as the default device, not only returned.
    EXPECT_EQ(default_device(), want);
  }
  // The variable and the default device belong to the whole process, so the test ends with the
  // variable unset and the GPU selected again.
  unsetenv("VEK_MLX_DEVICE");
  EXPECT_EQ(select_device_from_env(), Device::gpu);
}

}  // namespace
