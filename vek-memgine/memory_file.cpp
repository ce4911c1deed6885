// Writing the memory file and loading it back.
#include "vek-memgine/memory_file.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "records/json/json.hpp"
#include "vek-base/file.hpp"
#include "vek-base/utf8.hpp"
#include "vek-memgine/skills.hpp"

namespace vek::memgine {

namespace {

// Turns the engine's graph into a JSON array and back. Reading and parsing are apart from loading,
// so a bad file is reported before load_memory empties an engine. Loading takes two passes: the
// first finds the skills and counts the trigger facts they will bring back, the second stores the
// elements in order and skips those facts. Members that are missing or of the wrong type get
// defaults instead of failing the load.
std::string_view kind_name(const MemoryNode& n) {
  if (n.kind == NodeKind::skill) return "skill";
  return n.is_constraint ? "constraint" : "pattern";
}

// A member that is a string, else nothing (also for elements that are not objects).
std::optional<std::string> string_member(const json::Value& element, std::string_view key) {
  const json::Value* v = element.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

ContentType content_type_named(std::string_view name) {
  if (name == "structured_data") return ContentType::structured_data();
  // The file holds no language, so code written in a known language comes back as `other`.
  if (name == "code") return ContentType::code(CodeLanguage::other);
  return ContentType::natural_language();
}

// The skill an element of kind "skill" holds, when its body reads as a skill record.
std::optional<records::SkillMeta> skill_of_element(const json::Value& element) {
  if (string_member(element, "kind") != "skill") return std::nullopt;
  auto body = string_member(element, "body");
  if (!body) return std::nullopt;
  auto meta = json::read_text<records::SkillMeta>(*body);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

}  // namespace

std::string memory_file_text(const Memgine& engine) {
  json::Array items;
  const MemoryGraph& g = engine.graph;
  for (uint32_t i = 0; i < g.slot_count(); ++i) {
    const MemoryNode* n = g.node(i);
    // A replaced fact has changed its kind, so old versions are not written.
    if (!n || (n->kind != NodeKind::fact && n->kind != NodeKind::skill)) continue;
    items.push_back(json::Value::object({{"body", n->body},
                                         {"content_type", n->content_type.form_name()},
                                         {"kind", kind_name(*n)},
                                         {"subject", n->key}}));
  }
  return json::to_pretty(json::Value(std::move(items)));
}

Result<void> persist_memory(const Memgine& engine, const std::filesystem::path& path) {
  return file::write_atomic(path, memory_file_text(engine), file::Parents::must_exist);
}

Result<json::Array> read_memory_file(const std::filesystem::path& path) {
  auto text = file::read_all(path);
  if (!text) return std::unexpected(text.error());
  // Checked before parsing, so that bad bytes give an io error and not a value error.
  if (!utf8::is_valid(*text)) return fail_kind(ErrorKind::io, "stream did not contain valid UTF-8");
  return json::from_text<json::Array>(*text);
}

size_t load_memory(Memgine& engine, const json::Array& elements) {
  engine.clear();
  // A skill's trigger node was written as a fact of its own; the restored skill makes it again.
  std::vector<std::optional<records::SkillMeta>> skills;
  // A count and not a flag: two skill elements with equal name and trigger skip two equal facts,
  // and a third such fact is loaded.
  std::map<std::pair<std::string, std::string>, size_t> rebuilt_triggers;
  for (const auto& element : elements) {
    auto& skill = skills.emplace_back(skill_of_element(element));
    if (skill) ++rebuilt_triggers[{trigger_key(skill->name), trigger_text(skill->trigger)}];
  }

  for (size_t i = 0; i < elements.size(); ++i) {
    if (skills[i]) {
      engine.store_skill(std::move(*skills[i]), std::nullopt, {}, {});
      continue;
    }
    const json::Value& element = elements[i];
    std::string subject = string_member(element, "subject").value_or("");
    std::string body = string_member(element, "body").value_or("");
    auto trigger = rebuilt_triggers.find({subject, body});
    // Subject and body must both match, so a fact that merely shares a trigger's key is loaded.
    // The counts were complete before this pass, so a trigger may stand before or after its skill.
    if (trigger != rebuilt_triggers.end() && trigger->second > 0) {
      --trigger->second;
      continue;
    }
    FactInput fact;
    // Numbered by place in the array, so skipped elements leave gaps: with a skill at 2 and its
    // trigger at 3, the ids are loaded-0, loaded-1, loaded-4.
    fact.fact_id = fmt::format("loaded-{}", i);
    fact.key = std::move(subject);
    fact.body = std::move(body);
    fact.source_type = "user";
    fact.authority = "peer";
    fact.ts = now();
    fact.is_constraint = string_member(element, "kind") == "constraint";
    uint32_t index = engine.ingest_fact(std::move(fact));
    // Set after the ingest, so that the file's type replaces the one the engine gave the fact;
    // without the member the engine's type stays.
    if (auto type = string_member(element, "content_type")) engine.graph.set_content_type(index, content_type_named(*type));
  }
  // Skipped trigger elements are counted too, so this can exceed the number of nodes stored from
  // the array.
  return elements.size();
}

}  // namespace vek::memgine
