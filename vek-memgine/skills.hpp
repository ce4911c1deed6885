// The texts of a skill's two nodes: the skill node's body (the record as compact JSON in
// declaration order) and the trigger node's body. Pure functions.
#pragma once

#include <string>

#include "records/skill.hpp"

namespace vek::memgine {

std::string skill_node_body(const records::SkillMeta& meta);
// The persona, the URL pattern and the task keywords, joined by single spaces (empty parts keep
// their separators).
std::string trigger_text(const records::SkillTrigger& trigger);
// The key of a skill's trigger node: "skill_trigger:{name}".
std::string trigger_key(std::string_view skill_name);

}  // namespace vek::memgine
