// The layered context builder: the budget, the nine sections in their fixed order, and the
// facts it has shown.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "vek-base/log.hpp"
#include "vek-memgine/detail/conversation.hpp"
#include "vek-memgine/detail/relevance.hpp"
#include "vek-memgine/engine.hpp"
#include "vek-memgine/retrieval.hpp"

namespace vek::memgine {

namespace {

// Builds the prompt text from the memory graph in two steps: a draft that only reads the graph,
// and a marking step that records which facts were shown so that later builds leave them out. The
// draft call works out the token budget and hands it to a ContextBuild, which appends sections in
// output order and joins them. The budget limits the facts and is passed to the recent
// conversation; skills and environment items are limited by count instead. Fast mode leaves out
// skills, outdated notes and known unknowns, and orders facts by age instead of relevance.
std::string_view id_or_unknown(const MemoryNode& n) { return n.id ? std::string_view(*n.id) : "?"; }

// Any other authority, an empty one included, counts as external. The trailing space is part of
// the tag because fact_line puts the key directly after it.
std::string_view provenance_tag(std::string_view authority) {
  if (authority == "user" || authority == "peer") return "[usr] ";
  if (authority == "executive" || authority == "system" || authority == "policy") return "[org] ";
  return "[ext] ";
}

// The factor divides, so a smaller one makes a fact dearer: at 0.8, an estimate of 100 tokens
// counts as 125. Fractions are dropped.
uint64_t fact_tokens(const MemoryNode& n, const MemgineConfig& c) {
  double factor = n.content_type.form == ContentForm::code              ? c.code_token_factor
                  : n.content_type.form == ContentForm::structured_data ? c.structured_token_factor
                                                                         : 1.0;
  return static_cast<uint64_t>(static_cast<double>(estimate_tokens(n)) / factor);
}

struct Candidate {
  uint32_t index;
  // Stays 0 in fast mode, where the order comes from the creation time.
  float score;
};

// One build: the engine read, the sections collected, the shown facts remembered.
class ContextBuild {
 public:
  ContextBuild(const Memgine& engine, std::string_view query, uint64_t budget, ContextMode mode)
      : m_(engine), g_(engine.graph), query_(query), budget_(budget), full_(mode == ContextMode::full) {
    // Chosen once because both the skill ranking and the fact scoring use them. In fast mode the
    // seeds stay empty and nothing reads them.
    if (full_) seeds_ = select_seed_nodes(g_, query_, 10);
  }

  // Runs once per object: the sections pile up in a member and the draft is moved out at the end.
  // Facts must come before the outdated notes, since add_facts fills the flagged_ set that
  // add_outdated reads.
  ContextDraft run() {
    add_identity();
    add_constraints();
    if (full_) add_skills();
    add_facts();
    if (full_) add_outdated();
    ConversationView conversation = conversation_of(m_);
    add(render_recent_context(conversation, m_.config(), budget_));
    add_environment();
    if (full_) add(render_known_unknowns(conversation.turns));
    draft_.text = fmt::format("{}", fmt::join(sections_, "\n\n"));
    return std::move(draft_);
  }

 private:
  void add(std::optional<std::string> section) {
    if (section) sections_.push_back(std::move(*section));
  }
  // Without lines the heading is dropped too, so no empty section reaches the text.
  void add_lines(std::string_view heading, const std::vector<std::string>& lines) {
    if (!lines.empty()) sections_.push_back(fmt::format("{}\n{}", heading, fmt::join(lines, "\n")));
  }

  void add_identity() {
    for (const auto& [_, n] : m_.layer_nodes(MemoryLayer::identity))
      if (n->kind == NodeKind::identity) sections_.push_back(fmt::format("## Identity\n{}", n->body));
  }

