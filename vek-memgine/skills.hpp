// The texts of a skill's two nodes (the skill node's body: the record as compact JSON in
// declaration order; the trigger node's body), the JSON answers of the skill listings, and the
// repair request. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/generate.hpp"
#include "records/skill.hpp"

namespace vek::memgine {

class Memgine;
struct SkillMatch;

std::string skill_node_body(const records::SkillMeta& meta);
// The persona, the URL pattern and the task keywords, joined by single spaces (empty parts keep
// their separators).
std::string trigger_text(const records::SkillTrigger& trigger);
// The key of a skill's trigger node: "skill_trigger:{name}".
std::string trigger_key(std::string_view skill_name);

// The ranked skills as a compact JSON array of {"code", "description", "match_score", "name",
// "platform", "stats"}; "null" for none.
std::string skill_matches_json(const std::vector<SkillMatch>& matches);
// Every readable Skill node in slot order (with `domain`: the global ones and those of that
// domain) as a compact JSON array of whole records, keys ascending.
std::string list_skills_json(const Memgine& engine, std::optional<std::string_view> domain);

// The prompt asking for a revised version of a failing skill's code.
std::string repair_prompt(const records::SkillMeta& skill);
// The prompt at temperature 0.3, top_p 0.9, at most 1024 tokens, the model left to the service.
records::GenerateRequest repair_request(const records::SkillMeta& skill);

}  // namespace vek::memgine
