// The generation road's pure helpers (grounding boxes, result and event JSON, estimates, the
// automatic thinking budget, label and rerank scoring) and the engine's roads against a fake
// provider where time limits matter: keys and tracker entries given back when an attempt times
// out or is cancelled, a stalled stream ending with an error, concurrent autosaves.
#include "vek-inference/detail/generation.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "records/json/write.hpp"
#include "tests/fakes/provider_fake.hpp"
#include "tests/fakes/scoped_env.hpp"
#include "vek-base/async/runtime.hpp"
#include "vek-base/async/task.hpp"
#include "vek-base/async/timer.hpp"
#include "vek-base/file.hpp"
#include "vek-inference/detail/classify.hpp"
#include "vek-inference/rerank.hpp"
#include "vek-inference/service.hpp"

namespace vek::inference {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the text and number helpers with tables of inputs, then drives a real engine against a
// scripted local provider. The engine tests share one fixture: it writes a registry with one model
// into a temporary folder, sets the key variable that registry names, and reads the key and
// tracker counts back through the engine. A test starts its fake provider before the fixture,
// because the registry needs the provider's address. Coroutines are run to their end on the test
// thread, so the counts are read after the call has finished or been given up.
TEST(GroundingRegions, BoxesLabelsAndSkips) {
  // The rows fix what is dropped and what is kept: three numbers are too few, six numbers give the
  // first four, a box without its end mark is left out, and so is one with an eleven-digit
  // coordinate. Plain numbers without brackets or commas still count.
  struct Case {
    std::string text;
    std::vector<GroundedRegion> boxes;
  } cases[] = {
      {"no boxes", {}},
      {"<|object_ref_start|> cat <|object_ref_end|><|box_start|>(10,20),(30,40)<|box_end|>", {{"cat", 0, 10, 20, 30, 40}}},
      {"<|box_start|>(1,2),(3)<|box_end|><|box_start|>(1,2),(3,4),(5,6)<|box_end|>", {{"", 0, 1, 2, 3, 4}}},
      {"<|box_start|>(1,2),(3,4)<|box_end|><|box_start|>(5,6),(7,8)", {{"", 0, 1, 2, 3, 4}}},
      {"<|box_start|>(12345678901,2),(3,4)<|box_end|>x<|object_ref_start|>dog<|object_ref_end|><|box_start|>1 2 3 4<|box_end|>",
       {{"dog", 0, 1, 2, 3, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(grounding_regions(c.text), c.boxes) << c.text;
}

TEST(GenerationJson, TrackedResultAndStreamEventsInKeyOrder) {
  GenerateResult r;
  r.text = "h\u00e9 \"q\"\n";
  // This call has no id, and the expected JSON leaves the "id" key out, while the missing usage is
  // written as null.
  r.tool_calls = {{std::nullopt, "done", json::Object{{"result", json::Value("x")}}}};
  r.trace_id = "t-1-1";
  r.model_used = "m";
  r.latency_ms = 12;
  EXPECT_EQ(tracked_result_json(r),
            "{\"latency_ms\":12,\"model_used\":\"m\",\"text\":\"h\u00e9 \\\"q\\\"\\n\",\"tool_calls\":[{\"arguments\":"
            "{\"result\":\"x\"},\"name\":\"done\"}],\"trace_id\":\"t-1-1\",\"usage\":null}");
  // Four different values, so two swapped fields would show in the text below.
  r.usage = records::InferenceUsage{1, 2, 3, 4};
  EXPECT_TRUE(tracked_result_json(r).ends_with(
      R"("usage":{"completion_tokens":2,"context_window":4,"prompt_tokens":1,"total_tokens":3}})"));

  EXPECT_EQ(stream_event_json(TextDelta{"\u00fc\t"}), "{\"data\":\"\u00fc\\t\",\"type\":\"text\"}");
  // The id "id-1" is not part of the event; the index 2 is what ties the later deltas to this
  // start.
  EXPECT_EQ(stream_event_json(ToolCallStart{"f", "id-1", 2}), R"({"index":2,"name":"f","type":"tool_start"})");
  EXPECT_EQ(stream_event_json(ToolCallDelta{"{\"a\"", 2}), R"({"data":"{\"a\"","index":2,"type":"tool_delta"})");
  EXPECT_EQ(stream_event_json(Done{"all", {}}), R"({"text":"all","tool_calls":[],"type":"done"})");
  // Unlike the start event, the final result does carry the call's id.
  EXPECT_EQ(stream_result_json("t", {{"c", "n", {}}}), R"({"text":"t","tool_calls":[{"arguments":{},"id":"c","name":"n"}]})");
}

TEST(GenerationSizes, EstimatesWordsAndThinkingBudget) {
  records::GenerateRequest r;
  r.prompt = "abc";
  // Three bytes at four bytes a token would round down to 0, so this shows the floor of one token.
  EXPECT_EQ(estimate_request_tokens(r), 1u);
  r.prompt = std::string(400, 'x');
  r.context = std::string(10, 'c');
  // 400 prompt bytes and 10 context bytes at four bytes a token, rounded down: 100 + 2 = 102.
  EXPECT_EQ(estimate_request_tokens(r), 102u);
  r.tools = std::vector<json::Value>{};  // "[]": 2 bytes, still 1
  EXPECT_EQ(estimate_request_tokens(r), 103u);

  EXPECT_EQ(count_words("two  words\n"), 2u);
  EXPECT_EQ(count_words("a\u00a0b\u3000c"), 3u);  // non-ASCII White_Space separates
  EXPECT_EQ(count_words(" \t "), 0u);

  // Always below the max_tokens sent, and never under the providers' minimum.
  for (uint64_t max : {0ull, 1ull, 2047ull, 2048ull, 4096ull, 16000ull, 16001ull, 1ull << 40}) {
    // The list sits around the turning points: 2047 and 2048 around a half of 1024, 16000 and
    // 16001 where half of the maximum reaches 8000. A budget of 0 is accepted for small maxima, so
    // the bounds are checked for the other values.
    const uint64_t b = automatic_thinking_budget(max);
    if (b != 0) {
      EXPECT_LT(b, max);
      EXPECT_GE(b, kMinThinkingBudget);
    }
  }
  // Half of 4096 is 2048. Half of 100000 would be 50000, so the cap of 8000 applies, and 2047 is
  // too small to get a budget.
  EXPECT_EQ(automatic_thinking_budget(4096), 2048u);
  EXPECT_EQ(automatic_thinking_budget(100000), 8000u);
  EXPECT_EQ(automatic_thinking_budget(2047), 0u);
}

TEST(GenerationContext, DoneToolAddsTheInstructionOnce) {
  records::GenerateRequest r;
  // With neither context nor tools the answer is absent, not an empty string.
  EXPECT_EQ(effective_context(r), std::nullopt);
  r.tools = std::vector<json::Value>{json::Value::object({{"function", json::Value::object({{"name", "done"}})}})};
  // Without a context of its own the request gets the instruction alone, with nothing put before
  // it.
  EXPECT_EQ(effective_context(r), std::string(kDoneToolInstruction));
  r.context = "ctx";
  EXPECT_EQ(effective_context(r), "ctx" + std::string(kDoneToolInstruction));
  // The tool's name decides: with "grep" in place of "done" the context comes back unchanged.
  r.tools = std::vector<json::Value>{json::Value::object({{"function", json::Value::object({{"name", "grep"}})}})};
  EXPECT_EQ(effective_context(r), "ctx");
}

TEST(ClassifyScoring, LabelScoresAndOrder) {
  // An equal answer scores 1.0 and one that contains the whole label 0.8, even inside a word
  // ("art" in "start"). Otherwise the share of the label's words found counts half: "billing" has
  // one of the two words of "Billing Question", so 0.5 × 1/2 = 0.25. The label " " has no words,
  // so "ab" gives 0. The Greek row needs lower-casing beyond ASCII, with the final sigma.
  struct Case {
    std::string label, answer;
    double score;
  } cases[] = {{"Positive", "positive", 1.0},          {"Positive", "the sentiment is positive.", 0.8},
               {"Billing Question", "billing", 0.25}, {"Billing Question", "questions about billing", 0.5},
               {"Art", "start", 0.8},                 {"Art History", "start", 0.25},
               {"", "", 1.0},                         {"", "x", 0.8},
               {" ", "a b", 0.8},                     {" ", "ab", 0.0},
               {"Negative", "", 0.0},                 {"\u03a3\u039f\u03a3", "\u03c3\u03bf\u03c2", 1.0}};
  for (const auto& c : cases) {
    // The answers in the table are lower case already, as prepare_answer leaves them, so the case
    // folding tested here is that of the label.
    auto r = score_labels(c.label, c.answer);
    EXPECT_EQ(r.label, c.label);
    EXPECT_DOUBLE_EQ(r.score, c.score) << c.label << " / " << c.answer;
  }
  // Trimming takes the ideographic space too, but the full stop stays; the scoring copes with it
  // by looking for the label inside the answer.
  EXPECT_EQ(prepare_answer("  Positive.\u3000"), "positive.");
  EXPECT_EQ(format_numbered_labels({"spam", "ham"}), (std::vector<std::string>{"1. spam", "2. ham"}));
  EXPECT_EQ(classify_prompt({}, "t"),
            "Classify the following text into one of these categories:\n\n\nText: t\n\nRespond with ONLY the "
            "category name, nothing else.");
  // "ab" equals the answer and scores 1.0; "b", "a" and the second "b" are contained in it and
  // score 0.8 each. The sum is 3.4, by which each score is divided. The repeated label keeps its
  // own entry.
  auto results = score_all_labels({"b", "a", "b", "ab"}, "ab");
  rank_and_normalise(results);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].label, "ab");
  EXPECT_EQ(results[1].label, "b");  // equal scores keep the label order
  EXPECT_EQ(results[3].label, "b");
  EXPECT_DOUBLE_EQ(results[0].score, 1.0 / 3.4);
  // The scores add up to zero, so there is nothing to divide by: they stay 0 and the order stays
  // as given.
  std::vector<records::ClassifyResult> none{{"x", 0.0}, {"y", 0.0}};
  rank_and_normalise(none);
  EXPECT_EQ(none[0].label, "x");
  EXPECT_EQ(none[1].score, 0.0);
}

TEST(RerankScoring, FirstFiveWords) {
  // The first "yes" or "no" among the first five words decides, as 1 or 0, and 0.5 means neither
  // was found. Words are split at punctuation, so "yes-and-no" is a yes, while "yesno" is one word
  // and no match. In the counting row "yes" is the sixth word and comes too late; full-width
  // letters do not match.
  struct Case {
    std::string answer;
    float score;
  } cases[] = {{"Yes.", 1.0f},          {"NO", 0.0f},     {"<think></think> yes", 1.0f}, {"yes-and-no", 1.0f},
               {"The answer is: yes", 1.0f}, {"one two three four five yes", 0.5f}, {"yesno", 0.5f},
               {"nope", 0.5f},          {"", 0.5f},       {"\uff39\uff45\uff53", 0.5f}};
  for (const auto& c : cases) EXPECT_EQ(rerank_score(c.answer, "m"), c.score) << c.answer;
  // Two spaces, not three: é takes two bytes in UTF-8 but is replaced as one character, and the
  // hyphen gives the second space.
  EXPECT_EQ(alnum_or_space("a\u00e9-b"), "a  b");
  RerankResult r{{{1, 1.0f, "d"}, {0, 0.5f, "e"}}, std::nullopt};
  // The optional left unset adds no key to the JSON.
  EXPECT_EQ(rerank_result_to_json(r),
            R"({"ranked":[{"index":1,"score":1.0,"document":"d"},{"index":0,"score":0.5,"document":"e"}]})");
  // Compares lengths: the frame written out here with one-letter arguments, plus 143 further bytes
  // of the prompt.
  EXPECT_EQ(format_rerank_prompt("i", "q", "d").size(),
            std::string_view("<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<Instruct>: i\n<Query>: q\n<Document>: "
                             "d<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n")
                    .size() +
                143);
}

// ---- the engine against a fake provider ----

template <class T>
T run(boost::asio::awaitable<T> work) {
  // Blocks the test thread until the work has ended, so the lines after a call can check its
  // effects.
  return async::block_on(std::move(work));
}

// Both arguments are pasted in unescaped, so `answers` must already be the JSON elements of a
// list: "/a" and "{}" give {"routes": {"/a": [{}]}}.
std::string route(const std::string& path, const std::string& answers) {
  return R"({"routes": {")" + path + R"(": [)" + answers + "]}}";
}

// An engine over a private models folder with one OpenAI-compatible model "m" at `endpoint`.
struct EngineFixture {
  // Declared first and so destroyed last: the fixture lets go of its engine while the folder still
  // exists.
  testing::TempDir dir;
  // Initialised before the constructor's body runs, so the variable is set by the time the engine
  // is built.
  testing::ScopedEnv key{"VEK_GEN_KEY", "sk-1"};
  std::shared_ptr<InferenceEngine> engine;
  std::string endpoint;

  EngineFixture(std::string endpoint_, RemoteSettings remote) : endpoint(std::move(endpoint_)) {
    fs::create_directories(dir.path() / ".vek" / "models");
    // The stream is a temporary, closed and flushed at the end of this statement, before the
    // engine is built from the same folder. The registry lies beside the models folder, not in it.
    std::ofstream(dir.path() / ".vek" / "models.json")
        << R"([{"id":"m","name":"m-name","provider":"openai","family":"f","capabilities":["generate"],)"
        << R"("context_length":8192,"source":{"type":"remote_api","endpoint":")" << endpoint
        << R"(","api_key_env":"VEK_GEN_KEY","protocol":"open_ai_compat"}}])";
    InferenceSettings s = InferenceSettings::for_models_dir(dir.path() / ".vek" / "models");
    s.remote = remote;
    engine = std::make_shared<InferenceEngine>(std::move(s));
  }

  records::GenerateRequest request() const {
    records::GenerateRequest r;
    r.prompt = "hi";
    r.model = "m";
    return r;
  }
  // Adds up the requests in flight over the keys of all endpoints, so 0 means that each key taken
  // was given back.
  uint64_t keys_in_flight() const {
    uint64_t n = 0;
    for (const auto& [ep, list] : run(engine->remote().all_stats()))
      for (const auto& k : list) n += k.in_flight;
    return n;
  }
  size_t pending() const {
    auto t = run(engine->tracker().read());
    return t->pending().size();
  }
};