  // Constraints are neither measured against the budget nor checked against the delivered facts,
  // so they come back in every build.
  void add_constraints() {
    std::vector<std::string> lines;
    for (uint32_t i : g_.layer_list(MemoryLayer::knowledge)) {
      const NodeSummary& s = g_.summary(i);
      // The live check comes first because the list can name vacant slots, and the node is
      // dereferenced right after it.
      if (!s.live || s.kind != NodeKind::fact || !s.is_constraint || s.restricted) continue;
      const MemoryNode& n = *g_.node(i);
      lines.push_back(fmt::format("⚠️ [{}] {}: {}", id_or_unknown(n), n.key, n.body));
    }
    add_lines("## ⚠️ Active Constraints (CHECK ALL)", lines);
  }

  void add_skills() {
    std::vector<std::string> general;
    std::vector<std::string> task;
    // The limit covers both groups together. Splitting them by scope keeps the ranking order
    // inside each.
    for (const SkillMatch& s : m_.rank_skills("", "", query_, m_.config().max_skills_in_context, seeds_)) {
      std::string apply = s.skill.when_to_apply.empty() ? "" : fmt::format(" | Apply: {}", s.skill.when_to_apply);
      (s.skill.scope.is_global() ? general : task)
          .push_back(fmt::format("- **{}**: {}{}", s.skill.name, s.skill.description, apply));
    }
    add_lines("## General Strategies", general);
    add_lines("## Task Skills", task);
  }

  // Constraints are left out because they have their own section, and delivered facts because an
  // earlier context already showed them.
  std::vector<Candidate> fact_candidates() const {
    std::vector<Candidate> out;
    for (uint32_t i : g_.layer_list(MemoryLayer::knowledge)) {
      const NodeSummary& s = g_.summary(i);
      if (!s.live || s.kind != NodeKind::fact || s.is_constraint || s.restricted || s.draft_scope) continue;
      if (m_.delivered_facts.contains(g_, i)) continue;
      out.push_back(Candidate{i, 0.0f});
    }
    return out;
  }

