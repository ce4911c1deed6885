// safetensors headers, the model-folder loader with its alias table, and the linear,
// embedding and expert layers on small files written by the numpy script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "vek-array/linear.hpp"
#include "vek-array/ops.hpp"
#include "vek-array/safetensors.hpp"
#include "vek-array/testing/cases.hpp"
#include "vek-array/weights.hpp"
#include "vek-base/log.hpp"

namespace vek::array {
namespace {

namespace fs = std::filesystem;

// The header length, header text and data of a safetensors file.
std::string file_bytes(const std::string& header, const std::string& data, int64_t claimed = -1) {
  // A negative `claimed` writes the true header length; any other value is written as given, to
  // build files whose length field is false.
  uint64_t n = claimed < 0 ? header.size() : static_cast<uint64_t>(claimed);
  std::string out(8, '\0');
  // The length is eight bytes, lowest first: 1000 is 0x3e8, so the bytes are e8, 03 and six zeros.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + header + data;
}

Result<SafetensorsFile> parse(const std::string& bytes) {
  // The bytes move into shared storage that is handed over with the pointer, because the tensors
  // may view them after the caller's string is gone.
  auto keep = std::make_shared<std::string>(bytes);
  return parse_safetensors(keep, reinterpret_cast<const std::byte*>(keep->data()), keep->size());
}

// Goes from one well-formed file, through a table of files that must each be refused, to a file
// whose floats start at an odd offset.
TEST(Safetensors, ChecksTheHeaderBeforeMakingTensors) {
  std::string f32x2(8, '\0');
  float v[2] = {1.5f, -2.0f};
  std::memcpy(f32x2.data(), v, 8);
  auto ok = parse(file_bytes(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"__metadata__":{"format":"pt"}})", f32x2));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  ASSERT_EQ(ok->tensors.size(), 1u);
  EXPECT_EQ(*ok->tensors[0].second.to_vector<float>(), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(ok->metadata[0], (std::pair<std::string, std::string>{"format", "pt"}));

  // `want` is the start of the message, which leaves the JSON parser's own wording open after
  // "invalid header: ". The numbers follow from the bytes: "{}" behind the length field makes a
  // file of 8 + 2 = 10 bytes, and three F32 values need 12 bytes where the offsets give 8. The
  // shape [4611686018427387904, 4] is 2^62 times 4, which wraps to 0 in 64 bits, so it passes for
  // small unless the product is checked for overflow.
  struct C {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"abc", "file of 3 bytes is too small for a safetensors header"},
      {file_bytes("{}", "", 1000), "header length 1000 exceeds the file of 10 bytes"},
      {file_bytes("{\"a\":", ""), "invalid header: "},
      {file_bytes("[1]", ""), "invalid header: not a JSON object"},
      {file_bytes(R"({"a":{"dtype":"F8_E4M3","shape":[1],"data_offsets":[0,1]}})", "x"), "tensor a: unsupported dtype F8_E4M3"},
      {file_bytes(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,16]}})", f32x2),
       "tensor a: data offsets [0, 16] lie outside the data of 8 bytes"},
      {file_bytes(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", f32x2),
       "tensor a: data offsets [0, 8] hold 8 bytes, the shape needs 12"},
      {file_bytes(R"({"a":{"dtype":"F32","shape":[4611686018427387904,4],"data_offsets":[0,8]}})", f32x2),
       "tensor a: shape too large"},
      {file_bytes(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[8,0]}})", f32x2),
       "tensor a: data offsets [8, 0] lie outside the data of 8 bytes"},
      {file_bytes(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,8]}})", f32x2), "tensor a: invalid shape"},
      {file_bytes(R"({"a":{"dtype":"F32","shape":[2]}})", f32x2), "tensor a: needs dtype, shape and two data offsets"},
  };
  for (const C& c : cases) {
    auto r = parse(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << r.error().message;
  }
  // Data that is not aligned for its dtype is copied, not viewed misaligned.
  std::string odd = file_bytes(R"({"b":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"c":{"dtype":"F32","shape":[2],"data_offsets":[1,9]}})",
                               std::string(1, '\x07') + f32x2);
  // The header is 106 bytes long, so the floats begin at byte 8 + 106 + 1 = 115, which is not a
  // multiple of 4.
  auto r = parse(odd);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  for (auto& [name, a] : r->tensors) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.raw()) % a.itemsize(), 0u) << name;
  }
}

