// Distillation and evolution against a scripted service: which calls are made with which
// prompts, how replies are read, what is stored, and the domain statistics.
#include "vek-memgine/skill_learning.hpp"

#include <gtest/gtest.h>

#include "vek-base/async/runtime.hpp"
#include "vek-memgine/engine.hpp"
#include "vek-memgine/testing/scripted_service.hpp"

namespace vek::memgine {
namespace {

using records::TraceEvent;

// The read result is dereferenced unchecked, so the text passed in must read as an array of trace
// events. Single events may leave fields out, as {} does below.
std::vector<TraceEvent> events(std::string_view json_text) { return *records::read_trace_events(json_text); }

// Not a format string: candidate() swaps the %s for a name. The code field stands last because
// OneBadElementLosesTheReply cuts it out together with its leading comma.
constexpr std::string_view kCandidate =
    R"({"name":"%s","description":"d","when_to_apply":"w","scope":{"domain":"web"},"source":"success","domain":"web",)"
    R"("trigger":{"persona":"","url_pattern":"","task_keywords":[]},"code":"c"})";

// The name goes in unescaped, so it must not hold characters that JSON would need escaped.
std::string candidate(std::string name) {
  std::string s(kCandidate);
  s.replace(s.find("%s"), 2, name);
  return s;
}

// The engine and the test share one scripted service: a test sets the replies before a call and
// reads the recorded requests after it.
struct Learning : ::testing::Test {
  std::vector<records::DistilledSkill> distill(std::string_view trace) {
    return async::block_on(m.distill_skills(events(trace)));
  }
  // Goes through the engine, so unlike distill() a fruitful call also stores the candidates and
  // resets the domain's counts.
  std::vector<records::DistilledSkill> evolve(std::string_view trace, std::string domain) {
    return async::block_on(m.evolve_skills(events(trace), std::move(domain)));
  }
  // Must stay declared before m, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<testing::ScriptedService> service = std::make_shared<testing::ScriptedService>();
  Memgine m = Memgine().with_inference(service);
};

// Events are split into two classes, and a class without events costs no call.
TEST_F(Learning, DistillationCallsPerClassInOrder) {
  EXPECT_TRUE(distill("[]").empty());
  EXPECT_TRUE(distill(R"([{"kind":"action_skipped"},{}])").empty());
  EXPECT_TRUE(service->requests.empty());
  // Replies are handed out in call order: the first answers the success prompt, the second the
  // failure prompt. The second is wrapped in a code fence to show that the array is found inside
  // it.
  service->replies = {"[" + candidate("ok1") + "," + candidate("ok2") + "]", "```json\n[" + candidate("lesson") + "]\n```"};
  // A failure comes first in the trace, yet the success prompt is still sent first. The three
  // failure kinds end up together in one prompt, in trace order.
  auto got = distill(R"([{"kind":"policy_violation","action_id":"p","tool":"rm","data":{"error":"denied\nhard"}},
    {"kind":"action_succeeded","data":{"z":1,"a":[true]}},{"kind":"action_failed","data":{"error":7}},{"kind":"action_rejected"}])");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "ok1");
  EXPECT_EQ(got[2].name, "lesson");
  ASSERT_EQ(service->requests.size(), 2u);
  std::string success = service->requests[0].prompt, failure = service->requests[1].prompt;
  // A missing action id or tool prints as "?", and the data is written compactly with its keys
  // sorted, so z before a in the trace becomes a before z.
  EXPECT_TRUE(success.starts_with("Analyze this successful execution trace and extract reusable skills.\n\n## Trace\n"
                                  "- [?] tool=?, data={\"a\":[true],\"z\":1}\n\n## Instructions\n"));
  EXPECT_TRUE(success.ends_with("Output ONLY the JSON array, no other text."));
  // The error text is printed raw, with a real line break, while the same text inside data stays
  // escaped. An error that is not a string (7) prints as empty, and missing data prints as null.
  EXPECT_NE(failure.find("## Failed Actions\n- [p] tool=rm, error=denied\nhard, data={\"error\":\"denied\\nhard\"}\n"
                         "- [?] tool=?, error=, data={\"error\":7}\n- [?] tool=?, error=, data=null\n\n## Instructions"),
            std::string::npos);
  EXPECT_EQ(service->requests[1].params.temperature, 0.3);
  EXPECT_EQ(service->requests[1].params.max_tokens, 1024u);
  EXPECT_EQ(m.graph.node_count(), 0u);  // distillation stores nothing
}

TEST_F(Learning, AFailedCallLeavesTheOtherClass) {
  // The success call fails and the failure call is still made, so one candidate survives.
  service->replies = {std::unexpected(std::string("inference failed: down")), "[" + candidate("lesson") + "]"};
  auto got = distill(R"([{"kind":"action_succeeded"},{"kind":"action_failed"}])");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "lesson");
  // An engine without an inference service yields no candidates instead of failing.
  Memgine plain;
  EXPECT_TRUE(async::block_on(plain.distill_skills(events(R"([{"kind":"action_failed"}])"))).empty());
}

