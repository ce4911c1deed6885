// The memory engine as an executor uses it: one Memgine behind the executor runtime's memory
// slot, serving "memory.consolidate", grounding context and skill learning after a proposal.
// The slot's asynchronous lock keeps the engine apart; every call is made with it held.
#pragma once

#include <memory>

#include "vek-engine/engines.hpp"
#include "vek-memgine/engine.hpp"

namespace vek::memgine {

class ExecutorMemory final : public engine::MemoryEngine {
 public:
  explicit ExecutorMemory(Memgine engine) : engine_(std::move(engine)) {}

  // The engine itself; only with the slot's lock held.
  Memgine& memgine() { return engine_; }

  std::string build_context(const std::string& query) override { return engine_.build_context(query); }
  boost::asio::awaitable<records::ConsolidationReport> consolidate() override { return engine_.consolidate(); }
  boost::asio::awaitable<std::vector<records::DistilledSkill>> distill_skills(
      std::vector<records::TraceEvent> events) override {
    return engine_.distill_skills(std::move(events));
  }
  void ingest_distilled_skills(const std::vector<records::DistilledSkill>& skills) override {
    engine_.ingest_distilled_skills(skills);
  }
  double evolution_threshold() const override { return engine_.config().evolution_threshold; }
  std::vector<std::string> domains_needing_evolution(double threshold) override {
    return engine_.domains_needing_evolution(threshold);
  }
  boost::asio::awaitable<std::vector<records::DistilledSkill>> evolve_skills(std::vector<records::TraceEvent> failures,
                                                                             std::string domain) override {
    return engine_.evolve_skills(std::move(failures), std::move(domain));
  }

 private:
  Memgine engine_;
};

// A memory slot holding `engine`, for `engine::Runtime::memory`.
inline std::shared_ptr<engine::MemorySlot> memory_slot(Memgine engine) {
  return std::make_shared<engine::MemorySlot>(std::make_shared<ExecutorMemory>(std::move(engine)));
}

}  // namespace vek::memgine