// The numpy script writes all folders once, before the first test, and the tests only read them,
// so they can run in any order. Each test asserts `ok_` first, since without the script's files
// every later failure would be misleading.
class WeightFolders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs that overlap in time out of each other's folder; the removal
    // that follows clears what an ended process with the same id may have left.
    root_ = new fs::path(fs::temp_directory_path() / ("vek_array_weights_" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    ok_ = testing::run_case_maker("--weights '" + root_->string() + "'");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }
  static fs::path dir(const std::string& name) { return *root_ / name; }
  // Success comes back as the word "loaded", so a failed comparison shows that the folder was
  // accepted. Each call loads the folder anew.
  static std::string error_of(const std::string& name) {
    auto r = load_safetensors_weights(dir(name));
    return r ? std::string("loaded") : r.error().message;
  }
  // Static because the suite's setup runs before any fixture object exists. SetUpTestSuite
  // allocates the path and TearDownTestSuite frees it.
  static fs::path* root_;
  static bool ok_;
};
fs::path* WeightFolders::root_ = nullptr;
bool WeightFolders::ok_ = false;

TEST_F(WeightFolders, IndexFilesSingleFilesAndWalks) {
  ASSERT_TRUE(ok_) << "the numpy script did not write the folders";
  // Has to exist before the load, or the loader's records would be missed.
  log::CaptureSink sink;
  // The index wins over model.safetensors; a shard named five times loads once.
  auto w = load_safetensors_weights(dir("index_and_single"));
  ASSERT_TRUE(w.has_value()) << w.error().message;
  EXPECT_TRUE(w->contains("from_shard"));
  EXPECT_TRUE(w->contains("from_sub"));
  EXPECT_FALSE(w->contains("from_single"));
  int loading = 0;
  for (const auto& rec : sink.records()) {
    if (rec.message == "loading safetensors file") {
      ++loading;
      EXPECT_EQ(rec.target, "vek_inference::backend::mlx");
      ASSERT_EQ(rec.fields.size(), 1u);
      EXPECT_EQ(rec.fields[0].key, "path");
    }
    if (rec.message == "loaded safetensors file") {
      ASSERT_EQ(rec.fields.size(), 2u);
      EXPECT_EQ(rec.fields[1].key, "tensors");
      EXPECT_EQ(rec.fields[1].value, "1");
    }
  }
  // One record per distinct shard: weight_files gathers the shard names in a set, so repeats in
  // the index do not add loads.
  EXPECT_EQ(loading, 2);

  // An index with an empty map gives an empty file list and so an empty result, unlike a folder
  // without any weights, which is an error.
  auto empty = load_safetensors_weights(dir("index_empty_map"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // All three folders end in the same branch of weight_files, taken when the map is absent or is
  // not an object.
  EXPECT_EQ(error_of("index_array"), "missing weight_map");
  EXPECT_EQ(error_of("index_no_map"), "missing weight_map");
  EXPECT_EQ(error_of("index_map_not_object"), "missing weight_map");
  EXPECT_TRUE(error_of("index_bad_json").starts_with("parse index: ")) << error_of("index_bad_json");
  // The name is refused while the list is built, before any shard is opened.
  EXPECT_EQ(error_of("index_escape"), "load safetensors: shard name ../outside.safetensors leaves the model folder");
  // weight_files does not look whether a shard is there, so this error comes from opening it, and
  // only its prefix is fixed.
  EXPECT_TRUE(error_of("index_missing_shard").starts_with("load safetensors: ")) << error_of("index_missing_shard");
  EXPECT_EQ(error_of("empty"), fmt::format("no safetensors weights found in {}", dir("empty").string()));

  // The walk takes mixed-case extensions, skips .bak and a bare ".safetensors", and the file
  // later in path order wins a shared name (b_text after a_vae).
  auto walked = load_safetensors_weights(dir("walk"));
  ASSERT_TRUE(walked.has_value()) << walked.error().message;
  EXPECT_TRUE(walked->contains("only_b"));
  EXPECT_FALSE(walked->contains("bak"));
  EXPECT_FALSE(walked->contains("dotfile"));
  EXPECT_EQ(*walked->at("shared").to_vector<float>(), (std::vector<float>{2, 2}));
  std::vector<fs::path> files;
  ASSERT_TRUE(collect_safetensors_files(dir("walk"), files).has_value());
  EXPECT_EQ(files.size(), 2u);
  // stat fails on the absent folder, so the walk skips its cycle check and opening the folder
  // gives the error. The system's own text follows the prefix, hence the comparison of the start
  // alone.
  auto missing = collect_safetensors_files(dir("no_such_folder"), files);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("read dir " + dir("no_such_folder").string() + ": "));
}

TEST_F(WeightFolders, AliasesShareArraysAndNeverReplace) {
  ASSERT_TRUE(ok_);
  auto w = load_safetensors_weights(dir("aliases"));
  ASSERT_TRUE(w.has_value()) << w.error().message;
  // One case for each way alias_of builds a name: "t5_blocks." is stripped and several inner parts
  // may be rewritten, "decoder." is stripped and put back behind "vae.", and "time_text_embed."
  // stays in place behind "transformer." while "linear_2" becomes "2".
  struct A {
    const char* source;
    const char* alias;
  } cases[] = {
      {"t5_blocks.3.layer.0.attention.SelfAttention.q.weight", "text_encoders.t5.transformer.t5_blocks.3.layer.0.self_attn.q.weight"},
      {"decoder.conv_in.conv2d.weight", "vae.decoder.conv_in.weight"},
      {"time_text_embed.guidance_embedder.linear_2.bias", "transformer.time_text_embed.guidance_embedder.2.bias"},
  };
  for (const A& a : cases) {
    ASSERT_TRUE(w->contains(a.alias)) << a.alias;
    EXPECT_TRUE(w->contains(a.source));
    // Equal buffers show that the alias shares the tensor's storage and is not a copy with equal
    // values.
    EXPECT_EQ(w->at(a.alias).buffer(), w->at(a.source).buffer());
  }
  // alias_of compares this name whole, ending in ".weight", so the bias gets no alias.
  EXPECT_FALSE(w->contains("text_encoders.t5.transformer.final_layer_norm.bias"));
  // The alias of text_model.x exists in the file already and keeps its own value.
  EXPECT_EQ(*w->at("text_encoders.clip.transformer.text_model.x").to_vector<float>(), (std::vector<float>{6}));
  // Pins the whole map, so that an alias added by mistake is noticed even if no case above names
  // it.
  EXPECT_EQ(w->size(), 9u);
}

TEST_F(WeightFolders, LayersLoadAndRunOnPackedWeights) {
  ASSERT_TRUE(ok_);
  auto w = load_safetensors_weights(dir("layers"));
  ASSERT_TRUE(w.has_value()) << w.error().message;
  auto expect = testing::read_cases(dir("layers") / "expected.bin");
  const Array& x = expect.at("x");
  QuantConfig qc{32, 4};

  auto dense = QLinear::load(*w, "dense", qc);
  // The same tensors are loaded twice: with a config the layer is quantized, without one it stays
  // dense although its scales are in the map.
  auto q = QLinear::load(*w, "q", qc);
  auto q_without_config = QLinear::load(*w, "q", std::nullopt);
  auto half = QLinear::load(*w, "half", qc);
  auto bf = QLinear::load(*w, "bf", std::nullopt);
  ASSERT_TRUE(dense && q && q_without_config && half && bf);
  EXPECT_FALSE(dense->quantized);
  EXPECT_TRUE(q->quantized);
  EXPECT_EQ(q->group_size, 32);
  EXPECT_FALSE(q_without_config->quantized);
  EXPECT_FALSE(half->quantized);  // scales without biases stay dense
  EXPECT_EQ(q->parameters().size(), 4u);
  EXPECT_EQ(dense->parameters().size(), 2u);
  auto none = QLinear::load(*w, "lm_head", qc);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "missing lm_head.weight");

  // [2, 3, 5, in] keeps its leading axes.
  Array yd = qlinear_forward(*dense, x);
  Array yq = qlinear_forward(*q, x);
  Array yb = qlinear_forward(*bf, x);
  EXPECT_EQ(yd.shape(), (Shape{2, 3, 5, 24}));
  EXPECT_EQ(testing::compare(yd, expect.at("dense"), 1e-4, 1e-4), "");
  // The product runs on packed codes (int8 activations on the integer kernel): within 2%.
  auto got = *yq.to_vector<float>(), want = *expect.at("q").to_vector<float>();
  // Relative error over the whole output: the root of the summed squared differences over the
  // summed squares of the expected values. Expected {3, 4} and computed {3, 4.05} give sqrt(0.0025
  // / 25) = 0.01, which passes. Dividing element by element would let values near zero dominate.
  double num = 0, den = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    num += (got[i] - want[i]) * (got[i] - want[i]);
    den += want[i] * want[i];
  }
  EXPECT_LT(std::sqrt(num / den), 0.02);
  EXPECT_EQ(yb.dtype(), Dtype::float32);  // bfloat16 weight with a float32 input
  EXPECT_EQ(testing::compare(yb, expect.at("bf"), 1e-4, 1e-4), "");
  // The leading axes 2, 3 and 5 flatten to 30 rows, and a plain matrix must work as well.
  EXPECT_EQ(qlinear_forward(*dense, reshape(x, {30, 64})).shape(), (Shape{30, 24}));
  // The input is 63 wide where the layer takes 64. The failure travels inside the returned array,
  // so it is asked with ok().
  EXPECT_FALSE(qlinear_forward(*dense, ones({2, 63})).ok());

  auto emb = QEmbedding::load(*w, "emb", qc);
  auto demb = QEmbedding::load(*w, "demb", qc);
  ASSERT_TRUE(emb && demb);
  EXPECT_TRUE(emb->quantized);
  EXPECT_FALSE(demb->quantized);
  EXPECT_EQ(testing::compare(embedding_forward(*emb, expect.at("ids")), expect.at("emb"), 1e-5, 1e-5), "");
  // A dense lookup copies rows without arithmetic, so the match must be exact; the quantized table
  // above is allowed a small error.
  EXPECT_EQ(testing::compare(embedding_forward(*demb, expect.at("ids")), expect.at("demb"), 0, 0), "");
  // The table has 10 rows, so 10 is the first id past the end.
  Array bad_id = embedding_forward(*emb, Array::from_vector<int32_t>({10}));
  ASSERT_FALSE(bad_id.ok());
  EXPECT_EQ(bad_id.error().message, "[take] index 10 is out of range for an axis of size 10");

  SwitchLinear sw{w->at("experts.weight"), w->at("experts.scales"), w->at("experts.biases"), 32, 4};
  Array e2 = expert_qmatmul(sw, expect.at("tok"), 2);
  auto eg = *e2.to_vector<float>(), ew = *expect.at("expert2").to_vector<float>();
  // Both sums still hold the totals of the linear layer's check and must start again from zero.
  num = den = 0;
  for (size_t i = 0; i < eg.size(); ++i) {
    num += (eg[i] - ew[i]) * (eg[i] - ew[i]);
    den += ew[i] * ew[i];
  }
  EXPECT_LT(std::sqrt(num / den), 0.02);
  // Expert 2 runs above, while 3 must come back as an error array.
  EXPECT_FALSE(expert_qmatmul(sw, expect.at("tok"), 3).ok());
}

