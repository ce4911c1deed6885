// The verification entry points: the module functions and the method verify_proposal.
#include "vek-engine/registry.hpp"
#include "vek-python/bridge.hpp"
#include "vek-python/entry.hpp"
#include "vek-python/runtime_members.hpp"
#include "vek-verify/entry.hpp"

namespace vek::py {

namespace {

// Touches Python objects, so it needs the interpreter lock. Callers pass it the finished result of
// released(), which has retaken the lock by then.
PyObject* text_result(const Result<std::string>& r) { return r ? from_str(*r) : raise(r.error()); }

// Runs `work` with the interpreter lock released: it touches no Python object, and a large
// proposal takes long enough to hold up every other Python thread.
template <class F>
auto released(F work) {
  // Destroyed after the return value is built, and also when the work throws, so the lock is held
  // again before the caller makes a Python object or the guard sets an exception. The work may
  // capture only C++ values, never the borrowed argument pointers.
  NoGil unlocked;
  return work();
}

}  // namespace

VEK_ENTRY(verify) {
  auto proposal = to_str(args[0], "proposal_json");
  if (!proposal) return nullptr;
  auto initial = to_opt_str(args[1], "initial_state_json");
  if (!initial) return nullptr;
  // An absent tool list stays empty, while [] becomes a present list of no names; the verifier
  // receives the two as different values.
  std::optional<std::vector<std::string>> tools;
  if (args[2]) {
    auto t = to_str_list(args[2], "tool_names");
    if (!t) return nullptr;
    tools = std::move(*t);
  }
  std::optional<uint64_t> max_actions;
  if (args[3]) {
    auto m = to_u64(args[3], "max_actions");
    if (!m) return nullptr;
    max_actions = *m;
  }
  std::optional<std::string_view> initial_view;
  // The first star opens the conversion result, the second the text that may not have been given.
  // The view points into `initial`, which must outlive the call below.
  if (*initial) initial_view = **initial;
  // Capturing by reference is sound because the work runs on this thread and ends before the
  // locals do. The texts were copied out of their str objects earlier, so nothing here depends on
  // Python memory.
  return text_result(released([&] { return verify::verify_json(*proposal, initial_view, tools, max_actions); }));
}

VEK_ENTRY(simulate) {
  auto proposal = to_str(args[0], "proposal_json");
  if (!proposal) return nullptr;
  auto initial = to_opt_str(args[1], "initial_state_json");
  if (!initial) return nullptr;
  std::optional<std::string_view> initial_view;
  if (*initial) initial_view = **initial;
  return text_result(released([&] { return verify::simulate_json(*proposal, initial_view); }));
}

VEK_ENTRY(optimize) {
  auto proposal = to_str(args[0], "proposal_json");
  if (!proposal) return nullptr;
  return text_result(released([&] { return verify::optimize_json(*proposal); }));
}

VEK_ENTRY(equivalent) {
  auto p1 = to_str(args[0], "p1_json");
  if (!p1) return nullptr;
  auto p2 = to_str(args[1], "p2_json");
  if (!p2) return nullptr;
  auto r = released([&] { return verify::equivalent_json(*p1, *p2); });
  // Success and answer are separate: `r` tells whether the comparison could be made, `*r` what it
  // found, so proposals that differ give False and not an exception.
  return r ? from_bool(*r) : raise(r.error());
}

VEK_ENTRY(rank_proposals) {
  auto candidates = to_str(args[0], "candidates_json");
  if (!candidates) return nullptr;
  std::optional<std::vector<std::string>> tools;
  if (args[1]) {
    auto t = to_str_list(args[1], "tools");
    if (!t) return nullptr;
    tools = std::move(*t);
  }
  // Left empty when not given, so the choice of a default weight stays with the ranking code; an
  // explicit 0.0 is passed on as a real weight.
  std::optional<double> cost_weight;
  if (args[2]) {
    auto c = to_f64(args[2], "cost_weight");
    if (!c) return nullptr;
    cost_weight = *c;
  }
  return text_result(released([&] { return verify::rank_proposals_json(*candidates, tools, cost_weight); }));
}

VEK_ENTRY(verify_proposal) {
  auto text = to_str(args[0], "proposal_json");
  if (!text) return nullptr;
  // Parsed while the lock is still held; only the work after this is waited for.
  auto proposal = verify::read_proposal_arg(*text, "invalid proposal JSON: ");
  if (!proposal) return raise(proposal.error());
  auto runtime = members_of(self).runtime;
  // The runtime and proposal are parameters, not captures, so the coroutine's own frame owns them
  // across its suspension.
  std::string result = wait_released([](std::shared_ptr<engine::Runtime> rt,
                                        ir::ActionProposal p) -> boost::asio::awaitable<std::string> {
    json::Object snapshot;
    for (auto& [k, v] : rt->state->snapshot()) snapshot.insert_or_assign(k, std::move(v));
    // Read after the state snapshot and possibly after a suspension, so the two are not one atomic
    // view: a tool registered in between can appear beside the older state.
    verify::ToolNames names = co_await engine::registered_tool_names(*rt);
    co_return verify::verify_against_runtime_json(p, std::move(snapshot), names);
  }(runtime, std::move(*proposal)));
  return from_str(result);
}

}  // namespace vek::py
