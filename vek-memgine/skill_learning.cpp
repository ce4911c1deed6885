// Distillation and evolution: trace lines, prompts, the model calls and reply reading; and the
// engine's own distillation, ingestion and evolution.
#include "vek-memgine/skill_learning.hpp"

#include <fmt/format.h>

#include "records/json/json.hpp"
#include "vek-ir/json_extract.hpp"
#include "vek-memgine/engine.hpp"
#include "vek-memgine/inference_service.hpp"

namespace vek::memgine {

namespace {

using records::DistilledSkill;
using records::TraceEvent;

// Learns skills from execution traces by asking a language model. A trace is split into successes
// and failures, each part is written out as one line per event, set into a prompt and sent off,
// and the JSON array in the reply is read back as skills. Without a service, after a failed call
// or on an unreadable reply, that step simply yields no skills. The free functions work on their
// own copies; of the engine's methods, distill_skills only returns skills, while evolve_skills
// also stores them and resets the domain's statistics.
constexpr std::string_view kSuccessPrompt = R"prompt(Analyze this successful execution trace and extract reusable skills.

## Trace
{}

## Instructions
Extract 1-3 skills from this successful execution. For each skill, identify:
1. The critical decision point or pattern that led to success
2. A generalizable principle (not specific to this exact task)
3. When this skill should be applied

Output a JSON array of skills:
```json
[
  {{
    "name": "short_descriptive_name",
    "description": "The principle or strategy (1-2 sentences)",
    "when_to_apply": "Condition when this skill is useful",
    "scope": "global" or {{"domain": "domain_name"}},
    "source": "success",
    "domain": "",
    "trigger": {{"persona": "", "url_pattern": "", "task_keywords": []}},
    "code": ""
  }}
]
```

Output ONLY the JSON array, no other text.)prompt";

// Doubled braces come out of the formatting as single ones, and the lone pair is where the event
// lines go. A single brace added to the JSON sample would be taken for a placeholder and make the
// formatting throw.
constexpr std::string_view kFailurePrompt = R"prompt(Analyze this failed execution trace and extract preventive skills.

## Failed Actions
{}

## Instructions
For each failure pattern, identify:
1. The failure point and what went wrong
2. The flawed reasoning that led to the failure
3. The correct approach that should have been taken
4. A preventive principle to avoid this in the future

Output a JSON array of failure-lesson skills:
```json
[
  {{
    "name": "prevent_descriptive_name",
    "description": "Preventive principle (1-2 sentences)",
    "when_to_apply": "Condition when this lesson applies",
    "scope": "global" or {{"domain": "domain_name"}},
    "source": "failure",
    "domain": "",
    "trigger": {{"persona": "", "url_pattern": "", "task_keywords": []}},
    "code": ""
  }}
]
```

Output ONLY the JSON array, no other text.)prompt";

// The arguments go by number because the domain is used three times: in the first sentence and in
// the "scope" and "domain" of the sample.
constexpr std::string_view kEvolutionPrompt = R"prompt(You are evolving a skill library for domain "{0}".

## Current Skills
{1}

## Recent Failures
{2}

## Instructions
Analyze the failures against the current skill library. Identify:
1. Failure patterns NOT covered by existing skills
2. Existing skills that need refinement
3. New skills that would prevent these failures

Output a JSON array of NEW or REFINED skills:
```json
[
  {{
    "name": "skill_name",
    "description": "The principle (1-2 sentences)",
    "when_to_apply": "When this skill applies",
    "scope": {{"domain": "{0}"}},
    "source": "evolution",
    "domain": "{0}",
    "trigger": {{"persona": "", "url_pattern": "", "task_keywords": []}},
    "code": ""
  }}
]
```

Output ONLY the JSON array.)prompt";

// The view borrows from `s`, so the string must outlive its use; passing it straight into a format
// call meets that.
std::string_view or_unknown(const std::optional<std::string>& s) { return s ? std::string_view(*s) : "?"; }