TEST(GenerationRoad, TimeoutAndCancellationGiveKeysAndTrackerEntriesBack) {
  // The delay has to outlast both the 200 ms response limit and the caller's 50 ms below, or the
  // calls would end with the body "{}" instead.
  testing::FakeProvider fake(route("/v1/chat/completions", R"({"delay": 3, "body": "{}"})"));
  RemoteSettings remote;
  remote.response_timeout = 200ms;
  EngineFixture f(fake.base(), remote);

  auto timed_out = run(f.engine->generate(f.request()));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().text().starts_with("inference failed: request timed out after 0.2s"))
      << timed_out.error().text();
  EXPECT_EQ(f.keys_in_flight(), 0u);
  EXPECT_EQ(f.pending(), 0u);

  // A caller that gives up while the provider is still silent.
  auto engine = f.engine;
  // Named locals, so the engine and the request outlive the cancelled call and the wait after it.
  auto request = f.request();
  // 50 ms is shorter than the engine's own 200 ms, so here the caller's limit ends the call.
  auto cancelled = run(async::with_timeout(50ms, engine->generate(request)));
  EXPECT_FALSE(cancelled.has_value());
  run(async::sleep_for(100ms));  // the detached give-backs run on the runtime
  EXPECT_EQ(f.keys_in_flight(), 0u);
  EXPECT_EQ(f.pending(), 0u);
}

