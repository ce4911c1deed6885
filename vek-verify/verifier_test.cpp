// The verifier's findings, their order, levels, conflicts and the simulated state.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "vek-ir/dag.hpp"
#include "vek-ir/precondition.hpp"
#include "vek-verify/testing/proposals.hpp"
#include "vek-verify/verifier.hpp"

namespace vek::verify {
namespace {

using namespace testing;
using json::Value;

// Flattens each issue to "id|severity|message", so one comparison covers both the wording and the
// order of the findings. Levels, conflicts and the simulated state are not in it and need their
// own checks.
std::vector<std::string> texts(const VerifyReport& r) {
  std::vector<std::string> out;
  for (const auto& i : r.issues) out.push_back(i.action_id + "|" + i.severity + "|" + i.message);
  return out;
}

// With no actions there is no first action to name and nothing to walk, so the initial state has
// to come back unchanged.
TEST(Verifier, EmptyProposal) {
  json::Object initial{{"k", Value(1)}};
  auto r = verify_proposal(proposal({}), initial, nullptr, 30);
  EXPECT_TRUE(r.valid);
  EXPECT_TRUE(r.issues.empty() && r.execution_levels.empty() && r.conflicts.empty());
  EXPECT_EQ(r.simulated_state, initial);
}

TEST(Verifier, ActionCountLimit) {
  std::vector<ir::Action> actions;
  for (int i = 0; i < 31; ++i) actions.push_back(read("r" + std::to_string(i), {}));
  // The limit is inclusive: 30 actions against a limit of 30 give no finding, and the 31st brings
  // one.
  auto thirty = proposal({actions.begin(), actions.begin() + 30});
  EXPECT_TRUE(verify_proposal(thirty, {}, nullptr, 30).issues.empty());
  auto r = verify_proposal(proposal(actions), {}, nullptr, 30);
  // The finding bears the first action's id, r0, and is a warning, so the proposal stays valid.
  EXPECT_EQ(texts(r), std::vector<std::string>{"r0|warning|excessive actions: 31 (limit 30)"});
  EXPECT_TRUE(r.valid);
  // kNoActionLimit is the largest size_t, so no action count can exceed it.
  EXPECT_TRUE(verify_proposal(proposal(actions), {}, nullptr, kNoActionLimit).issues.empty());
}

TEST(Verifier, RepeatedToolCalls) {
  json::Object ab{{"a", Value(1)}, {"b", Value(2)}};
  // Calls 1 and 2 match in tool and parameters. Call 3 shares the tool but has other parameters,
  // so its key differs and the count stays at 2.
  auto twice = verify_proposal(proposal({tool_call("1", "fetch", ab), tool_call("2", "fetch", ab), tool_call("3", "fetch", {})}),
                               {}, nullptr, 30);
  EXPECT_EQ(texts(twice), std::vector<std::string>{"proposal|warning|duplicate tool call: fetch (2x)"});
  EXPECT_TRUE(twice.valid);

  // The third identical call turns the warning into an error, which makes the report invalid. The
  // message shows the key up to its first ':', so the tool "ns:x" is printed as "ns".
  auto thrice = verify_proposal(proposal({tool_call("1", "ns:x"), tool_call("2", "ns:x"), tool_call("3", "ns:x")}), {},
                                nullptr, 30);
  EXPECT_EQ(texts(thrice),
            std::vector<std::string>{"proposal|error|repeated identical tool call: ns (3x) \u2014 likely loop"});
  EXPECT_FALSE(thrice.valid);

  ir::Action no_tool = tool_call("n", "");
  // A call without a tool has no key to count. Two identical ones therefore give two missing-tool
  // errors and no finding about a repeat.
  no_tool.tool.reset();
  auto missing = verify_proposal(proposal({no_tool, no_tool}), {}, nullptr, 30);
  EXPECT_EQ(texts(missing), (std::vector<std::string>{"n|error|tool_call action has no tool specified",
                                                      "n|error|tool_call action has no tool specified"}));
}

TEST(Verifier, CallKeySortsParameters) {
  // Both levels are given in reverse order, b before a and z before y, to show that sorting
  // reaches nested objects. A null parameter stays in the text.
  ir::Action a = tool_call("1", "t", {{"b", Value(1)}, {"a", Value::object({{"z", Value(1)}, {"y", Value()}})}});
  EXPECT_EQ(call_key(a), R"(t:{"a":{"y":null,"z":1},"b":1})");
}

TEST(Verifier, LevelWalkSeesOnlyEarlierWrites) {
  // An action's dependencies are checked before its own write is applied, so this one cannot
  // satisfy itself. The write still happens after the error: x is 1 in the final state.
  ir::Action self_dep = write("w", "x");
  self_dep.state_dependencies = {"x"};
  ir::Action effects = tool_call("t", "tool");
  effects.expected_effects["e"] = Value("v");
  ir::Action pre = read("r", {"e"});
  // The first precondition passes because the expected effect of t was applied in the level
  // before. The second sees x as 1, which is not above 5, and fails.
  pre.preconditions = {{"e", "eq", Value("v"), ""}, {"x", "gt", Value(5), ""}};
  auto r = verify_proposal(proposal({self_dep, effects, pre}), {{"n", Value()}}, nullptr, 30);
  EXPECT_EQ(texts(r), (std::vector<std::string>{"w|error|state dependency 'x' not available at this point",
                                                "r|error|precondition will fail: 'x' is Number(1), need gt Number(5)"}));
  // r depends on e, which t produces, so it waits for the second level. The dependency of w on its
  // own key does not delay it.
  EXPECT_EQ(r.execution_levels, (std::vector<std::vector<std::string>>{{"w", "t"}, {"r"}}));
  EXPECT_EQ(r.simulated_state, (json::Object{{"e", Value("v")}, {"n", Value()}, {"x", Value(1)}}));

  // A key present as null in the initial state satisfies a dependency.
  EXPECT_TRUE(verify_proposal(proposal({read("r", {"n"})}), {{"n", Value()}}, nullptr, 30).valid);
}

// Initial keys that an action writes, depends on, only tests in a precondition, or never names:
// each is seen by the walk and kept in the simulated state.
TEST(Verifier, InitialStateKeysOfEveryKind) {
  ir::Action guarded = read("r", {"dep"});
  guarded.preconditions = {{"tested", "eq", Value(3), ""}, {"written", "eq", Value("new"), ""}};
  const json::Object initial{{"dep", Value(1)}, {"tested", Value(3)}, {"untouched", Value(4)}, {"written", Value("old")}};
  // The guarded action declares no dependency on "written", so its place after the write comes
  // from proposal order alone. Swapping the two, as below, makes the same precondition fail.
  auto r = verify_proposal(proposal({write("w", "written", Value("new")), guarded}), initial, nullptr, 30);
  EXPECT_TRUE(r.issues.empty()) << texts(r).front();
  EXPECT_EQ(r.simulated_state, (json::Object{{"dep", Value(1)}, {"tested", Value(3)}, {"untouched", Value(4)},
                                             {"written", Value("new")}}));
  // The same precondition before the write sees the initial value.
  auto before = verify_proposal(proposal({guarded, write("w", "written", Value("new"))}), initial, nullptr, 30);
  EXPECT_EQ(texts(before), std::vector<std::string>{
                               "r|error|precondition will fail: 'written' is String(\"old\"), need String(\"new\")"});
}

TEST(Verifier, RegistrationCheck) {
  auto p = proposal({tool_call("1", "a"), tool_call("2", "b", {{"x", Value(1)}})});
  EXPECT_TRUE(verify_proposal(p, {}, nullptr, 30).valid);
  // An empty set still switches the check on, so both tools are reported, whereas the null pointer
  // above reports none.
  ToolNames none;
  EXPECT_EQ(texts(verify_proposal(p, {}, &none, 30)),
            (std::vector<std::string>{"1|error|tool 'a' is not registered", "2|error|tool 'b' is not registered"}));
  ToolNames some{"a"};
  EXPECT_EQ(texts(verify_proposal(p, {}, &some, 30)), std::vector<std::string>{"2|error|tool 'b' is not registered"});
}

TEST(Verifier, StateWritesAndEffects) {
  // A state write without a value stores null under its key; the key exists afterwards.
  ir::Action no_value = write("a", "k", std::nullopt);
  ir::Action numeric;
  numeric.id = "n";
  numeric.type = ir::ActionType::state_write;
  // The key is a number, not a string, so this action writes nothing and leaves no trace in the
  // simulated state.
  numeric.parameters["key"] = Value(5);
  numeric.parameters["value"] = Value(1);
  ir::Action both = write("b", "j", Value("from write"));
  // Expected effects are applied after the action's own write, so for the shared key j the
  // effect's value remains.
  both.expected_effects["j"] = Value("from effect");
  auto r = verify_proposal(proposal({no_value, numeric, both}), {}, nullptr, 30);
  EXPECT_EQ(r.simulated_state, (json::Object{{"j", Value("from effect")}, {"k", Value()}}));
  EXPECT_TRUE(r.conflicts.empty());  // one action writing j twice is one writer
}

TEST(Verifier, WriteConflicts) {
  auto two = verify_proposal(proposal({write("a", "x"), write("b", "x")}), {}, nullptr, 30);
  EXPECT_EQ(two.conflicts, (std::vector<WriteConflict>{{"a", "b", "x"}}));
  EXPECT_EQ(texts(two), std::vector<std::string>{"a|warning|write conflict on 'x' with action b (no dependency declared)"});
  EXPECT_TRUE(two.valid);

  // Declaring the key takes a writer out of the pairing. That leaves a as the sole undeclared
  // writer, and one writer makes no pair.
  ir::Action declared = write("b", "x");
  declared.state_dependencies = {"x"};
  EXPECT_TRUE(verify_proposal(proposal({write("a", "x"), declared}), {}, nullptr, 30).conflicts.empty());

  auto three = verify_proposal(proposal({write("a", "x"), write("b", "x"), write("c", "x")}), {}, nullptr, 30);
  // Pairs are ordered by the earlier writer, then by the later one, both in proposal order.
  EXPECT_EQ(three.conflicts, (std::vector<WriteConflict>{{"a", "b", "x"}, {"a", "c", "x"}, {"b", "c", "x"}}));

  // Expected effects count as writes; declared dependencies are looked up by id, later ids winning.
  ir::Action effect = tool_call("t", "tool");
  effect.expected_effects["x"] = Value(2);
  // This read reuses the id "a" and declares x. The lookup for the first "a" finds this later
  // action, so that write counts as declared and t has no partner left.
  ir::Action same_id = read("a", {"x"});
  auto by_id = verify_proposal(proposal({write("a", "x"), effect, same_id}), {}, nullptr, 30);
  EXPECT_TRUE(by_id.conflicts.empty());
}

// Thousands of writers of one key: the first pairs are listed, the rest counted in one warning,
// and a writer that declares the key takes no part.
TEST(Verifier, WriteConflictsOfOneKeyAreBounded) {
  std::vector<ir::Action> actions;
  for (int i = 0; i < 3000; ++i) actions.push_back(write("w" + std::to_string(i), "x"));
  // w1 drops out, leaving 2,999 undeclared writers. The first 100 pairs all start with w0 and run
  // from w2 to w101, which gives the front and back checked below.
  actions[1].state_dependencies = {"x"};
  auto r = verify_proposal(proposal(actions), {}, nullptr, kNoActionLimit);
  ASSERT_EQ(r.conflicts.size(), kConflictsListedPerKey);
  EXPECT_EQ(r.conflicts.front(), (WriteConflict{"w0", "w2", "x"}));
  EXPECT_EQ(r.conflicts.back(), (WriteConflict{"w0", "w101", "x"}));
  // Computed in 64 bits: 2,999 * 2,998 / 2 is 4,495,501 pairs, of which 4,495,401 are left for the
  // closing warning.
  const uint64_t pairs = 2999ull * 2998 / 2;
  EXPECT_EQ(texts(r).back(), fmt::format("proposal|warning|write conflicts on 'x': {} more pairs not listed",
                                         pairs - kConflictsListedPerKey));
  // One warning for each listed pair and one for the rest.
  EXPECT_EQ(r.issues.size(), kConflictsListedPerKey + 1);
  EXPECT_TRUE(r.valid);
}

// Large enough that the records are asked for ahead: 1,200 keys each written twice, read in
// between, and 200 tool calls of 100 distinct parameters.
TEST(Verifier, LargeProposal) {
  std::vector<ir::Action> actions;
  for (int round = 0; round < 2; ++round)
    for (int k = 0; k < 1200; ++k) {
      // Both rounds use the same 1,200 keys, so each key ends with two undeclared writers and
      // gives exactly one conflict.
      const std::string key = "k" + std::to_string(k);
      actions.push_back(write(fmt::format("w{}_{}", round, k), key, Value(round)));
      actions.push_back(read(fmt::format("r{}_{}", round, k), {key}));
    }
  // i % 100 gives each parameter value to two calls, which makes 100 duplicate warnings and no
  // loop error.
  for (int i = 0; i < 200; ++i) actions.push_back(tool_call("t" + std::to_string(i), "x", {{"i", Value(i % 100)}}));
  auto r = verify_proposal(proposal(actions), {}, nullptr, kNoActionLimit);

  ASSERT_EQ(r.execution_levels.size(), 3u);  // first writes and calls, first reads and second writes, second reads
  EXPECT_EQ(r.execution_levels[0].size(), 1400u);
  EXPECT_EQ(r.execution_levels[1].size(), 2400u);
  // Inside a level, actions keep proposal order: the 1,200 reads of round 0 fill positions 0 to
  // 1199, and the first write of round 1 follows.
  EXPECT_EQ(r.execution_levels[1][1200], "w1_0");
  EXPECT_EQ(r.execution_levels[2].back(), "r1_1199");
  ASSERT_EQ(r.conflicts.size(), 1200u);
  // Conflicts follow the order in which keys were first written, so index k belongs to key k. The
  // two ends are checked.
  for (int k : {0, 1199})
    EXPECT_EQ(r.conflicts[k], (WriteConflict{fmt::format("w0_{}", k), fmt::format("w1_{}", k), fmt::format("k{}", k)}));
  ASSERT_EQ(r.issues.size(), 1300u);  // 100 repeated calls, then the conflicts
  EXPECT_EQ(texts(r).front(), "proposal|warning|duplicate tool call: x (2x)");
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.simulated_state.size(), 1200u);
  // The second round wrote last, so its value 1 replaces the 0 of the first.
  EXPECT_EQ(r.simulated_state.at("k7"), Value(1));
}

// The state of the reference below: a plain map, nothing pending.
class MapView final : public ir::StateView {
 public:
  // Keeps a reference, so the map must outlive the view. The reference below builds a new view for
  // each precondition and thus reads the state as it stands at that moment.
  explicit MapView(const json::Object& state) : state_(state) {}
  // An absent key gives nullopt, while a key holding null gives a null Value; callers can tell the
  // two apart.
  std::optional<json::Value> get(std::string_view key) const override {
    if (const auto it = state_.find(key); it != state_.end()) return it->second;
    return std::nullopt;
  }
  bool exists(std::string_view key) const override { return state_.contains(key); }
  bool is_pending(std::string_view) const override { return false; }

