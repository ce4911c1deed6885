// Proposals: a proposal read and written back reads equal; refusals name a place inside the
// input. On every proposal read, the dependency levels place each action once and after the
// writers it depends on, and each precondition evaluates against a state made of its context.
#include <map>
#include <set>

#include "tests/fuzz/fuzz_support.hpp"
#include "vek-ir/action.hpp"
#include "vek-ir/dag.hpp"
#include "vek-ir/precondition.hpp"

using namespace vek;

namespace {

// The proposal's context as the state: keys named "pending..." are still unknown.
class ContextState : public ir::StateView {
 public:
  explicit ContextState(const json::Object& context) : context_(context) {}
  std::optional<json::Value> get(std::string_view key) const override {
    auto it = context_.find(key);
    if (it == context_.end()) return std::nullopt;
    return it->second;
  }
  bool exists(std::string_view key) const override { return context_.contains(key); }
  bool is_pending(std::string_view key) const override { return key.starts_with("pending"); }

 private:
  const json::Object& context_;
};

void check_error_place(const json::ReadError& e, std::string_view text) {
  fuzz::check(!e.message.empty(), "a read error has a message");
  if (e.offset >= 0)
    fuzz::check(static_cast<uint64_t>(e.offset) <= text.size(), "a read error's offset lies inside the input",
                e.text());
}

// The keys an action writes: a state write's "key", and its declared effects.
std::set<std::string> written_keys(const ir::Action& a) {
  std::set<std::string> keys;
  if (a.type == ir::ActionType::state_write)
    if (const std::string* k = a.key_param()) keys.insert(*k);
  for (const auto& [k, v] : a.expected_effects) keys.insert(k);
  return keys;
}

void check_levels(const std::vector<ir::Action>& actions) {
  auto levels = ir::execution_levels(actions);
  std::vector<size_t> level_of(actions.size(), SIZE_MAX);
  for (size_t l = 0; l < levels.size(); ++l) {
    fuzz::check(!levels[l].empty(), "no level is empty");
    for (size_t i = 0; i < levels[l].size(); ++i) {
      size_t pos = levels[l][i];
      fuzz::check(pos < actions.size(), "a level names an action of the proposal");
      fuzz::check(level_of[pos] == SIZE_MAX, "an action sits in one level only");
      fuzz::check(i == 0 || levels[l][i - 1] < pos, "a level lists positions in ascending order");
      level_of[pos] = l;
    }
  }
  for (size_t l : level_of) fuzz::check(l != SIZE_MAX, "every action sits in a level");

  // The latest earlier writer of each dependency, and every earlier write of the same key,
  // run in an earlier level.
  std::vector<std::set<std::string>> writes;
  for (const auto& a : actions) writes.push_back(written_keys(a));
  for (size_t j = 0; j < actions.size(); ++j) {
    for (const std::string& dep : actions[j].state_dependencies) {
      for (size_t w = j; w-- > 0;) {
        if (!writes[w].contains(dep)) continue;
        fuzz::check(level_of[w] < level_of[j], "an action runs after the writer it depends on");
        break;
      }
    }
    if (actions[j].type != ir::ActionType::state_write) continue;
    const std::string* key = actions[j].key_param();
    if (!key) continue;
    for (size_t w = 0; w < j; ++w) {
      const std::string* other = actions[w].key_param();
      if (actions[w].type == ir::ActionType::state_write && other && *other == *key)
        fuzz::check(level_of[w] < level_of[j], "writes of one key run one after another");
    }
  }
}

void check_proposal(const ir::ActionProposal& p) {
  const std::string text = ir::to_json(p);
  auto again = ir::read_proposal(text);
  fuzz::check(again.has_value(), "a written proposal reads again", again ? "" : again.error().text() + " in " + text);
  fuzz::check(*again == p, "a written proposal reads back equal", text);
  check_levels(p.actions);
  ContextState state(p.context);
  for (const auto& a : p.actions) {
    for (const auto& pre : a.preconditions) {
      if (auto why = ir::evaluate_precondition(pre, state)) fuzz::check(!why->empty(), "a failed precondition says why");
      (void)ir::render_value(pre.value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::AllocationBound bound(size, 256);
  std::string_view text = fuzz::as_text(data, size);
  if (auto p = ir::read_proposal(text)) {
    check_proposal(*p);
  } else {
    check_error_place(p.error(), text);
  }
  if (auto list = ir::read_proposals(text)) {
    for (const auto& p : *list) check_proposal(p);
  } else {
    check_error_place(list.error(), text);
  }
  if (auto state = ir::parse_state_json(text); !state) check_error_place(state.error(), text);
  return 0;
}
