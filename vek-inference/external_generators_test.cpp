// The external image and video generators: exact command lines, exit handling and the probe,
// against fake programs put first on PATH.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fakes/fake_program.hpp"
#include "tests/fakes/provider_fake.hpp"
#include "vek-inference/detail/external_flux.hpp"
#include "vek-inference/detail/external_program.hpp"
#include "vek-inference/detail/external_ltx.hpp"

namespace vek::backend {
namespace {

using records::GenerateImageRequest;
using records::GenerateVideoRequest;
using Args = std::vector<std::string>;
using testing::FakeBehaviour;

// Checks the two external generators from request to error text. The helpers parse JSON into
// request records, so each case starts from the same input form as a real request. The command
// line tests compare whole argument lists without running anything. The ExternalRun tests write
// fake programs into a temporary directory on PATH, run the real launch code in a second temporary
// directory, and then read back the calls the fakes recorded. A fake must be written before the
// run that uses it, and writing it again changes its behaviour for the next run.
GenerateImageRequest image(std::string_view params) {
  auto r = GenerateImageRequest::from_value(*json::parse(params));
  if (!r) throw std::runtime_error(r.error().message);
  return *r;
}
// Throws when the record reader rejects the JSON, so a mistake in a test's input stops that test
// instead of passing on a half-filled request.
GenerateVideoRequest video(std::string_view params) {
  auto r = GenerateVideoRequest::from_value(*json::parse(params));
  if (!r) throw std::runtime_error(r.error().message);
  return *r;
}

TEST(MfluxCommandLine, ExactArgumentsInOrder) {
  EXPECT_EQ(mflux_arguments(image(R"({"prompt":"a cat"})")),
            (Args{"--base-model", "dev", "--model", "mlx-community/Flux-1.lite-8B-MLX-Q4", "--prompt", "a cat",
                  "--output", "output.png"}));
  // Unused members never reach the program; set numbers follow the output in their order.
  EXPECT_EQ(mflux_arguments(image(R"({"prompt":"p","width":768,"guidance":4.0,"seed":7,"negative_prompt":"n",)"
                                  R"("format":"jpeg","model":"repo/x","output_path":"/o/i.png"})")),
            (Args{"--base-model", "dev", "--model", "repo/x", "--prompt", "p", "--output", "/o/i.png", "--width",
                  "768", "--guidance", "4", "--seed", "7"}));
  // The seed is the largest unsigned 64-bit value, 2^64 - 1. It would come out changed if parsing
  // or printing passed through a double or a signed integer.
  EXPECT_EQ(mflux_arguments(image(R"({"prompt":"p","height":512,"steps":20,"guidance":0.1,"seed":18446744073709551615})")),
            (Args{"--base-model", "dev", "--model", "mlx-community/Flux-1.lite-8B-MLX-Q4", "--prompt", "p", "--output",
                  "output.png", "--height", "512", "--steps", "20", "--guidance", "0.1", "--seed",
                  "18446744073709551615"}));
  // An output path that looks like an option names the same file behind "./".
  auto dashed = mflux_arguments(image(R"({"prompt":"p","output_path":"-rf"})"));
  // Index 7 is the value of "--output": four flag and value pairs open the list, and this is the
  // second half of the fourth.
  EXPECT_EQ(dashed[7], "./-rf");
}

// The last two cases are values that general number formatting may print with an exponent, such as
// 1e-07; the fixed form must spell out all their digits. The 0.1f case guards against printing the
// float's exact expansion, 0.100000001 and so on.
TEST(MfluxCommandLine, GuidanceTexts) {
  struct Case {
    float g;
    const char* text;
  };
  for (auto c : {Case{3.5f, "3.5"}, Case{4.0f, "4"}, Case{0.1f, "0.1"}, Case{1e-7f, "0.0000001"}, Case{1e10f, "10000000000"}})
    EXPECT_EQ(shortest_fixed(c.g), c.text) << c.g;
}

TEST(LtxCommandLine, ExactArgumentsByMode) {
  const std::string repo = "mlx-community/ltx-2.3-mlx-q4";
  EXPECT_EQ(*ltx_arguments(video(R"({"prompt":"waves"})")),
            (Args{"generate", "--prompt", "waves", "--output", "output.mp4", "--model", repo}));
  // Two flags differ from the member names: num_frames is passed as "--frames" and guidance as
  // "--cfg-scale".
  auto all = *ltx_arguments(video(R"({"prompt":"p","width":640,"height":480,"num_frames":97,"steps":30,)"
                                  R"("guidance":3.0,"seed":9,"model":"m","output_path":"v.mp4"})"));
  EXPECT_EQ(all, (Args{"generate", "--prompt", "p", "--output", "v.mp4", "--model", "m", "--width", "640", "--height",
                       "480", "--frames", "97", "--steps", "30", "--cfg-scale", "3", "--seed", "9"}));
  // Members the program does not take change nothing; audio_video runs as t2v.
  EXPECT_EQ(*ltx_arguments(video(R"({"prompt":"waves","negative_prompt":"n","audio_guidance":2.0,"fps":30,)"
                                 R"("format":"webm","mode":"audio_video"})")),
            (Args{"generate", "--prompt", "waves", "--output", "output.mp4", "--model", repo}));
  // No mode is given here: image_path alone selects i2v, which adds "--image". The leading dash
  // gets the same "./" treatment as an output path.
  EXPECT_EQ(*ltx_arguments(video(R"({"prompt":"p","image_path":"-in.png"})")),
            (Args{"generate", "--prompt", "p", "--output", "output.mp4", "--model", repo, "--image", "./-in.png"}));
  // A video_path without a mode resolves to extend, which is refused before any argument list
  // exists.
  auto extend = ltx_arguments(video(R"({"prompt":"p","video_path":"v.mp4"})"));
  ASSERT_FALSE(extend);
  EXPECT_EQ(extend.error().text(),
            "mode extend not implemented on backend external-ltx-2-mlx: not exposed by the upstream Python CLI's "
            "argparse surface");
  auto retake = ltx_arguments(video(R"({"prompt":"p","mode":"retake","video_path":"v","retake_start_frame":1,"retake_end_frame":3})"));
  ASSERT_FALSE(retake);
  EXPECT_EQ(retake.error().mode(), "retake");
}

// Runs each test inside its own temporary directory, so relative outputs such as "cat.png" land
// there, and keeps the fake programs in a separate one.
class ExternalRun : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::current_path(work_.path()); }
  // TearDown runs before the members are destroyed, so the process has already left work_ when
  // that directory is removed.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }
  // Read while the fixture is constructed, which is before SetUp changes the directory; reading it
  // any later would save the temporary directory instead.
  std::filesystem::path old_cwd_ = std::filesystem::current_path();
  testing::TempDir bin_;
  testing::TempDir work_;
};

