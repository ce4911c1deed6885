// The executor's entry points: execute_proposal, execute, set_replan_config and
// register_agent_basics.
#include "vek-engine/agent_basics.hpp"
#include "vek-engine/executor_entry.hpp"
#include "vek-python/bridge.hpp"
#include "vek-python/entry.hpp"
#include "vek-python/runtime_members.hpp"
#include "vek-python/tool_callback.hpp"
#include "vek-verify/entry.hpp"

namespace vek::py {

namespace {

// Any object is taken as the tool function; one that cannot be called fails each tool call.
std::shared_ptr<engine::ToolCallback> tool_callback(PyObject* tool_fn) {
  // None arrives here as a null pointer, so it is turned back into Py_None and the callback always
  // holds a real object.
  return std::make_shared<PyToolCallback>(Ref::borrow(tool_fn ? tool_fn : Py_None));
}

PyObject* result_text(const ir::ProposalResult& result) { return from_str(ir::serialize_execution_result(result)); }

}  // namespace

VEK_ENTRY(execute_proposal) {
  // The text is parsed into a proposal before the wait, so nothing reads this view once the
  // interpreter lock is let go.
  auto text = to_str_view(args[0], "proposal_json");
  if (!text) return nullptr;
  auto proposal = verify::read_proposal_arg(*text, "invalid proposal JSON: ");
  if (!proposal) return raise(proposal.error());
  RuntimeMembers& members = members_of(self);
  // The callback takes its reference to the tool function while the arguments are built, with the
  // interpreter lock still held. The wait returns only when the work has ended, so the proposal
  // can stay a local of this frame.
  ir::ProposalResult result = wait_released(
      engine::execute_proposal_body(members.runtime, members.execution_lock, tool_callback(args[1]), *proposal));
  return result_text(result);
}

VEK_ENTRY(execute) {
  auto text = to_str_view(args[0], "proposal_json");
  if (!text) return nullptr;
  auto names = to_str_list(args[1], "tool_names");
  if (!names) return nullptr;
  auto proposal = verify::read_proposal_arg(*text, "");
  if (!proposal) return raise(proposal.error());
  // Uses nothing of the object: neither its runtime nor its execution lock is passed, only the
  // given tool names and callback.
  ir::ProposalResult result = wait_released(engine::execute_body(std::move(*names), tool_callback(args[2]), *proposal));
  return result_text(result);
}

VEK_ENTRY(set_replan_config) {
  auto max_replans = to_u32(args[0], "max_replans");
  if (!max_replans) return nullptr;
  // An absent delay stays 0, so max_replans 3 alone gives the config {3, 0, true}.
  uint32_t delay_ms = 0;
  if (args[1]) {
    auto d = to_u32(args[1], "delay_ms");
    if (!d) return nullptr;
    delay_ms = *d;
  }
  auto runtime = members_of(self).runtime;
  wait_released(engine::set_replan_config(*runtime, engine::ReplanConfig{*max_replans, delay_ms, true}));
  return none();
}

VEK_ENTRY(register_agent_basics) {
  auto runtime = members_of(self).runtime;
  wait_released(engine::register_agent_basics(*runtime));
  return none();
}

}  // namespace vek::py
