// The engines an executor runtime may have attached: the inference tools and the memory engine.
// Both are interfaces; the runtimes Python builds attach neither, and the real engines plug in
// behind them. Implementations must allow calls from several coroutines at once, except where
// the runtime's memory-engine lock already keeps them apart.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/json/value.hpp"
#include "records/skill.hpp"
#include "records/trace.hpp"
#include "vek-base/async/guarded.hpp"

namespace vek::engine {

// The inference tools the action dispatch routes to: "infer", "embed", "classify",
// "transcribe", "synthesize".
class InferenceTools {
 public:
  virtual ~InferenceTools() = default;
  // The tool's JSON result, or the display text of the engine's error.
  virtual boost::asio::awaitable<std::expected<json::Value, std::string>> run_tool(std::string name,
                                                                                   json::Value params) = 0;
};

// The memory engine as the executor uses it: grounding context, consolidation and skill
// learning. Every call is made with the runtime's memory-engine lock held.
class MemoryEngine {
 public:
  virtual ~MemoryEngine() = default;
  // The layered context for a query; may be empty.
  virtual std::string build_context(const std::string& query) = 0;
  // One consolidation pass; cannot fail.
  virtual boost::asio::awaitable<records::ConsolidationReport> consolidate() = 0;
  // Skills distilled from an execution's trace events; nothing when no model is attached or the
  // model's answers do not read.
  virtual boost::asio::awaitable<std::vector<records::DistilledSkill>> distill_skills(
      std::vector<records::TraceEvent> events) = 0;
  virtual void ingest_distilled_skills(const std::vector<records::DistilledSkill>& skills) = 0;
  // The engine's own evolution threshold (0.6 by default).
  virtual double evolution_threshold() const = 0;
  virtual std::vector<std::string> domains_needing_evolution(double threshold) = 0;
  // New skills for `domain` from the failure events; the engine stores what it makes.
  virtual boost::asio::awaitable<std::vector<records::DistilledSkill>> evolve_skills(
      std::vector<records::TraceEvent> failures, std::string domain) = 0;
};

// The runtime's memory-engine handle: the engine (null when none is attached), reachable only
// through the guard that its asynchronous lock hands out. A struct, so headers can name it
// without this one.
struct MemorySlot : async::Guarded<std::shared_ptr<MemoryEngine>> {
  using Guarded::Guarded;
};

}  // namespace vek::engine