TEST_F(ExternalRun, MfluxSuccessFailureAndMissingOutput) {
  testing::PathFront path(bin_.path());
  testing::write_fake_program(bin_.path(), "mflux-generate", FakeBehaviour{});
  auto ok = run_mflux_cli(image(R"({"prompt":"a cat","output_path":"cat.png"})"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (records::ImageGenerationResult{"cat.png", "image/png", "external:mlx-community/Flux-1.lite-8B-MLX-Q4"}));
  EXPECT_TRUE(std::filesystem::exists(work_.path() / "cat.png"));
  auto calls = testing::fake_program_calls(bin_.path(), "mflux-generate");
  ASSERT_EQ(calls.size(), 1u);
  // Index 5 is the prompt, after "--base-model", "dev", "--model", the repository and "--prompt".
  // It arrives as one argument although it holds a space.
  EXPECT_EQ(calls[0][5], "a cat");

  // The byte \xff is not valid UTF-8 and must come back as the replacement character,
  // \xEF\xBF\xBD. The text on standard output must not show up in this program's message.
  testing::write_fake_program(bin_.path(), "mflux-generate",
                              FakeBehaviour{.exit_code = 2, .out = "ignored", .err = "bad model \xff\n"});
  auto failed = run_mflux_cli(image(R"({"prompt":"p"})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "inference failed: mflux-generate exited with status exit status: 2: stderr=bad model \xEF\xBF\xBD\n");

  // Success without the promised file is a failure.
  testing::write_fake_program(bin_.path(), "mflux-generate", FakeBehaviour{.write_output = false});
  // The fake exits with success here, so only the file check can turn this run into an error.
  auto empty = run_mflux_cli(image(R"({"prompt":"p","output_path":"gone.png"})"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "inference failed: mflux-generate exited with success but wrote no file at gone.png");
}

TEST_F(ExternalRun, LtxFailureCarriesBothStreamsErrorFirst) {
  testing::PathFront path(bin_.path());
  // This program's message carries both streams, and standard error comes first although progress
  // is usually printed earlier.
  testing::write_fake_program(bin_.path(), "ltx-2-mlx", FakeBehaviour{.exit_code = 1, .out = "step 1/20", .err = "OOM"});
  auto failed = run_ltx_cli(video(R"({"prompt":"p"})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "inference failed: ltx-2-mlx exited with status exit status: 1: stderr=OOM stdout=step 1/20");

  testing::write_fake_program(bin_.path(), "ltx-2-mlx", FakeBehaviour{});
  // No output path is given, so the result must name the default file, and the model is the
  // default repository behind "external:".
  auto ok = run_ltx_cli(video(R"({"prompt":"p","image_path":"i.png"})"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (records::VideoGenerationResult{"output.mp4", "video/mp4", "external:mlx-community/ltx-2.3-mlx-q4"}));

  // Invalid requests and extend requests never start the program.
  size_t before = testing::fake_program_calls(bin_.path(), "ltx-2-mlx").size();
  // The count was taken after the successful run above, so a launch by either of the next two
  // requests would raise it. The first is stopped by validation, the second by the argument
  // builder.
  auto invalid = run_ltx_cli(video(R"({"prompt":"p","mode":"i2v"})"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "inference failed: mode=i2v requires image_path");
  EXPECT_FALSE(run_ltx_cli(video(R"({"prompt":"p","video_path":"v.mp4"})")));
  EXPECT_EQ(testing::fake_program_calls(bin_.path(), "ltx-2-mlx").size(), before);
}

TEST_F(ExternalRun, SpawnFailuresAndProbes) {
  testing::PathFront path(bin_.path());
  // The bin directory is still empty at this point, so both names must fail to resolve even on a
  // machine that has the real programs installed.
  testing::PathFront::only(bin_.path());
  EXPECT_FALSE(mflux_cli_available());
  EXPECT_FALSE(ltx_cli_available());
  auto missing = run_mflux_cli(image(R"({"prompt":"p"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "inference failed: failed to spawn `mflux-generate`: No such file or directory. Install with `uv pip "
            "install mflux` and put its venv's bin on PATH.");
  auto missing_ltx = run_ltx_cli(video(R"({"prompt":"p"})"));
  ASSERT_FALSE(missing_ltx);
  // Only the start of the message is compared, so the rest of the install hint can change without
  // breaking this test.
  EXPECT_TRUE(missing_ltx.error().text().starts_with(
      "inference failed: failed to spawn `ltx-2-mlx`: No such file or directory. Install it with `uv sync`"));

  testing::write_fake_program(bin_.path(), "mflux-generate", FakeBehaviour{});
  // This fake exists but exits with 1 for "--help": being found on PATH is not enough for a
  // program to count as available.
  testing::write_fake_program(bin_.path(), "ltx-2-mlx", FakeBehaviour{.help_exit = 1});
  EXPECT_TRUE(mflux_cli_available());
  EXPECT_FALSE(ltx_cli_available());
  EXPECT_TRUE(testing::fake_program_calls(bin_.path(), "mflux-generate").empty());  // the probe is not a run
  EXPECT_EQ(testing::fake_program_probes(bin_.path(), "mflux-generate"), 1u);
}

}  // namespace
}  // namespace vek::backend
