// The memory methods of VekRuntime: facts, retrieval, the layered context, skills and the memory
// file, consolidation, and skill repair, distillation and evolution. Each holds the object's
// engine lock for the whole of its engine work; all but the model-backed ones run synchronously
// under the interpreter lock. `consolidate` keeps the interpreter lock while it waits; repair,
// distillation and evolution wait for the model with both locks free.
#include <filesystem>

#include <fmt/format.h>

#include "records/json/json.hpp"
#include "vek-base/async/thread_role.hpp"
#include "vek-memgine/compaction.hpp"
#include "vek-memgine/memory_file.hpp"
#include "vek-memgine/retrieval.hpp"
#include "vek-memgine/skill_learning.hpp"
#include "vek-memgine/skills.hpp"
#include "vek-python/bridge.hpp"
#include "vek-python/entry.hpp"
#include "vek-python/inference_adapter.hpp"
#include "vek-python/runtime_members.hpp"

namespace vek::py {

namespace {

// Returns the shared handle unlocked; each caller picks how long to hold the guard that lock()
// gives.
memgine::SharedMemgine& memory_of(PyObject* self) { return members_of(self).memory; }

// An optional argument: an empty value when absent (None); nullopt when conversion failed.
template <class T, class Convert>
std::optional<std::optional<T>> optional_arg(PyObject* o, const char* name, Convert convert) {
  // Callers test the outer optional for a conversion error, then apply their default to the inner
  // one.
  if (!o) return std::optional<T>{};
  auto v = convert(o, name);
  if (!v) return std::nullopt;
  return std::optional<T>{*v};
}

PyObject* build(PyObject* self, const std::vector<PyObject*>& args, memgine::ContextMode mode) {
  auto query = to_str(args[0], "query");
  if (!query) return nullptr;
  auto window = optional_arg<uint64_t>(args[1], "model_context_window", to_u64);
  if (!window) return nullptr;
  // The guard is a temporary that lasts to the end of this statement, so the text is finished
  // under the engine lock and the Python string is made after the lock is gone.
  std::string text = memory_of(self).lock()->build_layered_context(*query, *window, mode);
  return from_str(text);
}

// The object's inference engine (built on first use) as the memory engine's model service.
std::shared_ptr<memgine::InferenceService> model_service(PyObject* self) {
  // Makes a new adapter on each call, around the object's one engine.
  return memory_inference_service(inference_engine(members_of(self)));
}

// On nullopt the Python error is already set, so the caller just returns nullptr.
std::optional<std::vector<records::TraceEvent>> trace_events_arg(PyObject* o) {
  auto text = to_str(o, "events_json");
  if (!text) return std::nullopt;
  auto events = records::read_trace_events(*text);
  if (!events) {
    raise(events.error());
    return std::nullopt;
  }
  return std::move(*events);
}

}  // namespace

VEK_ENTRY(add_fact) {
  auto subject = to_str(args[0], "subject");
  if (!subject) return nullptr;
  auto body = to_str(args[1], "body");
  if (!body) return nullptr;
  auto kind = to_str(args[2], "kind");
  if (!kind) return nullptr;
  // The argument must still convert to a number. The test is for an empty result, so a confidence
  // of 0.0 passes.
  if (args[3] && !to_f64(args[3], "_confidence")) return nullptr;  // accepted, not used
  // Held from the count to the return, so no other thread can add a fact between choosing the id
  // and storing it, or before the count is read again.
  auto engine = memory_of(self).lock();
  memgine::FactInput fact;
  // The id is numbered by the count before the insertion: with 2 facts held, the new one is py-2.
  fact.fact_id = fmt::format("py-{}", engine->fact_count());
  fact.key = std::move(*subject);
  fact.body = std::move(*body);
  fact.source_type = "user";
  fact.authority = "peer";
  fact.ts = now();
  // The match is exact; every other kind is accepted without an error and stored as a
  // non-constraint.
  fact.is_constraint = *kind == "constraint";
  engine->ingest_fact(std::move(fact));
  return from_u64(engine->fact_count());
}

VEK_ENTRY(fact_count) { return from_u64(memory_of(self).lock()->fact_count()); }

VEK_ENTRY(query_facts) {
  auto query = to_str(args[0], "query");
  if (!query) return nullptr;
  auto k = optional_arg<uint32_t>(args[1], "k", to_u32);
  if (!k) return nullptr;
  // Only an absent k becomes 5; an explicit 0 is passed on as 0.
  std::string text = memgine::query_facts_json(memory_of(self).lock()->graph, *query, k->value_or(5));
  return from_str(text);
}

VEK_ENTRY(build_context) { return build(self, args, memgine::ContextMode::full); }

VEK_ENTRY(build_context_fast) { return build(self, args, memgine::ContextMode::fast); }

VEK_ENTRY(ingest_skill) {
  // The order must match both the argument positions 0 to 4 and the indexes of `text` read below,
  // as the loop uses one index for all three.
  const char* names[] = {"name", "code", "platform", "persona", "url_pattern"};
  std::string text[5];
  for (size_t i = 0; i < 5; ++i) {
    auto v = to_str(args[i], names[i]);
    if (!v) return nullptr;
    text[i] = std::move(*v);
  }
  auto keywords = to_str_list(args[5], "task_keywords");
  if (!keywords) return nullptr;
  auto description = to_str(args[6], "description");
  if (!description) return nullptr;
  auto supersedes = to_opt_str(args[7], "supersedes");
  if (!supersedes) return nullptr;
  memgine::SkillInput skill;
  skill.name = std::move(text[0]);
  skill.code = std::move(text[1]);
  skill.platform = std::move(text[2]);
  // The trigger is built from persona, URL pattern and keywords, in that order.
  skill.trigger = {std::move(text[3]), std::move(text[4]), std::move(*keywords)};
  skill.description = std::move(*description);
  skill.supersedes = std::move(*supersedes);
  return from_u64(memory_of(self).lock()->ingest_skill(std::move(skill)));
}

VEK_ENTRY(find_skill) {
  auto persona = to_str(args[0], "persona");
  if (!persona) return nullptr;
  auto url = to_str(args[1], "url");
  if (!url) return nullptr;
  auto task = to_str(args[2], "task");
  if (!task) return nullptr;
  auto max_results = optional_arg<uint32_t>(args[3], "max_results", to_u32);
  if (!max_results) return nullptr;
  // A named guard keeps the engine locked through both the ranking and the writing of its matches
  // as JSON.
  auto engine = memory_of(self).lock();
  std::string text = memgine::skill_matches_json(engine->rank_skills(*persona, *url, *task, max_results->value_or(1)));
  return from_str(text);
}

VEK_ENTRY(report_outcome) {
  auto name = to_str(args[0], "skill_name");
  if (!name) return nullptr;
  auto outcome = to_str(args[1], "outcome");
  if (!outcome) return nullptr;
  // Checked before the engine is locked. With only two spellings left, the comparison with "fail"
  // below decides the flag: "fail" gives true, "success" gives false.
  if (*outcome != "success" && *outcome != "fail") return raise_value("outcome must be 'success' or 'fail'");
  auto stats = memory_of(self).lock()->report_outcome(*name, *outcome == "fail");
  if (!stats) return raise_value(fmt::format("skill '{}' not found", *name));
  return from_str(json::to_text(*stats));
}

VEK_ENTRY(list_skills) {
  auto domain = to_opt_str(args[0], "domain");
  if (!domain) return nullptr;
  std::string text = memgine::list_skills_json(*memory_of(self).lock(), *domain);
  return from_str(text);
}

VEK_ENTRY(domains_needing_evolution) {
  auto threshold = optional_arg<double>(args[0], "threshold", to_f64);
  if (!threshold) return nullptr;
  // 0.6 stands in only for an absent threshold; an explicit 0.0 is kept.
  return from_str_list(memory_of(self).lock()->domains_needing_evolution(threshold->value_or(0.6)));
}

VEK_ENTRY(repair_skill) {
  auto name = to_str(args[0], "skill_name");
  if (!name) return nullptr;
  auto service = model_service(self);
  records::GenerateRequest request;
  {
    // This guard ends with the block, before the wait. Were it held while the interpreter lock is
    // free, another Python thread could block on the engine with the interpreter lock in hand, and
    // this thread could never take that lock back.
    auto engine = memory_of(self).lock();
    auto skill = engine->find_skill_by_name(*name);
    // An unknown skill and one not marked broken both answer None, without asking the model.
    if (!skill || !skill->second.stats.broken_for_repair) return none();
    request = memgine::repair_request(skill->second);
  }
  auto code = wait_interruptible(service->generate_text(std::move(request)));
  // A failed generation also answers None, so the caller cannot tell it from a skill that needs no
  // repair. The new code is only returned; nothing here stores it.
  if (!code) return none();
  return from_str(*code);
}

VEK_ENTRY(consolidate) {
  // Refused before the engine is locked: a refusal that unwound through the lock would poison
  // the engine for every later call.
  refuse_nested_wait();
  // Stays locked across the wait below, so the consolidation sees no change from other threads.
  auto engine = memory_of(self).lock();
  // The held form is needed because the engine is locked. With the interpreter lock released,
  // another Python thread could take it and then block on the engine, leaving both threads waiting
  // for each other.
  records::ConsolidationReport report = wait_held(engine->consolidate());
  return from_str(json::to_text(report));
}

VEK_ENTRY(distill_skills) {
  auto events = trace_events_arg(args[0]);
  if (!events) return nullptr;
  auto service = model_service(self);
  // No engine lock is taken here: the distilled skills are only returned, and
  // ingest_distilled_skills is the separate step that stores them.
  auto skills = wait_interruptible(memgine::distill_trace(std::move(service), std::move(*events)));
  return from_str(memgine::distilled_skills_json(skills));
}

VEK_ENTRY(ingest_distilled_skills) {
  auto text = to_str(args[0], "skills_json");
  if (!text) return nullptr;
  auto skills = json::from_text<std::vector<records::DistilledSkill>>(*text);
  if (!skills) return raise(skills.error());
  // The answer is the size of the list the ingest returns, not the length of the input.
  return from_u64(memory_of(self).lock()->ingest_distilled_skills(*skills).size());
}

VEK_ENTRY(evolve_skills) {
  auto events = trace_events_arg(args[0]);
  if (!events) return nullptr;
  auto domain = to_str(args[1], "domain");
  if (!domain) return nullptr;
  auto service = model_service(self);
  // The model sees the skills this object holds for the domain.
  std::string skill_list = memory_of(self).lock()->evolution_skill_list(*domain);
  // The skill list is a finished string by now and the engine is unlocked, so other threads may
  // change the skills while the model works.
  auto skills = wait_interruptible(
      memgine::evolve_from_failures(std::move(service), *domain, std::move(skill_list), std::move(*events)));
  // Locks the engine afresh to store the result; an empty result leaves it untouched. Unlike
  // distill_skills, this method stores what it returns.
  if (!skills.empty()) memory_of(self).lock()->ingest_distilled_skills(skills);
  return from_str(memgine::distilled_skills_json(skills));
}

VEK_ENTRY(persist_memory) {
  auto path = to_str(args[0], "path");
  if (!path) return nullptr;
  // Held until the write has ended, so the file shows a single state of the engine.
  auto engine = memory_of(self).lock();
  auto written = memgine::persist_memory(*engine, std::filesystem::path(*path));
  if (!written) return raise(written.error());
  return none();
}

VEK_ENTRY(load_memory) {
  auto path = to_str(args[0], "path");
  if (!path) return nullptr;
  // Read and parsed before the engine is touched: a bad file changes nothing.
  auto elements = memgine::read_memory_file(std::filesystem::path(*path));
  if (!elements) return raise(elements.error());
  // The whole load runs under one lock, so other threads do not see it half done.
  return from_u64(memgine::load_memory(*memory_of(self).lock(), *elements));
}

}  // namespace vek::py
