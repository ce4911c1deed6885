// Proposal records: defaults, accepted forms, messages and the written form.
#include <gtest/gtest.h>

#include "vek-ir/action.hpp"

namespace vek::ir {
namespace {

// Checks the shape alone, since a generated id is random and its value cannot be expected. An
// empty string fails on its length, an upper-case digit or a dash on the character set.
bool is_short_hex(const std::string& s) {
  return s.size() == 12 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A document that reads well gives "<ok>", which matches none of the expected messages, so a case
// that wrongly succeeds shows up as a plain text mismatch. The error is touched only when there is
// one.
std::string read_error(std::string_view text) {
  auto p = read_proposal(text);
  return p ? std::string("<ok>") : p.error().text();
}

TEST(ProposalRecord, DefaultsOfAbsentMembers) {
  // Taken before the read, so that the default timestamp, filled by `vek::now` during the read,
  // must lie between this reading and the one below. Both bounds are inclusive because two clock
  // readings may be equal.
  Timestamp before = vek::now();
  auto p = read_proposal(R"({"actions":[{"type":"state_read"},{"type":"tool_call","failure_behavior":"retry"}]})");
  // ASSERT rather than EXPECT: it leaves the test on failure, before `p` is dereferenced.
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(is_short_hex(p->id));
  EXPECT_EQ(p->source, "unknown");
  EXPECT_GE(p->timestamp, before);
  EXPECT_LE(p->timestamp, vek::now());
  EXPECT_TRUE(p->context.empty());
  ASSERT_EQ(p->actions.size(), 2u);
  const Action& a = p->actions[0];
  EXPECT_TRUE(is_short_hex(a.id));
  // The default id is made per action, not once per document.
  EXPECT_NE(a.id, p->actions[1].id);
  EXPECT_EQ(a.type, ActionType::state_read);
  EXPECT_FALSE(a.tool);
  EXPECT_TRUE(a.parameters.empty() && a.preconditions.empty() && a.expected_effects.empty());
  EXPECT_TRUE(a.state_dependencies.empty() && a.metadata.empty());
  EXPECT_FALSE(a.idempotent);
  EXPECT_EQ(a.max_retries, 3u);
  EXPECT_EQ(a.failure_behavior, FailureBehavior::abort);
  EXPECT_FALSE(a.timeout_ms);
  EXPECT_EQ(p->actions[1].failure_behavior, FailureBehavior::retry);
  EXPECT_EQ(p->actions[1].max_retries, 3u);

  // The same text read twice gives different ids, so proposals that rely on default ids do not
  // compare equal.
  auto again = read_proposal(R"({"actions":[{"type":"state_read"}]})");
  EXPECT_NE(again->actions[0].id, a.id);

  // Only `key` has no default in a precondition. The comparison covers the four members in
  // declaration order: the operator falls back to "eq", the value to null and the description to
  // empty text.
  auto pre = read_proposal(R"({"actions":[{"type":"assertion","preconditions":[{"key":"k"}]}]})");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->actions[0].preconditions[0], (Precondition{"k", "eq", json::Value(), ""}));
  EXPECT_EQ(pre->actions[0].type, ActionType::assertion);
}

TEST(ProposalRecord, GivenValuesKeptAsIs) {
  // Present values win over defaults even when they look empty: an empty id is not replaced, and
  // zero retries stay zero. Two actions may share an id at this stage, an unknown member such as
  // `priority` is passed over, and a type may also be written as an object with one null member.
  auto p = read_proposal(
      R"({"id":"","source":"s","timestamp":"2024-05-01T12:00:00.5+02:00","context":{"c":1},)"
      R"("actions":[{"id":"x","type":"tool_call","tool":"t","timeout_ms":5,"idempotent":true,"max_retries":0,"priority":5},)"
      R"({"id":"x","type":{"assertion":null}}]})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->id, "");
  // 12:00:00.5 at offset +02:00 is 10:00:00.5 in UTC, which is written with three fraction digits.
  EXPECT_EQ(format_rfc3339(p->timestamp), "2024-05-01T10:00:00.500Z");
  EXPECT_EQ(p->actions[0].id, "x");
  EXPECT_EQ(p->actions[1].id, "x");
  EXPECT_EQ(p->actions[1].type, ActionType::assertion);
  EXPECT_EQ(p->actions[0].timeout_ms, 5u);
  EXPECT_EQ(p->actions[0].max_retries, 0u);
}

TEST(ProposalRecord, ArrayForms) {
  // In array form, elements are matched by position to the order in `Record<...>::fields()`, so
  // reordering those fields changes which input is accepted. Trailing elements with defaults may
  // be left out: here timestamp and context, and in the action everything after its type.
  auto p = read_proposal(R"(["p","src",[["a1","state_read"]]])");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->id, "p");
  EXPECT_EQ(p->actions[0].id, "a1");
  EXPECT_EQ(p->actions[0].type, ActionType::state_read);
  EXPECT_EQ(p->actions[0].max_retries, 3u);
  EXPECT_EQ(read_error(R"({"actions":[["a1"]]})"),
            "invalid length 1, expected struct Action with 12 elements at line 1 column 18");
  // The length reported is the index of the first element that is missing and has no default, not
  // the size of the array. Here id (0) and source (1) take their defaults, and actions (2) stops
  // the read.
  EXPECT_EQ(read_error("[]"), "invalid length 2, expected struct ActionProposal with 5 elements at line 1 column 2");
  EXPECT_EQ(read_error(R"({"actions":[{"type":"assertion","preconditions":[[]]}]})"),
            "invalid length 0, expected struct Precondition with 4 elements at line 1 column 51");
  // Eleven of the twelve elements, with only metadata left out. Null is accepted for the optional
  // tool and timeout, while `ReadErrors` shows it refused for parameters.
  auto nulls = read_proposal(R"({"actions":[["a","tool_call",null,{},[],{},[],false,3,"skip",null]]})");
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_FALSE(nulls->actions[0].tool);
  EXPECT_EQ(nulls->actions[0].failure_behavior, FailureBehavior::skip);
}

// Messages are compared whole, position included, with columns counted from 1. In the
// `max_retries` overflow case, 4294967296 is one more than a uint32_t holds; its digits fill
// columns 47 to 56, and the last one is reported.
TEST(ProposalRecord, ReadErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{}", "missing field `actions` at line 1 column 2"},
      {R"({"actions":[{}]})", "missing field `type` at line 1 column 14"},
      {R"({"actions":[{"type":"ToolCall"}]})",
       "unknown variant `ToolCall`, expected one of `tool_call`, `state_write`, `state_read`, `assertion` at line 1 column 30"},
      {R"({"actions":[{"type":"tool_call","failure_behavior":"never"}]})",
       "unknown variant `never`, expected one of `abort`, `retry`, `skip` at line 1 column 58"},
      {R"({"actions":[{"type":null}]})", "expected value at line 1 column 21"},
      {R"({"actions":[{"type":{5:null}}]})", "invalid type: integer `5`, expected variant identifier at line 1 column 22"},
      {R"({"actions":[{"type":"tool_call","max_retries":-1}]})", "invalid value: integer `-1`, expected u32 at line 1 column 48"},
      {R"({"actions":[{"type":"tool_call","max_retries":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 56"},
      {R"({"actions":[{"type":"tool_call","timeout_ms":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 48"},
      {R"({"actions":[{"type":"tool_call","parameters":null}]})", "invalid type: null, expected a map at line 1 column 49"},
      {R"({"actions":[{"type":"tool_call","type":"state_read"}]})", "duplicate field `type` at line 1 column 38"},
      // Malformed actions as a caller spaces them, the fault placed inside the action.
      {R"({"actions": [{"id": "w1", "type": "state_write", "parameters": {"key": "k1", "value": 1,}}]})",
       "trailing comma at line 1 column 89"},
      {R"({"actions": [{"id": "w1", "type": "state_write", "parameters": {"key": "k1" "value": 1}}]})",
       "expected `,` or `}` at line 1 column 77"},
      {R"({"actions": [{"id": "w1", "type": "state_write", "parameters": {"key": "k1", "value": 12.}}]})",
       "invalid number at line 1 column 90"},
      {R"({"actions": [{"id": "w1", "type": "state_write", "parameters": {"key": "k1", "value": 1})",
       "EOF while parsing an object at line 1 column 88"},
      {R"({"actions": [{"id": "w1", "type": "state_write", "parameters": {"key": "k1", "value": 1}})",
       "EOF while parsing a list at line 1 column 89"},
      {R"({"actions": [{"id": "w1", "type": "state_write"},]})", "trailing comma at line 1 column 50"},
      {R"({"actions": [{"id": "w1", "type": "state_write"} {"id": "w2"}]})", "expected `,` or `]` at line 1 column 50"},
      {R"({"actions": [{"id": "w1" "type": "state_write"}]})", "expected `,` or `}` at line 1 column 26"},
      {R"({"actions": [{"id": "w1", "type": "state_write", "failure_behavior": "skip",}]})",
       "trailing comma at line 1 column 77"},
      {R"({"actions": [{"id": "w1", "type": "state_write", "parameters": {"key": "k1", "value": 1}}], })",
       "trailing comma at line 1 column 93"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed text tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(ProposalRecord, WrittenFormAndRoundTrip) {
  // Ids and timestamp are given explicitly, as their defaults would make the written text differ
  // between runs. The input puts timestamp before actions and "z" before "a", to show that the
  // output does not follow input order.
  auto p = read_proposal(
      R"({"id":"p","source":"s","timestamp":"2024-01-01T00:00:00Z","actions":[{"id":"a","type":"state_read"},)"
      R"({"id":"b","type":"tool_call","tool":null,"preconditions":[{"key":"k","value":null}]},)"
      R"({"id":"c","type":"tool_call","tool":"t","timeout_ms":9,"parameters":{"z":1,"a":[true]}}]})");
  ASSERT_TRUE(p) << p.error().text();
  std::string text = to_json(*p);
  // Members come out in the order of `fields()`, not that of the struct. An absent tool or timeout
  // is left out, whereas other empty members are written, and parameters appear in key order.
  EXPECT_EQ(text,
            R"({"id":"p","source":"s","actions":[)"
            R"({"id":"a","type":"state_read","parameters":{},"preconditions":[],"expected_effects":{},"state_dependencies":[],"idempotent":false,"max_retries":3,"failure_behavior":"abort","metadata":{}},)"
            R"({"id":"b","type":"tool_call","parameters":{},"preconditions":[{"key":"k","operator":"eq","value":null,"description":""}],"expected_effects":{},"state_dependencies":[],"idempotent":false,"max_retries":3,"failure_behavior":"abort","metadata":{}},)"
            R"({"id":"c","type":"tool_call","tool":"t","parameters":{"a":[true],"z":1},"preconditions":[],"expected_effects":{},"state_dependencies":[],"idempotent":false,"max_retries":3,"failure_behavior":"abort","timeout_ms":9,"metadata":{}}],)"
            R"("timestamp":"2024-01-01T00:00:00Z","context":{}})");
  auto back = read_proposal(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *p);
}

TEST(ProposalRecord, StateAndCandidateDocuments) {
  // In a plain map a repeated key keeps its last value, 2 here, whereas a repeated record field
  // fails as a duplicate.
  auto s = parse_state_json(R"({"a":1,"a":2,"b":null})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->at("a"), json::Value(2));
  EXPECT_TRUE(s->at("b").is_null());
  EXPECT_EQ(parse_state_json("[1]").error().text(), "invalid type: sequence, expected a map at line 1 column 1");
  EXPECT_EQ(parse_state_json("null").error().text(), "invalid type: null, expected a map at line 1 column 4");
  // Object and array forms may be mixed in one list, and an empty actions array satisfies the
  // required member. A lone proposal object is not taken as a list of one.
  auto list = read_proposals(R"([{"actions":[]},["p2","x",[]]])");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].source, "x");
  EXPECT_FALSE(read_proposals(R"({"actions":[]})"));
}

// A parameter is found whether the action has a few (walked in order) or many (searched).
TEST(ProposalRecord, ParametersFoundAtEveryCount) {
  // `Action::param` walks up to 4 parameters and searches from 5, so 4 and 5 sit on either side of
  // the switch. Adding "key" below moves the count of 4 over to the search as well.
  for (int count : {0, 1, 3, 4, 5, 9}) {
    Action a;
    for (int i = 0; i < count; ++i) a.parameters.emplace("p" + std::to_string(i), json::Value(i));
    for (int i = 0; i < count; ++i) {
      const json::Value* v = a.param("p" + std::to_string(i));
      ASSERT_NE(v, nullptr) << count << " " << i;
      EXPECT_EQ(v->as_u64(), static_cast<uint64_t>(i));
    }
    // "p" is a prefix of the stored names and sorts before them, while "q0" sorts after them, so a
    // miss is tried at both ends of the map.
    EXPECT_EQ(a.param("p"), nullptr) << count;
    EXPECT_EQ(a.param("q0"), nullptr) << count;
    EXPECT_EQ(a.key_param(), nullptr) << count;
    a.parameters.emplace("key", json::Value(7));
    EXPECT_EQ(a.key_param(), nullptr) << count;  // not a string
    // A second `emplace` would leave the existing 7 in place; the value has to be overwritten.
    a.parameters.insert_or_assign("key", json::Value("k"));
    ASSERT_NE(a.key_param(), nullptr) << count;
    EXPECT_EQ(*a.key_param(), "k");
  }
}

TEST(ProposalRecord, NamesOfTypes) {
  // Both functions index a table by the enumerator's value, 1 for `state_write` and 3 for
  // `assertion`, so the enum and the two tables must keep the same order.
  EXPECT_EQ(display_name(ActionType::state_write), "StateWrite");
  EXPECT_EQ(json_name(ActionType::assertion), "assertion");
  EXPECT_TRUE(is_short_hex(default_action_id()));
}

}  // namespace
}  // namespace vek::ir