TEST_F(WeightFolders, ProfilingLogsTimingsWhenTheVariableIsSet) {
  ASSERT_TRUE(ok_);
  auto w = load_safetensors_weights(dir("layers"));
  ASSERT_TRUE(w.has_value());
  auto q = QLinear::load(*w, "q", QuantConfig{32, 4});
  ASSERT_TRUE(q.has_value());
  // Created after the load, so the loader's own records do not count in the checks below.
  log::CaptureSink sink;
  Array x4 = ones({2, 3, 5, 64});
  Array x2 = ones({3, 64});
  qlinear_forward(*q, x4);
  // Holds only if the variable is not already set in the environment the test is started from.
  EXPECT_TRUE(sink.records().empty());
  ::setenv("VEK_QLINEAR_PROFILE", "", 1);
  // The layer has been loaded and has run once by now, so this also shows that the variable is not
  // remembered from the first call.
  qlinear_forward(*q, x2);
  qlinear_forward(*q, x4);
  ::unsetenv("VEK_QLINEAR_PROFILE");
  // The variable is unset before the checks because a failed ASSERT leaves the test at once and
  // would keep it set for later tests in the process.
  auto recs = sink.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].message, "qlinear forward (2D)");
  ASSERT_EQ(recs[0].fields.size(), 3u);
  EXPECT_EQ(recs[0].fields[0].value, "[3, 64]");
  EXPECT_EQ(recs[0].fields[1].value, "q");
  EXPECT_EQ(recs[0].fields[2].key, "elapsed_ms");
  EXPECT_EQ(recs[1].message, "raw quantized_matmul only");
  EXPECT_EQ(recs[1].fields[0].key, "raw_qmatmul_ms");
  // The input has four axes, yet this is the text expected for it: the "(2D)" record belongs to
  // plain matrices.
  EXPECT_EQ(recs[2].message, "qlinear forward (3D)");
  std::vector<std::string> keys;
  // Collected in order, so the sequence of the fields is checked along with their names.
  for (const auto& f : recs[2].fields) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"in_shape", "kind", "pre_matmul_ms", "matmul_only_ms", "total_ms"}));
}

}  // namespace
}  // namespace vek::array