// The "error" member of an object's data when it is a string; empty otherwise.
std::string error_text(const TraceEvent& e) {
  if (!e.data.is_object()) return {};
  // A missing member gives a null pointer and a non-string one is ignored; the line is still
  // written, with nothing after "error=".
  const json::Value* error = e.data.find("error");
  return error && error->is_string() ? error->as_string() : std::string();
}

std::string data_text(const TraceEvent& e) { return json::to_text(e.data); }

template <class Line>
std::string joined_lines(const std::vector<const TraceEvent*>& events, Line line) {
  std::string out;
  for (size_t i = 0; i < events.size(); ++i) {
    // Newlines go between lines only, so there is none at the end and an empty list gives an empty
    // string.
    if (i) out += '\n';
    out += line(*events[i]);
  }
  return out;
}

std::string scope_line(const records::SkillMeta& s) {
  if (s.scope.is_global()) return fmt::format("- [global] {}: {}", s.name, s.description);
  return fmt::format("- [{}] {}: {}", s.scope.domain_name(), s.name, s.description);
}

}  // namespace

bool is_failure_event(const TraceEvent& e) {
  // Kinds other than these three and "action_succeeded" are left out of both halves by
  // split_trace_events.
  return e.kind == "action_failed" || e.kind == "action_rejected" || e.kind == "policy_violation";
}

SplitTrace split_trace_events(const std::vector<TraceEvent>& events) {
  SplitTrace out;
  for (const TraceEvent& e : events) {
    // The halves keep pointers into `events`, in trace order, so the vector must outlive the
    // result and must not be changed meanwhile.
    if (e.kind == "action_succeeded") out.successes.push_back(&e);
    else if (is_failure_event(e)) out.failures.push_back(&e);
  }
  return out;
}

std::string success_distill_prompt(const std::vector<const TraceEvent*>& successes) {
  std::string lines = joined_lines(successes, [](const TraceEvent& e) {
    return fmt::format("- [{}] tool={}, data={}", or_unknown(e.action_id), or_unknown(e.tool), data_text(e));
  });
  // The lines are passed as an argument, not as part of the template, so braces in the event data
  // stay as they are.
  return fmt::format(fmt::runtime(kSuccessPrompt), lines);
}

std::string failure_distill_prompt(const std::vector<const TraceEvent*>& failures) {
  std::string lines = joined_lines(failures, [](const TraceEvent& e) {
    return fmt::format("- [{}] tool={}, error={}, data={}", or_unknown(e.action_id), or_unknown(e.tool), error_text(e),
                       data_text(e));
  });
  return fmt::format(fmt::runtime(kFailurePrompt), lines);
}

std::string evolution_prompt(std::string_view domain, std::string_view skill_list,
                             const std::vector<const TraceEvent*>& failures) {
  std::string lines = joined_lines(failures, [](const TraceEvent& e) {
    // Shorter than the lines for distilling: the action id and the full data are left out.
    return fmt::format("- tool={}, error={}", or_unknown(e.tool), error_text(e));
  });
  // The order of the arguments must follow {0}, {1} and {2} in the template.
  return fmt::format(fmt::runtime(kEvolutionPrompt), domain, skill_list, lines);
}

records::GenerateRequest learning_request(std::string prompt) { return short_request(std::move(prompt), 0.3); }

std::vector<DistilledSkill> parse_distilled_skills(std::string_view reply) {
  std::optional<std::string> array = ir::extract_json_array(reply);
  // With no array found, the whole reply is tried as it stands. The view points into `array`,
  // which stays alive through the read.
  auto skills = json::read_text<std::vector<DistilledSkill>>(array ? std::string_view(*array) : reply);
  // An unreadable reply counts as nothing learned, not as an error for the caller.
  if (!skills) return {};
  return std::move(*skills);
}