TEST(DistilledReplies, OneBadElementLosesTheReply) {
  std::string two = "[" + candidate("a") + "," + candidate("b") + "]";
  // Text before and after the array is tolerated.
  EXPECT_EQ(parse_distilled_skills("Here you go: " + two + " Enjoy.").size(), 2u);
  std::string no_code = candidate("a");
  // The erased piece, the comma, the quoted key, the colon and the quoted c, is exactly 11
  // characters long. A candidate without code still reads, with empty code.
  no_code.erase(no_code.find(R"(,"code":"c")"), 11);
  auto got = parse_distilled_skills("[" + no_code + "]");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, "");
  std::string extra = candidate("a");
  // Position 1 is just behind the opening brace. An unknown key does not make the candidate
  // unreadable.
  extra.insert(1, R"("extra":1,)");
  EXPECT_EQ(parse_distilled_skills("[" + extra + "]").size(), 1u);
  // The trigger is required: this element lacks it, and the good candidate in front of it is lost
  // as well.
  std::string no_trigger = R"({"name":"x","description":"d","when_to_apply":"w","scope":"global","source":"s","domain":""})";
  EXPECT_TRUE(parse_distilled_skills("[" + candidate("a") + "," + no_trigger + "]").empty());
  EXPECT_TRUE(parse_distilled_skills(candidate("a")).empty());  // an object, not an array
  EXPECT_TRUE(parse_distilled_skills("no skills").empty());
  std::string five = "[";
  // Puts a comma before each element but the first, giving an array of s0 to s4; all five come
  // back.
  for (int i = 0; i < 5; ++i) five += (i ? "," : "") + candidate("s" + std::to_string(i));
  EXPECT_EQ(parse_distilled_skills(five + "]").size(), 5u);
}

TEST_F(Learning, IngestedCandidatesAreDistilledSkills) {
  auto candidates = parse_distilled_skills("[" + candidate("a") + "," + candidate("b") + "]");
  // Returns one skill node per candidate, in the order of the candidates, so nodes[1] belongs to
  // "b".
  std::vector<uint32_t> nodes = m.ingest_distilled_skills(candidates);
  ASSERT_EQ(nodes.size(), 2u);
  auto meta = Memgine::skill_of_node(*m.graph.node(nodes[1]));
  EXPECT_EQ(meta->name, "b");
  // The candidate JSON has no platform; ingestion sets this one.
  EXPECT_EQ(meta->platform, "distilled");
  EXPECT_EQ(meta->scope, records::SkillScope::domain("web"));
  EXPECT_EQ(meta->when_to_apply, "w");
  EXPECT_EQ(meta->code, "c");
  EXPECT_TRUE(m.ingest_distilled_skills({}).empty());
}

