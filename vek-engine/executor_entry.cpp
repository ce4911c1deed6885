// The bodies of execute_proposal and execute.
#include "vek-engine/executor_entry.hpp"

#include <exception>
#include <optional>

#include "vek-base/async/asio.hpp"
#include "vek-engine/registry.hpp"
#include "vek-engine/replan.hpp"

namespace vek::engine {

boost::asio::awaitable<ir::ProposalResult> execute_proposal_body(std::shared_ptr<Runtime> rt,
                                                                 async::Mutex& execution_lock,
                                                                 std::shared_ptr<ToolCallback> callback,
                                                                 const ir::ActionProposal& proposal) {
  auto guard = co_await execution_lock.lock();
  co_await set_tool_callback(*rt, std::move(callback));
  // The slot is emptied on every road out, also when the run throws: a callable that refers
  // back to its runtime would otherwise keep both alive for good.
  std::optional<ir::ProposalResult> result;
  std::exception_ptr failure;
  try {
    result = co_await execute(*rt, proposal);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await set_tool_callback(*rt, nullptr);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

boost::asio::awaitable<ir::ProposalResult> execute_body(std::vector<std::string> tool_names,
                                                        std::shared_ptr<ToolCallback> callback,
                                                        const ir::ActionProposal& proposal) {
  Runtime rt = Runtime::with_tool_callback(Runtime(), std::move(callback));
  for (auto& name : tool_names) co_await register_tool(rt, std::move(name));
  co_return co_await execute(rt, proposal);
}

}  // namespace vek::engine
