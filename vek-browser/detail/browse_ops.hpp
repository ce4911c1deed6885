// The browse-operation interpreter: runs one operation of a browse script against the browser
// state of a runtime and reports its name and its data object or its error text. It raises
// nothing and keeps no state of its own; the last observation it keeps lives in the context,
// behind a lock held only to look an element up or to replace the observation, never across a
// page operation. Any number of interpreters may run on one context at once (their operations
// interleave on the one page).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/browse.hpp"
#include "records/json/value.hpp"
#include "vek-base/async/guarded.hpp"
#include "vek-browser/detail/chromium.hpp"
#include "vek-browser/perception/pipeline.hpp"

namespace vek::browser {

struct BrowseContext {
  std::shared_ptr<ChromiumSession> session;
  PerceptionPipeline perception;
  async::Guarded<std::optional<PageObservation>> last_observation{std::nullopt};
};

struct OpOutcome {
  const char* name;
  std::expected<json::Value, std::string> result;  // the data object, or the error text
};

boost::asio::awaitable<OpOutcome> run_browse_op(BrowseContext& ctx, records::BrowseOp op);

// The accessibility id of element `id` of the last observation, or `id` itself.
boost::asio::awaitable<std::string> resolve_element(BrowseContext& ctx, const std::string& id);

// Modifier names (lower-cased) to modifiers; unknown names are skipped.
std::vector<KeyModifier> parse_key_modifiers(const std::vector<std::string>& names);

}  // namespace vek::browser
