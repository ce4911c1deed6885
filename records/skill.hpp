// The skill records of the memory engine's library: a stored skill (`SkillMeta`) with its
// trigger, scope and outcome counters, and a skill proposed from execution traces
// (`DistilledSkill`). Plain values with no references to one another; any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/json/json.hpp"

namespace vek::records {

// When a skill applies; how it matches is the memory engine's business.
struct SkillTrigger {
  std::string persona;
  std::string url_pattern;
  std::vector<std::string> task_keywords;
};

// Everywhere ("global"), or in one named domain ({"domain": name}).
struct SkillScope {
  std::variant<json::Unit, std::string> v;

  static SkillScope global() { return {}; }
  static SkillScope domain(std::string name) { return {std::move(name)}; }
  bool is_global() const { return v.index() == 0; }
  // The domain name; empty for a global scope.
  const std::string& domain_name() const {
    static const std::string none;
    return is_global() ? none : std::get<1>(v);
  }
  bool operator==(const SkillScope&) const = default;
};

struct SkillStats {
  uint64_t success_count = 0;
  uint64_t fail_count = 0;
  bool degraded = false;
  bool broken_for_repair = false;
};

struct SkillMeta {
  std::string name;
  std::string code;
  std::string platform;  // "distilled" for skills ingested from distillation
  std::string description;
  SkillTrigger trigger;
  SkillScope scope;
  std::string when_to_apply;
  SkillStats stats;
  uint64_t version = 1;
};

struct DistilledSkill {
  std::string name;
  std::string description;
  std::string when_to_apply;
  SkillScope scope;
  std::string source;  // "success", "failure" or "evolution" from the system's own prompts
  std::string domain;  // may be empty
  SkillTrigger trigger;
  std::string code;
};

}  // namespace vek::records

namespace vek::json {

template <>
struct Record<records::SkillTrigger> {
  using T = records::SkillTrigger;
  static constexpr std::string_view name = "SkillTrigger";
  static auto fields() {
    return std::tuple{field("persona", &T::persona), field("url_pattern", &T::url_pattern),
                      field("task_keywords", &T::task_keywords)};
  }
};

template <>
struct External<records::SkillScope> {
  static constexpr std::string_view name = "SkillScope";
  static constexpr std::array<std::string_view, 2> names{"global", "domain"};
  static auto& variant(records::SkillScope& s) { return s.v; }
  static const auto& variant(const records::SkillScope& s) { return s.v; }
};

template <>
struct Record<records::SkillStats> {
  using T = records::SkillStats;
  static constexpr std::string_view name = "SkillStats";
  static auto fields() {
    return std::tuple{field("success_count", &T::success_count), field("fail_count", &T::fail_count),
                      field("degraded", &T::degraded), field("broken_for_repair", &T::broken_for_repair)};
  }
};

template <>
struct Record<records::SkillMeta> {
  using T = records::SkillMeta;
  static constexpr std::string_view name = "SkillMeta";
  static auto fields() {
    return std::tuple{field("name", &T::name),
                      field("code", &T::code),
                      field("platform", &T::platform),
                      field("description", &T::description),
                      field("trigger", &T::trigger),
                      field("scope", &T::scope).defaulted(),
                      field("when_to_apply", &T::when_to_apply).defaulted(),
                      field("stats", &T::stats).defaulted(),
                      field("version", &T::version).with_default([]() -> uint64_t { return 1; })};
  }
};

template <>
struct Record<records::DistilledSkill> {
  using T = records::DistilledSkill;
  static constexpr std::string_view name = "DistilledSkill";
  static auto fields() {
    return std::tuple{field("name", &T::name),       field("description", &T::description),
                      field("when_to_apply", &T::when_to_apply), field("scope", &T::scope),
                      field("source", &T::source),   field("domain", &T::domain),
                      field("trigger", &T::trigger), field("code", &T::code).defaulted()};
  }
};

}  // namespace vek::json