boost::asio::awaitable<std::vector<DistilledSkill>> distill_trace(std::shared_ptr<InferenceService> service,
                                                                  std::vector<TraceEvent> events) {
  std::vector<DistilledSkill> out;
  // The parameters are taken by value, so the coroutine owns them across suspension; the pointers
  // in `split` point into its own `events`.
  if (!service) co_return out;
  SplitTrace split = split_trace_events(events);
  // One call after the other, successes first, so their skills also come first in the result. An
  // empty half costs no call.
  for (bool success : {true, false}) {
    const auto& part = success ? split.successes : split.failures;
    if (part.empty()) continue;
    std::string prompt = success ? success_distill_prompt(part) : failure_distill_prompt(part);
    auto reply = co_await service->generate_text(learning_request(std::move(prompt)));
    // A failed call loses only its own half; the other one is still asked for and kept.
    if (!reply) continue;
    for (auto& s : parse_distilled_skills(*reply)) out.push_back(std::move(s));
  }
  co_return out;
}

boost::asio::awaitable<std::vector<DistilledSkill>> evolve_from_failures(std::shared_ptr<InferenceService> service,
                                                                         std::string domain, std::string skill_list,
                                                                         std::vector<TraceEvent> events) {
  if (!service) co_return std::vector<DistilledSkill>{};
  SplitTrace split = split_trace_events(events);
  // Without failures there is nothing to evolve from, so the model is not asked.
  if (split.failures.empty()) co_return std::vector<DistilledSkill>{};
  auto reply = co_await service->generate_text(learning_request(evolution_prompt(domain, skill_list, split.failures)));
  if (!reply) co_return std::vector<DistilledSkill>{};
  co_return parse_distilled_skills(*reply);
}

std::string distilled_skills_json(const std::vector<DistilledSkill>& skills) { return json::to_text(skills); }

// ---- the engine's side ----

boost::asio::awaitable<std::vector<DistilledSkill>> Memgine::distill_skills(std::vector<TraceEvent> events) const {
  // Not a coroutine itself: it hands over the service and the events at once, so the returned
  // awaitable does not touch the engine while it runs.
  return distill_trace(inference_, std::move(events));
}

std::vector<uint32_t> Memgine::ingest_distilled_skills(const std::vector<DistilledSkill>& skills) {
  std::vector<uint32_t> out;
  for (const DistilledSkill& d : skills) {
    // The returned indices follow the order of `skills`, one for each. The platform is set to
    // "distilled" here, whatever the skill came from.
    out.push_back(ingest_skill(SkillInput{.name = d.name,
                                          .code = d.code,
                                          .platform = "distilled",
                                          .trigger = d.trigger,
                                          .description = d.description,
                                          .scope = d.scope,
                                          .when_to_apply = d.when_to_apply}));
  }
  return out;
}

std::string Memgine::evolution_skill_list(std::string_view domain) const {
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < graph.slot_count(); ++i) {
    // The summary is checked first, so that the node is only dereferenced for live skill slots.
    if (!graph.summary(i).live || graph.summary(i).kind != NodeKind::skill) continue;
    auto meta = skill_of_node(*graph.node(i));
    // Keeps global skills and those of exactly this domain. The domain name is asked for only once
    // the scope is known not to be global.
    if (!meta || (!meta->scope.is_global() && meta->scope.domain_name() != domain)) continue;
    lines.push_back(scope_line(*meta));
  }
  // Fills the prompt's section on current skills with a sentence where it would otherwise be
  // blank.
  if (lines.empty()) return "No skills exist yet for this domain.";
  return fmt::format("{}", fmt::join(lines, "\n"));
}

boost::asio::awaitable<std::vector<DistilledSkill>> Memgine::evolve_skills(std::vector<TraceEvent> events,
                                                                           std::string domain) {
  if (!inference_) co_return std::vector<DistilledSkill>{};
  // Built before the call is awaited, so the model sees the library as it was at this point, and
  // changes made during the wait are not in the prompt.
  std::string skill_list = evolution_skill_list(domain);
  // `domain` is copied because it is needed again below. The engine itself is used after this
  // wait, so it must stay alive until the coroutine ends.
  std::vector<DistilledSkill> fresh = co_await evolve_from_failures(inference_, domain, std::move(skill_list), std::move(events));
  // When nothing was learned, the domain's statistics stay as they are; they are reset only after
  // new skills have been stored.
  if (!fresh.empty()) {
    ingest_distilled_skills(fresh);
    reset_domain_stats(domain);
  }
  co_return fresh;
}

}  // namespace vek::memgine
