// The native pipeline frame: the device switch, the tensor lookup, the stage dump files and
// their once-only names, and the per-thread constant caches. The Flux dump folder is read once
// per process, so this binary sets it before its first dump.
#include "vek-models/common/detail/native_frame.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "vek-array/ops.hpp"
#include "vek-base/file.hpp"
#include "vek-models/common/detail/device.hpp"

namespace fs = std::filesystem;
namespace ar = vek::array;
using namespace vek::backend;

namespace {

// Drives the frame through real environment variables and real files, then reads back the device,
// array or dump file that results. Environment variables and the used dump names outlive a single
// call, so the order of statements inside a test is part of what it checks. The dump tests write
// into fresh folders made here and remove them at the end. mkdtemp fills in the XXXXXX in place,
// which is why the template is a writable array and not a string literal.
fs::path temp_folder() {
  char tmpl[] = "/tmp/native-frame-XXXXXX";
  return mkdtemp(tmpl);
}

std::string read(const fs::path& p) {
  auto t = vek::file::read_all(p);
  return t ? *t : "<unreadable>";
}

TEST(NativeFrame, OnlyExactlyCpuSelectsTheCpuAndTheLastChoiceHolds) {
  struct Case {
    const char* value;
    Device want;
  };
  // The cases run in this order on one process-wide setting: "cpu" comes first, so "CPU" passes
  // only if the second call really switches back. The nullptr entry stands for an unset variable
  // and leaves the gpu selected for later tests.
  for (const Case& c : {Case{"cpu", Device::cpu}, Case{"CPU", Device::gpu}, Case{" cpu", Device::gpu},
                        Case{"gpu", Device::gpu}, Case{"", Device::gpu}, Case{nullptr, Device::gpu}}) {
    if (c.value) setenv("VEK_MLX_DEVICE", c.value, 1);
    else unsetenv("VEK_MLX_DEVICE");
    EXPECT_EQ(select_device_from_env(), c.want) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(default_device(), c.want);
  }
  unsetenv("VEK_MLX_DEVICE");
}

TEST(NativeFrame, TensorLookupIsExactAndShares) {
  ar::WeightMap w;
  w.emplace("vae.decoder.conv_in.weight", ar::ones({2}));
  auto hit = mlx_flux::get_tensor(w, "vae.decoder.conv_in.weight");
  ASSERT_TRUE(hit.has_value());
  // Equal buffers show that the hit refers to the stored tensor's memory and is not a copy of it.
  EXPECT_EQ(hit->buffer(), w.at("vae.decoder.conv_in.weight").buffer());
  // Differs from the stored name only in letter case, so a lookup that folded case would wrongly
  // find it.
  auto miss = mlx_flux::get_tensor(w, "VAE.decoder.conv_in.weight");
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().kind(), vek::inference::InferenceError::Kind::inference_failed);
  EXPECT_EQ(miss.error().message(), "missing tensor: VAE.decoder.conv_in.weight");
  EXPECT_EQ(mlx_ltx::get_tensor(w, "x").error().message(), "missing tensor: x");
}

TEST(NativeFrame, ADumpWritesFloat32ValuesAndTheShapeLine) {
  const fs::path dir = temp_folder();
  ar::Array bf = ar::astype(ar::arange(0, 77 * 768, 1), ar::Dtype::bfloat16);
  write_stage_dump(dir.string(), "clip", ar::reshape(bf, {1, 77, 768}));
  // 77 * 768 = 59136 elements at 4 bytes each give 236544. Left as bfloat16 the file would hold
  // half of that, so the size proves the widening.
  EXPECT_EQ(fs::file_size(dir / "clip.bin"), 236544u);
  EXPECT_EQ(read(dir / "clip.meta"), "[1, 77, 768]\n");
  const std::string bin = read(dir / "clip.bin");
  float third;
  // Byte offset 8 is element 2 of the range, whose value 2 is exact in bfloat16 and so survives
  // the conversion unchanged.
  std::memcpy(&third, bin.data() + 8, 4);
  EXPECT_EQ(third, 2.0f);
  write_stage_dump(dir.string(), "scalar", ar::Array(1.5f));
  EXPECT_EQ(read(dir / "scalar.meta"), "[]\n");
  const std::string s = read(dir / "scalar.bin");
  ASSERT_EQ(s.size(), 4u);
  // The explicit length is needed because the bytes begin with NUL, where a plain C string would
  // end.
  EXPECT_EQ(s, std::string("\x00\x00\xC0\x3F", 4));  // 1.5, little-endian
  // A tensor carrying an error writes nothing.
  write_stage_dump(dir.string(), "bad", ar::Array::failed(vek::Error("x")));
  EXPECT_FALSE(fs::exists(dir / "bad.bin"));
  fs::remove_all(dir);
}

