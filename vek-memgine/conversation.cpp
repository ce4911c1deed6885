// Ordering, filtering and fitting the conversation layer, and finding the open questions.
#include "vek-base/text.hpp"
#include "vek-memgine/detail/conversation.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace vek::memgine {

namespace {

using Phrases = std::span<const std::string_view>;

// The phrases in these tables must be lower case, since they are searched for in lower-cased text.
// They match anywhere in a turn, even inside a longer word.
constexpr std::string_view kInterruptions[] = {"hold on",       "pause this",     "one moment",  "quick interruption",
                                               "sorry, need to", "let me handle", "stepping away"};
constexpr std::string_view kResumptions[] = {"back to",      "resume",         "where were we",    "anyway,",
                                             "returning to", "back on track", "incident resolved"};
constexpr std::string_view kScopeOpeners[] = {"[scope:", "just exploratory"};
constexpr std::string_view kScopeClosers[] = {"that's enough", "real commitments", "back to real", "let's talk about real"};
constexpr std::string_view kUncertainties[] = {"need info",        "don't know",         "not sure",      "tbd",
                                               "unclear",          "need to find out",   "haven't determined",
                                               "still deciding"};
// As substrings these reach further than whole words: "show me the file?" counts as a question
// because "show" contains "how".
constexpr std::string_view kQuestionWords[] = {"what", "when", "how", "where", "who", "why"};

// Expects `text` to be lower-cased by the caller; it does no folding itself.
bool holds_any(std::string_view text, Phrases phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// A two-state pass over turns in time order. The interrupting turn is dropped and the resuming one
// kept, as it leads back to the topic. Each state looks only for its own phrases, so "hold on,
// back to it later" starts an interruption and does not end it. Without a resuming turn,
// everything after the interruption is dropped.
std::vector<const MemoryNode*> without_interruptions(const std::vector<const MemoryNode*>& turns) {
  std::vector<const MemoryNode*> kept;
  bool interrupted = false;
  for (const MemoryNode* t : turns) {
    std::string b = unicode_lower(t->body);
    if (!interrupted) {
      if (holds_any(b, kInterruptions)) {
        interrupted = true;
        continue;
      }
      kept.push_back(t);
    } else if (holds_any(b, kResumptions)) {
      interrupted = false;
      kept.push_back(t);
    }
  }
  return kept;
}

// Unlike an interruption, an aside loses its closing turn as well. Asides do not nest: an opener
// inside one is ignored, and the first closer ends it. A closing phrase outside an aside has no
// effect, and that turn is kept.
std::vector<const MemoryNode*> without_asides(const std::vector<const MemoryNode*>& turns) {
  std::vector<const MemoryNode*> kept;
  bool in_scope = false;
  for (const MemoryNode* t : turns) {
    std::string b = unicode_lower(t->body);
    if (in_scope) {
      if (holds_any(b, kScopeClosers)) in_scope = false;
    } else if (holds_any(b, kScopeOpeners)) {
      in_scope = true;
    } else {
      kept.push_back(t);
    }
  }
  // Tests the upper-cased body, so a tag that matches only in that form goes too. Such a turn is
  // dropped alone and opens no aside.
  std::erase_if(kept, [](const MemoryNode* t) { return unicode_upper(t->body).find("[SCOPE:") != std::string::npos; });
  return kept;
}

std::string joined_bodies(const std::vector<const MemoryNode*>& nodes) {
  std::string out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(nodes[i]->body);
  }
  return out;
}

}  // namespace