 private:
  const json::Object& state_;
};

// The verification by its definition, one finding at a time, over plain maps and lists.
VerifyReport reference_verify(const ir::ActionProposal& p, json::Object state, const ToolNames* names, size_t limit) {
  const auto& actions = p.actions;
  VerifyReport r;
  auto add = [&](const std::string& id, const char* severity, std::string message) {
    r.issues.push_back({id, severity, std::move(message)});
  };
  // A size above the limit is at least 1, so actions[0] exists here.
  if (actions.size() > limit)
    add(actions[0].id, "warning", fmt::format("excessive actions: {} (limit {})", actions.size(), limit));

  // The map sorts its keys, so this list keeps the order of first appearance in which repeats are
  // reported.
  std::vector<std::string> first_seen;
  std::map<std::string, uint32_t> calls;
  // The count rises inside the condition, after the type and tool tests, so calls without a tool
  // are never counted. The old value is 0 just once per key, which adds each key to the list a
  // single time.
  for (const auto& a : actions)
    if (a.type == ir::ActionType::tool_call && a.tool && calls[call_key(a)]++ == 0) first_seen.push_back(call_key(a));
  for (const auto& key : first_seen) {
    const uint32_t count = calls[key];
    // Cuts at the first ':', which may lie inside the tool name itself: "ns:x:{...}" becomes "ns".
    const std::string name = key.substr(0, key.find(':'));
    if (count == 2) add("proposal", "warning", fmt::format("duplicate tool call: {} ({}x)", name, count));
    if (count > 2)
      add("proposal", "error", fmt::format("repeated identical tool call: {} ({}x) \u2014 likely loop", name, count));
  }

  // Levels hold indices into `actions`, not ids, so actions that share an id stay distinct.
  for (const auto& level : ir::execution_levels(actions)) {
    auto& ids = r.execution_levels.emplace_back();
    for (size_t i : level) {
      const ir::Action& a = actions[i];
      ids.push_back(a.id);
      // All checks of an action run before its own writes, and a failed check does not stop those
      // writes. An evaluation result means failure and carries the reason.
      for (const auto& pre : a.preconditions)
        if (auto why = ir::evaluate_precondition(pre, MapView(state)))
          add(a.id, "error", "precondition will fail: " + *why);
      for (const auto& dep : a.state_dependencies)
        if (!state.contains(dep)) add(a.id, "error", fmt::format("state dependency '{}' not available at this point", dep));
      if (a.type == ir::ActionType::tool_call && !a.tool) add(a.id, "error", "tool_call action has no tool specified");
      if (a.type == ir::ActionType::tool_call && a.tool && names && !names->contains(*a.tool))
        add(a.id, "error", fmt::format("tool '{}' is not registered", *a.tool));
      // Without a usable key the pointer is null and nothing is written. A missing "value" is
      // stored as null.
      if (const std::string* key = a.type == ir::ActionType::state_write ? a.key_param() : nullptr)
        state.insert_or_assign(*key, a.param("value") ? *a.param("value") : json::Value());
      // Runs after the state write so that an effect on the same key overwrites it.
      for (const auto& [k, v] : a.expected_effects) state.insert_or_assign(k, v);
    }
  }

  // Writers of each key in proposal order, the keys in the order first written.
  std::vector<std::string> written;
  std::map<std::string, std::vector<size_t>> writers;
  // Indices arrive in ascending order, so comparing with the last entry is enough to record an
  // action once when it both writes a key and lists it as an effect. The key joins `written`
  // before the first push, while its list is still empty.
  auto note = [&](const std::string& key, size_t i) {
    auto& list = writers[key];
    if (list.empty()) written.push_back(key);
    if (list.empty() || list.back() != i) list.push_back(i);
  };
  for (size_t i = 0; i < actions.size(); ++i) {
    if (const std::string* key = actions[i].type == ir::ActionType::state_write ? actions[i].key_param() : nullptr)
      note(*key, i);
    for (const auto& [k, v] : actions[i].expected_effects) note(k, i);
  }
  std::map<std::string, size_t> last_of_id;  // the last action that bears each id
  for (size_t i = 0; i < actions.size(); ++i) last_of_id[actions[i].id] = i;
  // Every action's id was entered in the loop above, so at() finds it. With repeated ids the
  // answer comes from the last bearer, not from the writer itself.
  auto declares = [&](const std::string& id, const std::string& key) {
    const auto& deps = actions[last_of_id.at(id)].state_dependencies;
    return std::find(deps.begin(), deps.end(), key) != deps.end();
  };
  // Held back until the end because these texts follow the warnings for the listed pairs of all
  // keys.
  std::vector<std::string> unlisted;
  for (const auto& key : written) {
    std::vector<size_t> undeclared;
    for (size_t w : writers[key])
      if (!declares(actions[w].id, key)) undeclared.push_back(w);
    uint64_t pairs = 0;
    // Counts every pair but stores the first 100 of each key. With 16 undeclared writers there are
    // 120 pairs: 100 are listed and 20 go into the closing warning.
    for (size_t i = 0; i < undeclared.size(); ++i)
      for (size_t j = i + 1; j < undeclared.size(); ++j, ++pairs)
        if (pairs < kConflictsListedPerKey) r.conflicts.push_back({actions[undeclared[i]].id, actions[undeclared[j]].id, key});
    if (pairs > kConflictsListedPerKey)
      unlisted.push_back(fmt::format("write conflicts on '{}': {} more pairs not listed", key, pairs - kConflictsListedPerKey));
  }
  for (const auto& c : r.conflicts)
    add(c.earlier, "warning", fmt::format("write conflict on '{}' with action {} (no dependency declared)", c.key, c.later));
  for (auto& text : unlisted) add("proposal", "warning", std::move(text));

  // A single error makes the report invalid; warnings leave it valid.
  for (const auto& issue : r.issues)
    if (issue.severity == "error") r.valid = false;
  r.simulated_state = std::move(state);
  return r;
}

// A random proposal over few keys, ids, tools and parameters, so that every finding occurs:
// repeated ids and calls, calls without a tool or to unregistered tools, expected effects,
// preconditions of every operator, keys written by many actions, some declaring them.
ir::ActionProposal random_proposal(uint32_t seed, size_t n) {
  // Advances the by-value `seed` through the capture, with unsigned wraparound, then drops the low
  // 8 bits, which vary least in such a generator. The result lies in 0 to below - 1, so `below`
  // must not be 0.
  auto next = [&](uint32_t below) { return seed = seed * 1103515245u + 12345u, (seed >> 8) % below; };
  auto key = [&] { return "k" + std::to_string(next(60)); };
  // The draw next(8) below must match the length of this list.
  static const char* const ops[] = {"eq", "neq", "exists", "not_exists", "gt", "lte", "contains", "near"};
  std::vector<ir::Action> actions;
  for (size_t i = 0; i < n; ++i) {
    // One id in eight comes again.
    const std::string id = next(8) == 0 ? "a" + std::to_string(next(static_cast<uint32_t>(i) + 1)) : "a" + std::to_string(i);
    ir::Action a;
    switch (next(5)) {
      case 0: a = write(id, key(), next(6) == 0 ? std::nullopt : std::optional(Value(next(4)))); break;
      case 1: a = read(id, {key()}); break;
      case 2: {
        // Five tool names times 200 values of i make exact repeats rare in small proposals and
        // common in large ones.
        a = tool_call(id, next(10) == 0 ? "unregistered" : "t" + std::to_string(next(4)), {{"i", Value(next(200))}});
        if (next(12) == 0) a.tool.reset();
        break;
      }
      case 3: {
        // No parameters vary here, so these calls share one key and soon reach the loop error. The
        // ':' in the name also exercises the cut in the message.
        a = tool_call(id, "ns:x");
        a.expected_effects[key()] = Value(next(4));
        // May draw the same key again, in which case the text replaces the number.
        if (next(2) == 0) a.expected_effects[key()] = Value("text");
        break;
      }
      default: {
        a = read(id, {});
        // Starts from a read without dependencies and changes the type, so the precondition is
        // what this action tests.
        a.type = ir::ActionType::assertion;
        a.preconditions = {{key(), ops[next(8)], Value(next(4)), ""}};
        if (next(3) == 0) a.preconditions.push_back({key(), "exists", Value(), ""});
      }
    }
    // Applies to each kind of action, so some writers declare their own key and leave the
    // conflicts, and other actions depend on keys nobody has written yet.
    if (next(4) == 0) a.state_dependencies.push_back(key());
    if (next(20) == 0) a.parameters["key"] = Value(next(3));  // a key that is no string writes nothing
    actions.push_back(std::move(a));
  }
  return proposal(std::move(actions));
}

// Small proposals, ones large enough that the records are asked for ahead and one read in runs
// on several threads, with and without the registration and count checks, against the
// definition above.
TEST(Verifier, RandomProposalsMatchDefinition) {
  const ToolNames names{"ns:x", "t0", "t1", "t2", "t3"};
  // k0 and k5 lie in the generated range k0 to k59 and can be overwritten; "other" is never drawn
  // and must survive untouched.
  const json::Object initial{{"k0", Value(1)}, {"k5", Value("text")}, {"other", Value(2)}};
  struct Case {
    uint32_t seed;
    size_t actions;
    const ToolNames* names;
    size_t limit;
  } cases[] = {
      {1, 40, &names, 30},        {2, 200, nullptr, kNoActionLimit}, {3, 3000, &names, 30},
      {4, 5000, nullptr, 10000}, {5, 40'000, &names, 30},
  };
  for (const auto& c : cases) {
    const auto p = random_proposal(c.seed, c.actions);
    const auto want = reference_verify(p, initial, c.names, c.limit);
    const auto got = verify_proposal(p, initial, c.names, c.limit);
    EXPECT_EQ(got.issues, want.issues) << c.seed;
    EXPECT_EQ(got.execution_levels, want.execution_levels) << c.seed;
    EXPECT_EQ(got.conflicts, want.conflicts) << c.seed;
    EXPECT_EQ(got.simulated_state, want.simulated_state) << c.seed;
    EXPECT_EQ(got.valid, want.valid) << c.seed;
    // The order of the two groups is only tested if both occur, so this confirms that the largest
    // case has conflicts as well as errors.
    if (c.actions >= 40'000) {
      // Found beside the walk on another thread, the conflicts' findings still follow the walk's.
      ASSERT_FALSE(want.conflicts.empty());
      EXPECT_TRUE(std::any_of(want.issues.begin(), want.issues.end(),
                              [](const VerifyIssue& i) { return i.severity == "error"; }));
    }
  }
}

// Existence checks on keys only the initial state holds, that nothing holds, and that an action
// writes before or after them, alone and at the end of a proposal large enough to be read in
// runs on several threads.
TEST(Verifier, ExistenceChecksMatchDefinition) {
  // Declares no dependency, so the check's position relative to a write is decided by proposal
  // order alone.
  auto check = [](std::string id, std::string key, const char* op) {
    ir::Action a = read(std::move(id), {});
    a.type = ir::ActionType::assertion;
    a.preconditions = {{std::move(key), op, Value(), ""}};
    return a;
  };
  const std::vector<ir::Action> checks{
      check("c1", "initial", "exists"),     check("c2", "initial", "not_exists"), check("c3", "nowhere", "exists"),
      check("c4", "nowhere", "not_exists"), check("c5", "later", "exists"),       check("c6", "later", "not_exists"),
      write("w", "later"),                  read("r", {"later"}),
  };
  const json::Object initial{{"initial", Value(1)}};
  for (size_t padding : {0, 40'000}) {
    std::vector<ir::Action> actions;
    // The padding actions read and write nothing and add no findings, so both sizes must give the
    // same issues.
    for (size_t i = 0; i < padding; ++i) actions.push_back(read("p" + std::to_string(i), {}));
    actions.insert(actions.end(), checks.begin(), checks.end());
    // c5 makes the same check before the write and fails; this one passes because its dependency
    // places it after w.
    actions.push_back(check("c7", "later", "exists"));
    actions.back().state_dependencies = {"later"};  // after the write
    const auto p = proposal(std::move(actions));
    const auto got = verify_proposal(p, initial, nullptr, kNoActionLimit);
    EXPECT_EQ(got.issues, reference_verify(p, initial, nullptr, kNoActionLimit).issues) << padding;
    // A fixed count guards against the verifier and the reference agreeing on a wrong answer.
    EXPECT_EQ(got.issues.size(), 3u) << padding;  // c2, c3, c5
  }
}

// Each stage contributes one finding. The conflict comes last although its writers precede r in
// the proposal, because conflicts are reported after the whole walk.
TEST(Verifier, IssueOrder) {
  std::vector<ir::Action> actions{tool_call("t1", "x"), tool_call("t2", "x"), write("w1", "k"), write("w2", "k"),
                                  read("r", {"missing"})};
  auto r = verify_proposal(proposal(actions), {}, nullptr, 2);
  EXPECT_EQ(texts(r), (std::vector<std::string>{
                          "t1|warning|excessive actions: 5 (limit 2)",
                          "proposal|warning|duplicate tool call: x (2x)",
                          "r|error|state dependency 'missing' not available at this point",
                          "w1|warning|write conflict on 'k' with action w2 (no dependency declared)",
                      }));
}

}  // namespace
}  // namespace vek::verify
