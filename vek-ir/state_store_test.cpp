// State store: copies in and out, history, restore, and concurrent writers against restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "vek-ir/state_store.hpp"

namespace vek::ir {
namespace {

using json::Value;

TEST(StateStore, NewStoreIsEmpty) {
  StateStore s;
  EXPECT_FALSE(s.get("a"));
  EXPECT_FALSE(s.exists("a"));
  EXPECT_FALSE(s.is_pending("a"));
  EXPECT_TRUE(s.keys().empty());
  EXPECT_EQ(s.history_len(), 0u);
  EXPECT_TRUE(s.changes_since(0).empty());
  EXPECT_TRUE(s.snapshot().empty());
}

TEST(StateStore, SetRecordsChanges) {
  StateStore s;
  Timestamp before = vek::now();
  StateChange c1 = s.set("a", 1, "python");
  EXPECT_EQ(c1.key, "a");
  EXPECT_FALSE(c1.old);
  EXPECT_EQ(c1.new_value, Value(1));
  EXPECT_EQ(c1.actor, "python");
  EXPECT_GE(c1.timestamp, before);
  StateChange c2 = s.set("a", 1, "act1");
  EXPECT_EQ(c2.old, Value(1));
  EXPECT_EQ(c2.new_value, Value(1));
  EXPECT_EQ(s.history_len(), 2u);
  EXPECT_EQ(s.changes_since(0), (std::vector<StateChange>{c1, c2}));

  s.set("n", Value(), "python");
  EXPECT_TRUE(s.exists("n"));
  ASSERT_TRUE(s.get("n"));
  EXPECT_TRUE(s.get("n")->is_null());

  // Reads are copies: changing one leaves the store as it was.
  s.set("obj", Value::object({{"x", 1}}), "python");
  auto copy = s.get("obj");
  (*copy)["x"] = 2;
  EXPECT_EQ(s.get("obj"), Value::object({{"x", 1}}));
}

TEST(StateStore, ChangesSinceBounds) {
  StateStore s;
  s.set("a", 1, "p");
  s.set("b", 2, "p");
  s.set("c", 3, "p");
  EXPECT_TRUE(s.changes_since(5).empty());
  EXPECT_TRUE(s.changes_since(3).empty());
  auto tail = s.changes_since(1);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].key, "b");
  EXPECT_EQ(tail[1].key, "c");
}

TEST(StateStore, RestoreReplacesMapAndCutsHistory) {
  StateStore s;
  s.set("a", 1, "p");
  StateMap snap = s.snapshot();
  size_t n = s.history_len();
  s.set("b", 2, "p");
  s.set("a", 5, "p");
  s.restore(snap, n);
  EXPECT_FALSE(s.exists("b"));
  EXPECT_EQ(s.get("a"), Value(1));
  EXPECT_EQ(s.history_len(), n);
  EXPECT_TRUE(s.changes_since(n).empty());

  s.set("b", 2, "p");
  s.set("c", 3, "p");
  s.restore(s.snapshot(), 10);  // longer than the history: history untouched
  EXPECT_EQ(s.history_len(), 3u);
  StateMap other = new_state_map();
  other.emplace("z", 9);
  s.restore(other, 0);
  EXPECT_EQ(s.history_len(), 0u);
  EXPECT_EQ(s.keys(), std::vector<std::string>{"z"});
}

// Undoing a caller's writes gives back what it changed and leaves what others wrote meanwhile:
// values and history entries alike.
TEST(StateStore, UndoTakesBackOnlyTheLoggedWrites) {
  StateStore s;
  s.set("kept", 0, "python");
  s.set("changed", "before", "python");
  const size_t start = s.history_len();
  WriteLog log;
  s.set_logged("changed", 1, "a", vek::now(), log);
  s.set("other", 7, "python");  // another writer, between the logged ones
  s.set_logged("changed", 2, "b", vek::now(), log);
  s.set_logged("new", true, "b", vek::now(), log);
  s.set("changed", 3, "python");
  EXPECT_EQ(log.size(), 3u);
  StateMap before = s.snapshot_at(start);
  EXPECT_EQ((std::map<std::string, Value>(before.begin(), before.end())),
            (std::map<std::string, Value>{{"kept", 0}, {"changed", "before"}}));

  s.undo(log);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(s.get("changed"), Value("before"));
  EXPECT_FALSE(s.exists("new"));
  EXPECT_EQ(s.get("other"), Value(7));
  EXPECT_EQ(s.get("kept"), Value(0));
  std::vector<std::string> actors;
  for (const auto& c : s.changes_since(start)) actors.push_back(c.key + "@" + c.actor);
  EXPECT_EQ(actors, (std::vector<std::string>{"other@python", "changed@python"}));
  s.undo(log);  // an empty log changes nothing
  EXPECT_EQ(s.history_len(), start + 2);
}

// A restore that cut a logged write's history entry has already replaced what it wrote: undoing
// the log leaves that key as the restore made it, and still takes back the later writes.
TEST(StateStore, UndoLeavesWritesARestoreCut) {
  StateStore s;
  s.set("x", "before", "python");
  WriteLog log;
  s.set_logged("x", 1, "a", vek::now(), log);
  StateMap restored = new_state_map();
  restored.emplace("x", Value("restored"));
  s.restore(std::move(restored), 1);
  s.set_logged("y", 2, "b", vek::now(), log);
  s.undo(log);
  EXPECT_EQ(s.get("x"), Value("restored"));
  EXPECT_FALSE(s.exists("y"));
  EXPECT_EQ(s.history_len(), 1u);
}

TEST(StateStore, KeyOrderIsNeitherSortedNorShared) {
  StateStore a, b;
  for (int i = 0; i < 64; ++i) {
    a.set("key" + std::to_string(i), i, "p");
    b.set("key" + std::to_string(i), i, "p");
  }
  auto ka = a.keys(), kb = b.keys();
  EXPECT_EQ(ka.size(), 64u);
  EXPECT_FALSE(std::is_sorted(ka.begin(), ka.end()));
  EXPECT_NE(ka, kb);
  auto sa = ka, sb = kb;
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  EXPECT_EQ(sa, sb);
}

// A write racing a restore keeps its value and its change record together: both are undone
// (it landed before the restore) or both survive (after). Only this thread restores, so a key
// seen present must have its record in the history.
TEST(StateStore, RestoreNeverSeparatesAValueFromItsRecord) {
  StateStore s;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) s.set("w", i, "writer");
  });
  int seen = 0;
  for (int round = 0; round < 50000; ++round) {
    s.restore(new_state_map(), 0);
    if (s.exists("w")) {
      ++seen;
      ASSERT_GT(s.history_len(), 0u) << "round " << round;
    }
  }
  stop = true;
  writer.join();
  (void)seen;
}

}  // namespace
}  // namespace vek::ir