// The view borrows pointers to the engine's nodes, so use it before the graph changes. Other node
// kinds filed in the conversation layer are skipped.
ConversationView conversation_of(const Memgine& engine) {
  std::vector<const MemoryNode*> nodes;
  for (const auto& [_, n] : engine.layer_nodes(MemoryLayer::conversation)) {
    if (n->kind == NodeKind::conversation_turn || n->kind == NodeKind::conversation_summary) nodes.push_back(n);
  }
  std::stable_sort(nodes.begin(), nodes.end(), [](const MemoryNode* a, const MemoryNode* b) { return a->created > b->created; });
  ConversationView view;
  for (const MemoryNode* n : nodes) (n->kind == NodeKind::conversation_turn ? view.turns : view.summaries).push_back(n);
  // Turns were sorted newest first, so this puts the oldest first. It also flips turns of equal
  // time: A then B comes out as B then A. The stable sort below keeps summaries of equal time in
  // their layer order.
  std::reverse(view.turns.begin(), view.turns.end());
  std::stable_sort(view.summaries.begin(), view.summaries.end(),
                   [](const MemoryNode* a, const MemoryNode* b) { return a->created < b->created; });
  return view;
}

// Interruptions go first, so an aside that is opened or closed by a turn inside an interruption
// goes unnoticed by the second filter.
std::vector<const MemoryNode*> on_topic_turns(const std::vector<const MemoryNode*>& turns) {
  return without_asides(without_interruptions(turns));
}

std::optional<std::string> render_recent_context(const ConversationView& view, const MemgineConfig& config,
                                                 uint64_t budget) {
  // Rounded down. Only bodies are counted against it, not headings or line breaks.
  const uint64_t limit = static_cast<uint64_t>(config.conversation_fraction * static_cast<double>(budget));
  std::vector<const MemoryNode*> turns = on_topic_turns(view.turns);

  // The newest turns that fit, then the oldest summaries that fit beside them.
  std::vector<const MemoryNode*> recent;
  uint64_t total = 0;
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    uint64_t t = estimate_tokens(**it);
    // Stops at the first turn that does not fit instead of skipping it, so the turns shown are an
    // unbroken run up to the newest. `total` is left as it was, and the summaries can use the
    // remaining room.
    if (total + t > limit) break;
    total += t;
    recent.push_back(*it);
  }
  std::reverse(recent.begin(), recent.end());
  std::vector<const MemoryNode*> earlier;
  for (const MemoryNode* s : view.summaries) {
    // Added before the check, which is harmless because the loop ends on overflow and `total` is
    // not read again. With a limit of 51 and 40 tokens of turns, a first summary of 10 fits at 50
    // and a second would reach 60.
    total += estimate_tokens(*s);
    if (total > limit) break;
    earlier.push_back(s);
  }

  std::vector<std::string> parts;
  if (!earlier.empty()) parts.push_back("### Earlier (summarized)\n" + joined_bodies(earlier));
  if (!recent.empty()) parts.push_back("### Recent\n" + joined_bodies(recent));
  if (parts.empty()) return std::nullopt;
  return fmt::format("## Recent Context\n{}", fmt::join(parts, "\n\n"));
}

// Expects the unfiltered turns if questions raised during interruptions and asides are to count. A
// stated uncertainty is enough alone, while a question word also needs a '?' somewhere in the
// turn.
std::optional<std::string> render_known_unknowns(const std::vector<const MemoryNode*>& turns) {
  std::vector<std::string> entries;
  for (const MemoryNode* t : turns) {
    std::string role = unicode_lower(t->key);
    // Any other role counts as a user, including a personal name used as the key.
    if (role == "system" || role == "assistant") continue;
    std::string b = unicode_lower(t->body);
    bool open = holds_any(b, kUncertainties) || (b.find('?') != std::string::npos && holds_any(b, kQuestionWords));
    if (!open) continue;
    std::string entry(trim_white_space(t->body));
    // Compares the trimmed text with its case kept, so "TBD" and "tbd" are two entries. The first
    // occurrence sets the place in the list.
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(std::move(entry));
  }
  if (entries.empty()) return std::nullopt;
  std::string out = "## Known Unknowns\n";
  for (size_t i = 0; i < entries.size(); ++i) out += fmt::format("{}- {}", i ? "\n" : "", entries[i]);
  return out;
}

}  // namespace vek::memgine