TEST(GenerationRoad, AnUnknownModelLeavesNoTrackerEntry) {
  // No provider is started: the model lookup has to fail before this address matters.
  EngineFixture f("http://127.0.0.1:9", RemoteSettings{});
  auto r = f.request();
  r.model = "not-registered";
  auto answer = run(f.engine->generate(r));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "model not found: not-registered");
  EXPECT_EQ(f.pending(), 0u);
  // Waits for saves first, so that a file still being written could not be missed by the check
  // below.
  f.engine->flush_statistics();
  EXPECT_FALSE(fs::exists(f.dir.path() / ".vek" / "models" / "outcome_profiles.json"));  // no save
}

TEST(GenerationRoad, StalledStreamEndsWithAnError) {
  testing::FakeProvider fake(route(
      "/v1/chat/completions",
      R"({"headers": [["Content-Type", "text/event-stream"]], "chunks": [{"data": "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"}], "stall": 3})"));
  RemoteSettings remote;
  // The limit on silence between chunks, not on the whole answer: the first chunk arrives, then
  // the stall runs into it.
  remote.stream_idle_timeout = 200ms;
  EngineFixture f(fake.base(), remote);
  std::vector<std::string> events;
  auto r = run(f.engine->infer_stream(f.request(), [&](const std::string& e) { events.push_back(e); }));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("stream error: inference failed: ")) << r.error().message;
  // The text sent before the stall reached the caller, and the failure comes back as the result,
  // not as a further event.
  EXPECT_EQ(events, (std::vector<std::string>{R"({"data":"x","type":"text"})"}));
  EXPECT_EQ(f.keys_in_flight(), 0u);
}

