// Distilling and evolving skills from one execution.
#include "vek-engine/detail/skill_learning.hpp"

#include "vek-base/async/asio.hpp"
#include "vek-engine/detail/executor_records.hpp"
#include "vek-engine/engines.hpp"

namespace vek::engine {

// Turns the results of one proposal into trace events, has the memory engine distill skills from
// them, then asks it to evolve skills from the failed events for the domains it reports. Log
// entries collect in a local list while the engine is locked and are appended in that order
// afterwards. Without a memory slot, an engine in it or a distilled skill, it returns and logs
// nothing.
boost::asio::awaitable<void> learn_from_proposal(Runtime& rt, const ir::ActionProposal& proposal,
                                                 const ir::ProposalResult& result) {
  if (!rt.memory) co_return;
  std::vector<records::TraceEvent> events = trace_events_of_results(result.results, proposal);
  const std::optional<std::string> proposal_id = proposal.id;

  // The events are appended once the memory engine's lock is given back: no two of the
  // runtime's locks are held together.
  std::vector<std::pair<eventlog::EventKind, json::Object>> logged;
  {
    auto memory = co_await rt.memory->lock();
    MemoryEngine* engine = memory->get();
    if (!engine) co_return;
    std::vector<records::DistilledSkill> skills = co_await engine->distill_skills(events);
    if (skills.empty()) co_return;
    engine->ingest_distilled_skills(skills);
    json::Array names;
    for (const auto& s : skills) names.emplace_back(s.name);
    logged.emplace_back(eventlog::EventKind::skill_distilled,
                        event_data({{"skills_count", skills.size()}, {"skill_names", json::Value(std::move(names))}}));
    const std::vector<records::TraceEvent> failures = failure_trace_events(events);
    for (const auto& domain : engine->domains_needing_evolution(engine->evolution_threshold())) {
      // Without failed events there is nothing to evolve from, so each domain is skipped, but the
      // distilled skills are still logged.
      if (failures.empty()) continue;
      auto fresh = co_await engine->evolve_skills(failures, domain);
      if (fresh.empty()) continue;
      logged.emplace_back(eventlog::EventKind::evolution_triggered,
                          event_data({{"domain", domain}, {"new_skills", fresh.size()}}));
    }
  }
  // The list holds at least the distillation entry here. One lock covers the whole loop, so no
  // other holder's events fall between these.
  auto log = co_await rt.event_log->lock();
  for (auto& [kind, data] : logged) log->append(kind, std::nullopt, proposal_id, std::move(data));
}

}  // namespace vek::engine
