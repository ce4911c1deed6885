// Skills learnt from execution traces through the inference service: distillation turns the
// successful and the failed actions of a trace into candidate skills (two model calls at most),
// evolution asks for new or refined skills of one domain from its failures (one call). Here are
// the prompts, the requests and the reading of the replies; storing the candidates is the
// engine's (Memgine::ingest_distilled_skills). Nothing here keeps state; a failed call or an
// unreadable reply yields no candidates and is not reported.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/generate.hpp"
#include "records/skill.hpp"
#include "records/trace.hpp"

namespace vek::memgine {

class InferenceService;

struct SplitTrace {
  std::vector<const records::TraceEvent*> successes;
  std::vector<const records::TraceEvent*> failures;
};

// "action_succeeded" events, and "action_failed", "action_rejected" and "policy_violation"
// events, each in trace order; every other kind goes nowhere.
SplitTrace split_trace_events(const std::vector<records::TraceEvent>& events);
bool is_failure_event(const records::TraceEvent& event);

std::string success_distill_prompt(const std::vector<const records::TraceEvent*>& successes);
std::string failure_distill_prompt(const std::vector<const records::TraceEvent*>& failures);
// The evolution prompt for a domain, its current skill list and its failure events.
std::string evolution_prompt(std::string_view domain, std::string_view skill_list,
                             const std::vector<const records::TraceEvent*>& failures);
// A prompt at temperature 0.3, top_p 0.9, at most 1024 tokens, the model left to the service.
records::GenerateRequest learning_request(std::string prompt);

// The candidates a reply holds as a JSON array; none when the array (or any element) does not
// read.
std::vector<records::DistilledSkill> parse_distilled_skills(std::string_view reply);

// Distillation: the success call first, then the failure call.
boost::asio::awaitable<std::vector<records::DistilledSkill>> distill_trace(std::shared_ptr<InferenceService> service,
                                                                           std::vector<records::TraceEvent> events);
// Evolution's model call; nothing (and no call) without a failure event.
boost::asio::awaitable<std::vector<records::DistilledSkill>> evolve_from_failures(
    std::shared_ptr<InferenceService> service, std::string domain, std::string skill_list,
    std::vector<records::TraceEvent> events);

// The candidates as one compact JSON array.
std::string distilled_skills_json(const std::vector<records::DistilledSkill>& skills);

}  // namespace vek::memgine
