// The entry points' result texts and failure messages.
#include <gtest/gtest.h>

#include "vek-verify/entry.hpp"

namespace vek::verify {
namespace {

// Passes literal JSON to the entry points and mostly compares the whole returned text, so key
// order, spacing, number format and message wording are all pinned. Results go from the JSON
// reader through the verifier, simulator, optimiser or ranker and back to text, and each test
// covers one of those routes or its failures. Failure messages are mostly read through this
// helper, which turns a success into "<ok>", so a call that wrongly succeeds shows as a plain text
// mismatch.
std::string error_of(const Result<std::string>& r) { return r ? "<ok>" : r.error().message; }

TEST(VerifyEntry, VerifyResultText) {
  auto empty = verify_json(R"({"actions":[]})", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"conflicts":[],"execution_levels":[],"issues":[],"simulated_state":{},"valid":true})");
  // With no actions the initial state passes through unchanged, except that its keys come out in
  // map order: b, a goes in and a, b comes out.
  auto with_state = verify_json(R"({"actions":[]})", R"({"b":1,"a":[2]})", std::nullopt, std::nullopt);
  EXPECT_EQ(*with_state, R"({"conflicts":[],"execution_levels":[],"issues":[],"simulated_state":{"a":[2],"b":1},"valid":true})");