TEST(NativeFrame, EachDumpNameIsWrittenOnceAndTheFluxFolderIsReadOnce) {
  // Neither "nested" nor "flux" exists yet, so the first dump also has to create the missing
  // folders.
  const fs::path flux = temp_folder() / "nested" / "flux";
  const fs::path ltx = temp_folder();
  setenv("VEK_DUMP_FLUX_STAGE", flux.c_str(), 1);
  mlx_flux::dump_stage_once("stage", ar::full({2}, 1.0f));
  // Has another shape than the first call, so the shape line tells which of the two writes was
  // kept.
  mlx_flux::dump_stage_once("stage", ar::full({3}, 2.0f));
  EXPECT_EQ(read(flux / "stage.meta"), "[2]\n");
  // The folder was fixed by the first dump: a new value is not read.
  const fs::path other = temp_folder();
  setenv("VEK_DUMP_FLUX_STAGE", other.c_str(), 1);
  // A name not used before, so the once-only rule cannot be the reason that nothing appears in the
  // other folder.
  mlx_flux::dump_stage("again", ar::ones({1}));
  EXPECT_TRUE(fs::exists(flux / "again.bin"));
  EXPECT_FALSE(fs::exists(other / "again.bin"));
  // The LTX set is its own, and its folder is read at every first dump of a name.
  unsetenv("VEK_DUMP_LTX_STAGE");
  mlx_ltx::dump_stage("off", ar::ones({1}));
  setenv("VEK_DUMP_LTX_STAGE", ltx.c_str(), 1);
  mlx_ltx::dump_stage("off", ar::ones({1}));
  EXPECT_FALSE(fs::exists(ltx / "off.bin"));  // the name was used while dumping was off
  // The Flux half already used the name "stage"; that it is still written here shows the two sets
  // of names are separate.
  mlx_ltx::dump_stage("stage", ar::full({4}, 3.0f));
  mlx_ltx::dump_stage("stage", ar::full({5}, 3.0f));
  EXPECT_EQ(read(ltx / "stage.meta"), "[4]\n");
  unsetenv("VEK_DUMP_LTX_STAGE");
  unsetenv("VEK_DUMP_FLUX_STAGE");
  for (const fs::path& p : {flux.parent_path().parent_path(), ltx, other}) fs::remove_all(p);
}

TEST(NativeFrame, T5BucketsFollowTheBidirectionalLogTable) {
  // Flattens the table by rows: entry i * n + j is the bucket for query i and key j. For n = 3 the
  // first row is 0, 17, 18, because keys after the query get 16 added to their distance bucket.
  auto table = [](uint64_t n) { return t5_relative_position_buckets(n).to_vector<int32_t>().value(); };
  EXPECT_EQ(table(1), std::vector<int32_t>{0});
  EXPECT_EQ(table(3), (std::vector<int32_t>{0, 17, 18, 1, 0, 17, 2, 1, 0}));
  const std::vector<int32_t> big = table(201);
  auto at = [&](int64_t i, int64_t j) { return big[i * 201 + j]; };
  // Distance 200 lies past the end of the logarithmic range, so it is held at the last bucket of
  // each half: 15 for a key before the query, 16 + 15 = 31 for one after it.
  EXPECT_EQ(at(0, 200), 31);
  EXPECT_EQ(at(200, 0), 15);
  // Keys before the query: distance 8 -> 8, 12 -> 9, 16 -> 10, 127 -> 15.
  EXPECT_EQ(at(8, 0), 8);
  // Distances below 8 have a bucket each; beyond that it is 8 + floor(8 * log(d / 8) / log(16)).
  // For 12 that is 8 + floor(1.17) = 9.
  EXPECT_EQ(at(12, 0), 9);
  EXPECT_EQ(at(16, 0), 10);
  EXPECT_EQ(at(127, 0), 15);
  EXPECT_EQ(&t5_relative_position_buckets(3), &t5_relative_position_buckets(3));
}

TEST(NativeFrame, OnesAreCachedPerThread) {
  const ar::Array* a = &cached_ones(4096);
  EXPECT_EQ(a, &cached_ones(4096));
  EXPECT_EQ(a->shape(), (ar::Shape{4096}));
  EXPECT_EQ(a->to_vector<float>().value()[4095], 1.0f);
  const ar::Array* other = nullptr;
  // The join comes before the comparison, so the pointer is set by then. It is only compared,
  // never followed, since the thread that filled that cache has ended.
  std::thread([&] { other = &cached_ones(4096); }).join();
  EXPECT_NE(other, a);
}

TEST(NativeFrame, SwitchesCountWhenSetEvenEmpty) {
  setenv("VEK_T5_SUBPROFILE", "", 1);
  EXPECT_TRUE(diagnostic_switch("VEK_T5_SUBPROFILE"));
  // The byte 0xFF is not valid UTF-8, and such a value counts as not set, unlike the empty one
  // above.
  setenv("VEK_T5_SUBPROFILE", "\xFF", 1);
  EXPECT_FALSE(diagnostic_switch("VEK_T5_SUBPROFILE"));
  unsetenv("VEK_T5_SUBPROFILE");
  EXPECT_FALSE(diagnostic_switch("VEK_T5_SUBPROFILE"));
}

}  // namespace