  // Fast: oldest first. Full: least relevant first; facts that score nothing stay in list order.
  void order(std::vector<Candidate>& c) const {
    if (!full_) {
      auto older = [&](const Candidate& a, const Candidate& b) {
        return g_.summary(a.index).created < g_.summary(b.index).created;
      };
      // Facts created at the same time keep their list order, and a list already in order is left
      // alone.
      if (!std::is_sorted(c.begin(), c.end(), older)) std::stable_sort(c.begin(), c.end(), older);
      return;
    }
    std::vector<uint32_t> indices;
    indices.reserve(c.size());
    for (const auto& x : c) indices.push_back(x.index);
    // The scores come back in the order of the indices, so c must not be reordered before they are
    // copied in.
    std::vector<float> scores = score_fact_candidates(g_, query_, seeds_.first(5), indices);
    for (size_t i = 0; i < c.size(); ++i) c[i].score = scores[i];
    // Scores 0, 0.4, 0, 0.2 become 0, 0, 0.2, 0.4. first_shown keeps the tail, so facts without a
    // score are the first to be cut.
    auto zero_end = std::stable_partition(c.begin(), c.end(), [](const Candidate& x) { return x.score == 0.0f; });
    std::stable_sort(zero_end, c.end(), [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
  }

  // Where the shown facts start: the best (newest) ones that fit the knowledge share, and the
  // last one always.
  size_t first_shown(const std::vector<Candidate>& c) const {
    const uint64_t limit = static_cast<uint64_t>(m_.config().knowledge_fraction * static_cast<double>(budget_));
    uint64_t total = 0;
    // Walks from the best fact backwards and stops at the first that does not fit, even if a
    // smaller one lies further on. With a limit of 100 and costs 60, 30, 50 the total runs 50, 80,
    // 140, so the result is 1 and the last two are shown.
    for (size_t i = c.size(); i-- > 0;) {
      total += fact_tokens(*g_.node(c[i].index), m_.config());
      // If the last fact alone is over the limit, i + 1 would be the list size and show nothing;
      // the minimum brings it back to that fact.
      if (total > limit) return std::min(i + 1, c.size() - 1);
    }
    return 0;
  }

  // Replacement fact -> the facts computed from the value it replaced.
  std::unordered_map<uint32_t, std::vector<uint32_t>> recalculation_map() const {
    std::unordered_map<uint32_t, std::vector<uint32_t>> map;
    for (const auto& id : m_.changed_ids) {
      auto dependent = g_.node_by_id(id);
      if (!dependent) continue;
      g_.for_each_out_edge(dependent->first, [&](const MemoryGraph::EdgeView& e) {
        const MemoryNode* old = g_.node(e.target);
        if (e.edge.kind != EdgeKind::depends_on || !old || old->kind != NodeKind::superseded) return;
        std::optional<uint32_t> replacement;
        g_.for_each_in_edge(e.target, [&](const MemoryGraph::EdgeView& in) {
          if (!replacement && in.edge.kind == EdgeKind::supersedes) replacement = in.source;
        });
        const MemoryNode* r = replacement ? g_.node(*replacement) : nullptr;
        // A replacement that is itself inactive gives no entry, and the chain is not followed
        // further. Such a dependent can still appear under Outdated.
        if (r && !is_inactive(r->kind)) map[*replacement].push_back(dependent->first);
      });
    }
    return map;
  }

  // Gives, for example, "- [b] [usr] price: 12 (depends on: a) (changed from: 10)". Dependencies
  // without an id are left out, and only the first superseded value is quoted. The views point
  // into graph nodes, so the graph must not change while the line is built.
  std::string fact_line(uint32_t index, const MemoryNode& n) const {
    std::vector<std::string_view> depends;
    std::optional<std::string_view> changed_from;
    g_.for_each_out_edge(index, [&](const MemoryGraph::EdgeView& e) {
      const MemoryNode* t = g_.node(e.target);
      if (!t) return;
      if (e.edge.kind == EdgeKind::depends_on && t->id) depends.push_back(*t->id);
      if (e.edge.kind == EdgeKind::supersedes && !changed_from) changed_from = t->body;
    });
    std::string deps = depends.empty() ? "" : fmt::format(" (depends on: {})", fmt::join(depends, ", "));
    std::string change = changed_from ? fmt::format(" (changed from: {})", *changed_from) : "";
    return fmt::format("- [{}] {}{}: {}{}{}", id_or_unknown(n), provenance_tag(n.authority), n.key, n.body, deps, change);
  }

  void add_facts() {
    std::vector<Candidate> c = fact_candidates();
    std::unordered_map<uint32_t, std::vector<uint32_t>> recalculate;
    if (full_) recalculate = recalculation_map();
    order(c);
    std::vector<std::string> lines;
    for (size_t i = c.empty() ? 0 : first_shown(c); i < c.size(); ++i) {
      const Candidate& f = c[i];
      const MemoryNode& fn = *g_.node(f.index);
      lines.push_back(fact_line(f.index, fn));
      // The serial is kept with the index because a slot can be reused by another node before the
      // draft is marked as shown.
      draft_.shown_facts.emplace_back(f.index, g_.serial(f.index));
      auto deps = recalculate.find(f.index);
      if (deps == recalculate.end()) continue;
      for (uint32_t d : deps->second) {
        // A dependent of two replaced facts gets one line, under the first of them shown. If no
        // replacement is shown, it stays unflagged and is left for the Outdated section.
        if (!flagged_.insert(d).second) continue;
        const MemoryNode& dn = *g_.node(d);
        lines.push_back(fmt::format(
            "  ⚠️ RECALCULATE [{}]: {} (depends on: {})\n    was based on old value — recalculate with current value above",
            id_or_unknown(dn), dn.body, id_or_unknown(fn)));
      }
    }
    if (log::enabled(log::Level::info))
      log::write(log::Level::info, kEngineLogTarget, {{"facts_included", std::to_string(draft_.shown_facts.size())}},
                 "facts fitted");
    add_lines("## Current Facts", lines);
  }

  // Ids that no longer name a node are skipped. The build does not clear the changed ids, so the
  // same note can return next time.
  void add_outdated() {
    std::vector<std::string> lines;
    for (const auto& id : m_.changed_ids) {
      auto node = g_.node_by_id(id);
      if (!node || flagged_.contains(node->first)) continue;
      lines.push_back(fmt::format("⚠️ OUTDATED [{}]: {} — may no longer be accurate", id, node->second->body));
    }
    add_lines("## Outdated", lines);
  }

  void add_environment() {
    // The time is read once so that all items are judged against the same moment; an item expiring
    // exactly then is already out.
    Timestamp at = now();
    std::vector<const MemoryNode*> items;
    for (const auto& [_, n] : m_.layer_nodes(MemoryLayer::environment))
      if (n->kind == NodeKind::environment && (!n->expires || *n->expires > at)) items.push_back(n);
    std::stable_sort(items.begin(), items.end(), [](const MemoryNode* a, const MemoryNode* b) { return a->created > b->created; });
    // Newest first is what makes this cut drop the oldest. The size check matters, since resize
    // would otherwise pad a short list with null pointers.
    if (items.size() > m_.config().max_environment_items) items.resize(m_.config().max_environment_items);
    std::vector<std::string> lines;
    for (const MemoryNode* n : items) lines.push_back(fmt::format("- {}: {}", n->key, n->body));
    add_lines("## Environment", lines);
  }

  const Memgine& m_;
  const MemoryGraph& g_;
  std::string_view query_;
  uint64_t budget_;
  bool full_;
  Seeds seeds_;
  std::unordered_set<uint32_t> flagged_;  // dependents that got a recalculation line
  std::vector<std::string> sections_;
  ContextDraft draft_;
};

}  // namespace

// An unknown or zero window gives the default budget. Otherwise the share is raised to at least
// 2000, then capped at what is available: with a reserve of 4000 and a fraction of 0.5, a window
// of 20000 gives 8000, and one of 5000 gives 1000.
uint64_t context_budget(const MemgineConfig& c, std::optional<uint64_t> window) {
  if (!window || *window == 0) return c.default_token_budget;
  // The comparison keeps the unsigned subtraction from wrapping to a huge budget when the window
  // is smaller than the reserve.
  uint64_t available = *window > c.window_reserve_tokens ? *window - c.window_reserve_tokens : 0;
  uint64_t share = static_cast<uint64_t>(c.window_budget_fraction * static_cast<double>(available));
  return std::min(available, std::max<uint64_t>(share, 2000));
}

// Marks nothing as delivered, so a draft that is thrown away leaves its facts available for the
// next one.
ContextDraft Memgine::draft_layered_context(std::string_view query, std::optional<uint64_t> window, ContextMode mode) {
  log::Span span("memgine.build_context");
  if (log::enabled(log::Level::info))
    log::write(log::Level::info, kEngineLogTarget,
               {{"query", std::string(query)},
                {"model_context_window", window ? fmt::format("Some({})", *window) : "None"}},
               "build_context");
  // Must come before the build, which reads the engine as it stands. This call blocks; fast mode
  // skips it.
  if (mode == ContextMode::full) flush_embeddings_blocking();
  return ContextBuild(*this, query, context_budget(config_, window), mode).run();
}

// A fact whose slot was vacated or reused since the draft has another serial and is skipped.
// Marking by index alone could hide a new fact that was never shown.
void Memgine::mark_shown(const ContextDraft& draft) {
  for (const auto& [index, serial] : draft.shown_facts)
    if (graph.serial(index) == serial) delivered_facts.insert(index, serial);
}

// Because it marks its facts, a second call with the same query leaves them out. Use the draft
// call when the text may not be delivered.
std::string Memgine::build_layered_context(std::string_view query, std::optional<uint64_t> window, ContextMode mode) {
  ContextDraft draft = draft_layered_context(query, window, mode);
  mark_shown(draft);
  return std::move(draft.text);
}

// With no window given, the default token budget applies, and the facts shown are marked as
// delivered here too.
std::string Memgine::build_context(std::string_view query) {
  return build_layered_context(query, std::nullopt, ContextMode::full);
}

}  // namespace vek::memgine