TEST_F(Learning, EvolutionShowsTheDomainsSkillsAndItsFailures) {
  m.ingest_skill(SkillInput{.name = "g", .description = "everywhere"});
  m.ingest_skill(SkillInput{.name = "w", .description = "for web", .scope = records::SkillScope::domain("web")});
  m.ingest_skill(SkillInput{.name = "W", .scope = records::SkillScope::domain("Web")});
  // Superseding "w" takes it off the list, so only its successor shows up below.
  m.ingest_skill(SkillInput{.name = "w2", .scope = records::SkillScope::domain("web"), .supersedes = "w"});
  // Global skills are listed for a domain too. The skill of "Web" is absent because domain names
  // are compared with case. The line of w2 ends in a space because it has no description.
  EXPECT_EQ(m.evolution_skill_list("web"), "- [global] g: everywhere\n- [web] w2: ");
  Memgine empty;
  EXPECT_EQ(empty.evolution_skill_list("web"), "No skills exist yet for this domain.");

  // A trace without failures ends before the service is asked.
  EXPECT_TRUE(evolve(R"([{"kind":"action_succeeded"}])", "web").empty());
  EXPECT_TRUE(service->requests.empty());
  // Gives the domain three failures, so that the zero checked at the end proves a reset. It also
  // makes w2 degraded (3 > 0 + 2), and the prompt below lists it all the same.
  for (int i = 0; i < 3; ++i) m.report_outcome("w2", true);
  service->replies = {"[" + candidate("fix1") + "," + candidate("fix2") + "]"};
  // Data that is an array has no error field, so the rejected action prints an empty error. The
  // succeeded action must not appear in the prompt.
  auto got = evolve(R"([{"kind":"action_failed","tool":"click","data":{"error":"no such element"}},
    {"kind":"action_rejected","data":[1]},{"kind":"action_succeeded","tool":"x"}])", "web");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(service->requests[0].prompt.starts_with(
            "You are evolving a skill library for domain \"web\".\n\n## Current Skills\n- [global] g: everywhere\n"
            "- [web] w2: \n\n## Recent Failures\n- tool=click, error=no such element\n- tool=?, error=\n\n## Instructions\n"
            "Analyze the"));
  // The domain is also filled into the sample output, both as the scope and as the domain field.
  EXPECT_NE(service->requests[0].prompt.find(R"("scope": {"domain": "web"},)" "\n" R"(    "source": "evolution",)" "\n"
                                             R"(    "domain": "web",)"),
            std::string::npos);
  EXPECT_TRUE(service->requests[0].prompt.ends_with("Output ONLY the JSON array."));
  // Stored here as distilled skills; the domain starts counting afresh.
  EXPECT_TRUE(m.find_skill_by_name("fix2"));
  EXPECT_EQ(m.find_skill_by_name("fix1")->second.platform, "distilled");
  EXPECT_EQ(m.domain_stats.at("web").fail_count, 0u);
  EXPECT_TRUE(m.domain_stats.at("web").last_evolved);
}

// The Python method's road: the skills of the object's own engine go into the prompt of a call
// that stores nothing, and the caller stores the candidates where it likes.
TEST_F(Learning, AnotherEnginesSkillListGoesIntoThePrompt) {
  // A second engine supplies only the skill list; the fixture's engine must stay empty, which the
  // node count checks.
  Memgine runtime_engine;
  runtime_engine.ingest_skill(SkillInput{.name = "w", .description = "for web", .scope = records::SkillScope::domain("web")});
  service->replies = {"[" + candidate("fix") + "]"};
  auto got = async::block_on(evolve_from_failures(service, "web", runtime_engine.evolution_skill_list("web"),
                                                  events(R"([{"kind":"action_failed"}])")));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(service->requests[0].prompt.find("## Current Skills\n- [web] w: for web\n\n"), std::string::npos);
  EXPECT_EQ(m.graph.node_count(), 0u);
  // A null service is accepted and yields no candidates, even with a failure event present.
  EXPECT_TRUE(async::block_on(evolve_from_failures(nullptr, "web", "", events(R"([{"kind":"action_failed"}])"))).empty());
}

TEST_F(Learning, AnEvolutionThatYieldsNothingChangesNothing) {
  m.ingest_skill(SkillInput{.name = "w", .scope = records::SkillScope::domain("web")});
  for (int i = 0; i < 3; ++i) m.report_outcome("w", true);
  size_t nodes = m.graph.node_count();
  // The first evolution gets a reply without an array, the second a failed call. Both must leave
  // the nodes and the three counted failures alone, so the domain still qualifies for another
  // attempt.
  service->replies = {std::string("no idea"), std::unexpected(std::string("inference failed: down"))};
  EXPECT_TRUE(evolve(R"([{"kind":"action_failed"}])", "web").empty());
  EXPECT_TRUE(evolve(R"([{"kind":"action_failed"}])", "web").empty());
  EXPECT_EQ(m.graph.node_count(), nodes);
  EXPECT_EQ(m.domain_stats.at("web").fail_count, 3u);
  // This evolution succeeds, but for a domain without recorded outcomes; the reset must not create
  // an entry for it.
  service->replies = {"[" + candidate("x") + "]"};
  evolve(R"([{"kind":"action_failed"}])", "elsewhere");
  EXPECT_FALSE(m.domain_stats.contains("elsewhere"));
}

}  // namespace
}  // namespace vek::memgine
