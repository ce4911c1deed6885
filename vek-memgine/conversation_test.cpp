// The conversation sections: time order, interruption and aside filters, fitting, open questions.
#include "vek-memgine/detail/conversation.hpp"

#include <gtest/gtest.h>

namespace vek::memgine {
namespace {

// Turns and summaries share one clock, a second apart per call, so call order is time order unless
// a test changes `clock`.
struct Conversation : ::testing::Test {
  void turn(std::string body, std::string role = "user") { add(std::move(body), std::move(role), NodeKind::conversation_turn); }
  void summary(std::string body) { add(std::move(body), "summary", NodeKind::conversation_summary); }
  void add(std::string body, std::string role, NodeKind kind) {
    MemoryNode n;
    n.key = std::move(role);
    n.body = std::move(body);
    n.kind = kind;
    n.layer = MemoryLayer::conversation;
    n.created = base + std::chrono::seconds(clock++);
    m.graph.add_node(std::move(n));
  }
  // Runs the same two steps the renderer uses, and copies the bodies so that expected lists can be
  // written as plain strings.
  std::vector<std::string> kept() {
    std::vector<std::string> out;
    for (const MemoryNode* t : on_topic_turns(conversation_of(m).turns)) out.push_back(t->body);
    return out;
  }
  std::optional<std::string> recent(uint64_t budget) { return render_recent_context(conversation_of(m), m.config(), budget); }

  Memgine m;
  Timestamp base = now();
  int clock = 0;
};

TEST_F(Conversation, InterruptionsAreDroppedUpToTheTurnThatResumes) {
  // "hold on" starts the interruption, "fixed it" is lost within it, and "back to" ends it with a
  // turn that is itself kept.
  for (auto t : {"plan the release", "hold on, the build broke", "fixed it", "ok back to the release", "next"}) turn(t);
  EXPECT_EQ(kept(), (std::vector<std::string>{"plan the release", "ok back to the release", "next"}));
}

TEST_F(Conversation, AnInterruptionThatNeverResumesDropsTheRest) {
  // Both kinds of phrase in one turn: in the normal state only the interruption counts.
  for (auto t : {"a", "hold on, back to it later", "b", "c"}) turn(t);
  EXPECT_EQ(kept(), (std::vector<std::string>{"a"}));
}

TEST_F(Conversation, AsidesAreDroppedWithTheTurnsThatOpenAndCloseThem) {
  // The second aside opens with an upper-case tag, which checks that bodies are lower-cased before
  // matching. "last" survives because the first "that's enough" has already closed the first
  // aside.
  for (auto t : {"first", "[scope: try ideas]", "an idea", "that's enough", "last", "[SCOPE: test] again", "x", "that's enough"})
    turn(t);
  EXPECT_EQ(kept(), (std::vector<std::string>{"first", "last"}));
}

TEST_F(Conversation, TurnsAreOrderedByTimeNotInsertion) {
  turn("late");
  // Places the second turn five seconds before `base`, while the first sits at `base` itself.
  clock = -5;
  turn("early");
  EXPECT_EQ(kept(), (std::vector<std::string>{"early", "late"}));
}

TEST_F(Conversation, NewestTurnsThenOldestSummariesFitTheConversationShare) {
  summary(std::string(40, 's'));  // 10 tokens
  summary(std::string(40, 't'));  // 10 tokens
  turn(std::string(40, 'a'));     // 10 tokens
  turn(std::string(80, 'b'));     // 20 tokens
  turn(std::string(40, 'c'));     // 10 tokens
  // Budget 100: limit 30. Turns c and b (30) fit, a does not; no room is left for summaries.
  EXPECT_EQ(recent(100), "## Recent Context\n### Recent\n" + std::string(80, 'b') + "\n" + std::string(40, 'c'));
  // Budget 170: limit 51. All turns (40) and the first summary (50) fit.
  EXPECT_EQ(recent(170), "## Recent Context\n### Earlier (summarized)\n" + std::string(40, 's') + "\n\n### Recent\n" +
                             std::string(40, 'a') + "\n" + std::string(80, 'b') + "\n" + std::string(40, 'c'));
  // With a limit of 0 nothing fits, since even the shortest body is estimated at 1 token. The
  // result is then no section at all, not a bare heading.
  EXPECT_EQ(recent(0), std::nullopt);
}

// The limit is 30, so the 100-token turn ends the search at once. "short" would fit, but it is
// older and is not reached. Nothing has been spent by then, which leaves the 10-token summary its
// room.
TEST_F(Conversation, ANewestTurnOverTheLimitLeavesTheRoomToSummaries) {
  summary(std::string(40, 's'));
  turn("short");
  turn(std::string(400, 'x'));  // 100 tokens
  EXPECT_EQ(recent(100), "## Recent Context\n### Earlier (summarized)\n" + std::string(40, 's'));
}

TEST_F(Conversation, KnownUnknownsAreOpenQuestionsOfTheUser) {
  turn("  show me the file?  ");  // "how" inside "show"
  turn("we are not sure yet");
  // Roles are compared in lower case, so "Assistant" is skipped like "assistant", even though the
  // text would pass as a question.
  turn("What now?", "Assistant");
  turn("when is it due?", "system");
  turn("show me the file?");      // the same entry once trimmed
  // Has a question mark but none of the question words, so it is left out.
  turn("plain statement?");
  // Needs no question mark, and "bob" is neither the system nor the assistant, so it is listed.
  turn("tbd", "bob");
  auto view = conversation_of(m);
  EXPECT_EQ(render_known_unknowns(view.turns), "## Known Unknowns\n- show me the file?\n- we are not sure yet\n- tbd");
  Memgine empty;
  // Without entries the section is absent, heading included.
  EXPECT_EQ(render_known_unknowns(conversation_of(empty).turns), std::nullopt);
}

}  // namespace
}  // namespace vek::memgine
