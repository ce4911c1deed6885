// Argument reading, the operations, and the result objects (sorted keys where asked).
#include "vek-verify/entry.hpp"

#include "records/json/json.hpp"
#include "vek-verify/detail/messages.hpp"
#include "vek-verify/detail/rank.hpp"
#include "vek-verify/detail/simulate.hpp"

namespace vek::verify {

namespace {

// Turns JSON text arguments into calls on the verifier, simulator, optimiser and ranker, and their
// results back into text. Each operation reads its arguments first and returns the first read
// error, so no work starts on partly read input. Parsed states are moved into the operation, and
// tool names become a set that lives in the calling function while a pointer to it is in use.
// verify_against_runtime_json differs in taking values already parsed, so it has no error to
// return.
constexpr uint64_t kDefaultActionLimit = 30;

Result<json::Object> read_state_arg(std::optional<std::string_view> text) {
  // An absent state means the empty object; text that is present must parse.
  if (!text) return json::Object{};
  auto s = ir::parse_state_json(*text);
  if (!s) return fail_kind(ErrorKind::value, "{}{}", msg::kStatePrefix, s.error().text());
  return std::move(*s);
}

std::optional<ToolNames> name_set(const std::optional<std::vector<std::string>>& names) {
  // Keeps an absent list apart from an empty one: the callers turn the first into a null pointer
  // and the second into a pointer to an empty set.
  if (!names) return std::nullopt;
  return ToolNames(names->begin(), names->end());
}

// Copies the strings, so the report's issues stay intact for the caller, unlike the parts that
// report_value moves out.
json::Value issues_value(const std::vector<VerifyIssue>& issues) {
  json::Array out;
  out.reserve(issues.size());
  for (const auto& i : issues)
    out.push_back(json::Value::object(
        {{"action_id", json::Value(i.action_id)}, {"message", json::Value(i.message)}, {"severity", json::Value(i.severity)}}));
  return json::Value(std::move(out));
}

// Takes the report by mutable reference because it moves strings and the state out of it; the
// caller must not read those parts afterwards.
json::Value report_value(VerifyReport& r) {
  json::Array conflicts, levels;
  // Each conflict becomes an array of three in a fixed order: earlier action, later action, key.
  // Readers depend on the position, as there are no names.
  for (auto& c : r.conflicts)
    conflicts.push_back(json::Value::array({json::Value(std::move(c.earlier)), json::Value(std::move(c.later)),
                                            json::Value(std::move(c.key))}));
  for (auto& level : r.execution_levels) {
    json::Array ids;
    for (auto& id : level) ids.emplace_back(std::move(id));
    levels.emplace_back(std::move(ids));
  }
  json::Object o;
  o.emplace("conflicts", std::move(conflicts));
  o.emplace("execution_levels", std::move(levels));
  o.emplace("issues", issues_value(r.issues));
  o.emplace("simulated_state", std::move(r.simulated_state));
  o.emplace("valid", r.valid);
  return json::Value(std::move(o));
}

}  // namespace

// The prefix tells the caller which argument was bad, which matters when two proposals are read.
Result<ir::ActionProposal> read_proposal_arg(std::string_view text, std::string_view prefix) {
  auto p = ir::read_proposal(text);
  if (!p) return fail_kind(ErrorKind::value, "{}{}", prefix, p.error().text());
  return std::move(*p);
}

Result<std::string> verify_json(std::string_view proposal_json, std::optional<std::string_view> initial_state_json,
                                const std::optional<std::vector<std::string>>& tool_names,
                                std::optional<uint64_t> max_actions) {
  auto p = read_proposal_arg(proposal_json, msg::kProposalPrefix);
  if (!p) return fail(p.error());
  auto state = read_state_arg(initial_state_json);
  if (!state) return fail(state.error());
  auto names = name_set(tool_names);
  uint64_t limit = max_actions.value_or(kDefaultActionLimit);
  // The limit arrives as 64 bits. Where size_t is narrower, a larger value would wrap to a small
  // limit in the cast, so it becomes no limit instead.
  VerifyReport r = verify_proposal(*p, std::move(*state), names ? &*names : nullptr,
                                   limit > SIZE_MAX ? kNoActionLimit : static_cast<size_t>(limit));
  return json::to_text(report_value(r));
}

Result<std::string> simulate_json(std::string_view proposal_json, std::optional<std::string_view> initial_state_json) {
  auto p = read_proposal_arg(proposal_json, msg::kProposalPrefix);
  if (!p) return fail(p.error());
  auto state = read_state_arg(initial_state_json);
  if (!state) return fail(state.error());
  return json::to_text(json::Value(simulate_proposal(*p, std::move(*state))));
}

Result<std::string> optimize_json(std::string_view proposal_json) {
  auto p = read_proposal_arg(proposal_json, msg::kProposalPrefix);
  if (!p) return fail(p.error());
  return ir::to_json(optimize_proposal(*p));
}

Result<bool> equivalent_json(std::string_view p1_json, std::string_view p2_json) {
  auto a = read_proposal_arg(p1_json, msg::kProposal1Prefix);
  if (!a) return fail(a.error());
  // Read only once the first has parsed, so when both are bad the error names proposal1.
  auto b = read_proposal_arg(p2_json, msg::kProposal2Prefix);
  if (!b) return fail(b.error());
  return proposals_equivalent(*a, *b);
}

Result<std::string> rank_proposals_json(std::string_view candidates_json,
                                        const std::optional<std::vector<std::string>>& tools,
                                        std::optional<double> cost_weight) {
  auto candidates = ir::read_proposals(candidates_json);
  // The read error is passed on without a prefix, unlike those of the other operations.
  if (!candidates) return fail_kind(ErrorKind::value, "{}", candidates.error().text());
  auto names = name_set(tools);
  RankConfig config;
  // The fallback repeats the default in RankConfig; the two must change together, or an absent
  // argument would give a different weight from a plain RankConfig.
  config.cost_weight = cost_weight.value_or(0.2);
  auto ranked = rank_candidates(*candidates, config, names ? &*names : nullptr);
  std::string out = "[";
  for (size_t i = 0; i < ranked.size(); ++i) {
    if (i) out += ',';
    // Each element gets its own writer appending to the same string, while the brackets and commas
    // are added by hand. No candidates gives [].
    json::Writer w(out);
    json::write(w, ranked[i]);
  }
  out += ']';
  return out;
}

// Runs the same verification with the fixed default limit and a name set that is passed even when
// empty. The result leaves out conflicts and execution levels, so a reader of verify_json output
// cannot expect the same keys here.
std::string verify_against_runtime_json(const ir::ActionProposal& proposal, json::Object snapshot,
                                        const ToolNames& registered) {
  VerifyReport r = verify_proposal(proposal, std::move(snapshot), &registered, kDefaultActionLimit);
  json::Object o;
  o.emplace("issues", issues_value(r.issues));
  o.emplace("simulated_state", std::move(r.simulated_state));
  o.emplace("valid", r.valid);
  return json::to_text(json::Value(std::move(o)));
}

}  // namespace vek::verify