TEST(GenerationRoad, ConcurrentAutosavesLeaveWholeFiles) {
  testing::FakeProvider fake(route("/v1/chat/completions",
                                   R"({"body": "{\"choices\":[{\"message\":{\"content\":\"ok\"}}]}"})"));
  EngineFixture f(fake.base(), RemoteSettings{});
  auto engine = f.engine;
  std::vector<async::JoinHandle<InferenceResult<GenerateResult>>> calls;
  for (int i = 0; i < 12; ++i) calls.push_back(async::spawn(engine->generate(f.request())));
  // All twelve calls are joined before the flush, so their outcomes are recorded when the last
  // save is made.
  for (auto& c : calls) EXPECT_TRUE(run(c.join()));
  engine->flush_statistics();  // written off the requests' path
  const fs::path models = f.dir.path() / ".vek" / "models";
  auto profiles = file::read_all(models / "outcome_profiles.json");
  ASSERT_TRUE(profiles);
  // A file torn by overlapping saves would fail to parse here; one entry is expected, as the calls
  // share one model.
  auto list = records::ModelProfile::deserialize_list(*profiles);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].success_count, 12u);  // the last save holds every outcome
  auto keys = file::read_all(models / "key_pool_stats.json");
  ASSERT_TRUE(keys);
  EXPECT_NE(keys->find("\"successes\": 12"), std::string::npos) << *keys;
  // The two files read above are all the folder may hold; models.json is in the parent folder and
  // does not count.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(models)) ++files;
  EXPECT_EQ(files, 2u);  // no temporary file left behind
}

}  // namespace
}  // namespace vek::inference