  // Actions a and b both write k and neither declares it as a dependency, so they form one
  // conflict and b is put a level after a. Since b has no value it leaves null over a's object.
  // The error for c is listed before the conflict warning because the level walk's findings
  // precede the conflicts, and that error alone makes valid false.
  auto r = verify_json(
      R"({"actions":[{"id":"a","type":"state_write","parameters":{"key":"k","value":{"z":1,"y":2}}},)"
      R"({"id":"b","type":"state_write","parameters":{"key":"k"}},{"id":"c","type":"tool_call","tool":"t"}]})",
      std::nullopt, std::vector<std::string>{"u", "u"}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            R"({"conflicts":[["a","b","k"]],"execution_levels":[["a","c"],["b"]],)"
            R"("issues":[{"action_id":"c","message":"tool 't' is not registered","severity":"error"},)"
            R"x({"action_id":"a","message":"write conflict on 'k' with action b (no dependency declared)","severity":"warning"}],)x"
            R"("simulated_state":{"k":null},"valid":false})");
}

TEST(VerifyEntry, ActionLimits) {
  std::string p = R"({"actions":[)";
  // Builds 31 reads, one more than the default limit. The limit is exceeded only by a strictly
  // greater count, so 30 would raise nothing. Doubled braces are fmt's escape for literal ones.
  for (int i = 0; i < 31; ++i) p += fmt::format(R"({}{{"id":"r{}","type":"state_read"}})", i ? "," : "", i);
  p += "]}";
  auto default_limit = verify_json(p, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_NE(default_limit->find("excessive actions: 31 (limit 30)"), std::string::npos);
  auto raised = verify_json(p, std::nullopt, std::nullopt, 100);
  EXPECT_EQ(raised->find("excessive"), std::string::npos);
  // The runtime route takes no limit argument, so the same 31 actions are measured against its own
  // limit of 30.
  auto runtime = verify_against_runtime_json(*read_proposal_arg(p, ""), {}, {});
  EXPECT_NE(runtime.find("excessive actions: 31 (limit 30)"), std::string::npos);
}

TEST(VerifyEntry, RuntimeResultText) {
  auto p = read_proposal_arg(R"({"actions":[{"id":"c","type":"tool_call","tool":"t"}]})", "");
  ASSERT_TRUE(p);
  // An empty set of registered names still means a check, and t fails it; in verify_json an absent
  // list means no check at all. This result also leaves out the conflicts and levels.
  EXPECT_EQ(verify_against_runtime_json(*p, {{"s", json::Value(1)}}, {}),
            R"({"issues":[{"action_id":"c","message":"tool 't' is not registered","severity":"error"}],"simulated_state":{"s":1},"valid":false})");
  EXPECT_EQ(verify_against_runtime_json(*p, {}, {"t"}), R"({"issues":[],"simulated_state":{},"valid":true})");
}

TEST(VerifyEntry, Failures) {
  // The missing field is noticed only when the object closes, hence column 2, the position of the
  // closing brace.
  EXPECT_EQ(error_of(verify_json("{}", std::nullopt, std::nullopt, std::nullopt)),
            "invalid proposal JSON: missing field `actions` at line 1 column 2");
  EXPECT_EQ(error_of(verify_json(R"({"actions":[]})", "[1]", std::nullopt, std::nullopt)),
            "invalid state JSON: invalid type: sequence, expected a map at line 1 column 1");
  EXPECT_EQ(error_of(simulate_json(R"({"actions":[]})", "null")),
            "invalid state JSON: invalid type: null, expected a map at line 1 column 4");
  EXPECT_EQ(error_of(simulate_json("[", std::nullopt)), "invalid proposal JSON: EOF while parsing a list at line 1 column 1");
  EXPECT_EQ(error_of(optimize_json("")), "invalid proposal JSON: EOF while parsing a value at line 1 column 0");
  // Both texts are bad, yet the message names proposal1: the first argument's failure is the one
  // returned.
  auto eq = equivalent_json("x", "y");
  ASSERT_FALSE(eq);
  EXPECT_EQ(eq.error().message, "invalid proposal1 JSON: expected value at line 1 column 1");
  EXPECT_EQ(eq.error().kind, ErrorKind::value);
  EXPECT_EQ(equivalent_json(R"({"actions":[]})", "{").error().message,
            "invalid proposal2 JSON: EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(error_of(rank_proposals_json(R"({"actions":[]})", std::nullopt, std::nullopt)),
            "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(VerifyEntry, SimulateOptimizeEquivalent) {
  // The value 1.0 must keep its decimal point in the output, and the initial key a, which nothing
  // writes, must survive.
  auto s = simulate_json(R"({"actions":[{"type":"state_write","parameters":{"key":"k","value":1.0}}]})", R"({"a":true})");
  EXPECT_EQ(*s, R"({"a":true,"k":1.0})");
  // No action writes config, so that dependency is dropped. The output also spells out defaults
  // the input left out, such as max_retries 3, and places timestamp after actions whatever the
  // input order.
  auto o = optimize_json(
      R"({"id":"p","source":"s","timestamp":"2024-01-01T00:00:00Z","actions":[{"id":"a","type":"state_read","state_dependencies":["config"]}]})");
  EXPECT_EQ(*o,
            R"({"id":"p","source":"s","actions":[{"id":"a","type":"state_read","parameters":{},"preconditions":[],"expected_effects":{},"state_dependencies":[],"idempotent":false,"max_retries":3,"failure_behavior":"abort","metadata":{}}],"timestamp":"2024-01-01T00:00:00Z","context":{}})");
  // A read leaves the state alone, so it equals doing nothing. A write without a value still
  // creates its key with null, which differs from the key being absent.
  EXPECT_EQ(equivalent_json(R"({"actions":[]})", R"({"actions":[{"type":"state_read"}]})"), true);
  EXPECT_EQ(equivalent_json(R"({"actions":[]})", R"({"actions":[{"type":"state_write","parameters":{"key":"k"}}]})"), false);
}

TEST(VerifyEntry, RankText) {
  EXPECT_EQ(*rank_proposals_json("[]", std::nullopt, std::nullopt), "[]");
  auto r = rank_proposals_json(R"([{"actions":[{"type":"tool_call","tool":"t"}]},{"actions":[]}])",
                               std::vector<std::string>{}, 2.0);
  ASSERT_TRUE(r);
  // With an empty tool list the tool call is an error: the empty proposal ranks first.
  EXPECT_EQ(r->substr(0, 12), R"([{"index":1,)");
  // The closing brace in the pattern shows that index 0 starts the second object. Its error forces
  // both score and validity to 0.0.
  EXPECT_NE(r->find(R"(},{"index":0,"score":0.0,"validity":0.0,)"), std::string::npos);
  auto parsed = json::parse(*r);
  ASSERT_TRUE(parsed);
  const auto& first = parsed->as_array()[0].as_object();
  std::vector<std::string> keys;
  std::string text = *r;
  for (const char* k : {"index", "score", "validity", "cost_efficiency", "error_count", "warning_count", "action_count",
                        "tool_call_count", "parallelism_levels", "valid", "state_keys_written", "has_write_conflicts",
                        "historical_confidence", "token_estimate", "quality_per_token"}) {
    EXPECT_TRUE(first.contains(k)) << k;
    keys.push_back(k);
  }
  // The contains checks above ignore order, so the order is tested on the text: each search starts
  // where the previous key was found, and a key that occurs only before that point is not found.
  size_t at = 0;
  for (const auto& k : keys) {
    size_t pos = text.find("\"" + k + "\"", at);
    ASSERT_NE(pos, std::string::npos) << k;
    at = pos;
  }
  // Cost weight 2.0 acts as 1.0: the score is the cost efficiency.
  EXPECT_EQ(first.at("score"), first.at("cost_efficiency"));
}

}  // namespace
}  // namespace vek::verify
