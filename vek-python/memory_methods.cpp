// The memory methods of VekRuntime: facts, retrieval, the layered context, skills and the memory
// file. Each runs synchronously under the interpreter lock and holds the object's engine lock
// for the whole of its engine work.
#include <filesystem>

#include <fmt/format.h>

#include "vek-memgine/memory_file.hpp"
#include "vek-memgine/retrieval.hpp"
#include "vek-python/entry.hpp"
#include "vek-python/runtime_members.hpp"

namespace vek::py {

namespace {

memgine::SharedMemgine& memory_of(PyObject* self) { return members_of(self).memory; }

// An optional argument: an empty value when absent (None); nullopt when conversion failed.
template <class T, class Convert>
std::optional<std::optional<T>> optional_arg(PyObject* o, const char* name, Convert convert) {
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
  std::string text = memory_of(self).lock()->build_layered_context(*query, *window, mode);
  return from_str(text);
}

}  // namespace

VEK_ENTRY(add_fact) {
  auto subject = to_str(args[0], "subject");
  if (!subject) return nullptr;
  auto body = to_str(args[1], "body");
  if (!body) return nullptr;
  auto kind = to_str(args[2], "kind");
  if (!kind) return nullptr;
  if (args[3] && !to_f64(args[3], "_confidence")) return nullptr;  // accepted, not used
  auto engine = memory_of(self).lock();
  memgine::FactInput fact;
  fact.fact_id = fmt::format("py-{}", engine->fact_count());
  fact.key = std::move(*subject);
  fact.body = std::move(*body);
  fact.source_type = "user";
  fact.authority = "peer";
  fact.ts = now();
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
  std::string text = memgine::query_facts_json(memory_of(self).lock()->graph, *query, k->value_or(5));
  return from_str(text);
}

VEK_ENTRY(build_context) { return build(self, args, memgine::ContextMode::full); }

VEK_ENTRY(build_context_fast) { return build(self, args, memgine::ContextMode::fast); }

VEK_ENTRY(ingest_skill) {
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
  skill.trigger = {std::move(text[3]), std::move(text[4]), std::move(*keywords)};
  skill.description = std::move(*description);
  skill.supersedes = std::move(*supersedes);
  return from_u64(memory_of(self).lock()->ingest_skill(std::move(skill)));
}

VEK_ENTRY(persist_memory) {
  auto path = to_str(args[0], "path");
  if (!path) return nullptr;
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
  return from_u64(memgine::load_memory(*memory_of(self).lock(), *elements));
}

}  // namespace vek::py
