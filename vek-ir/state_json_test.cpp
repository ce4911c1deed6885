// The state methods' texts.
#include <gtest/gtest.h>

#include "records/json/json.hpp"
#include "vek-ir/detail/state_json.hpp"

namespace vek::ir {
namespace {

// Runs one store through writes, reads and a snapshot as JSON text, each step relying on the
// writes before it.
TEST(StateJson, SetGetAndSnapshot) {
  StateStore s;
  EXPECT_EQ(state_snapshot_json(s), "{}");
  EXPECT_EQ(state_get_json(s, "missing"), "null");
  ASSERT_TRUE(state_set_json(s, "n", "1"));
  EXPECT_EQ(state_get_json(s, "n"), "1");
  // The spaces around the text are dropped, since the parsed value is what gets stored.
  ASSERT_TRUE(state_set_json(s, "s", " \"on\" "));
  EXPECT_EQ(state_get_json(s, "s"), "\"on\"");
  ASSERT_TRUE(state_set_json(s, "z", "null"));
  EXPECT_EQ(state_get_json(s, "z"), "null");
  // Only existence tells this stored null from a missing key.
  EXPECT_TRUE(s.exists("z"));
  EXPECT_EQ(s.changes_since(0)[0].actor, "python");

  auto bad = state_set_json(s, "n", "{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(bad.error().kind, ErrorKind::value);
  EXPECT_EQ(state_get_json(s, "n"), "1");
  // Three writes succeeded; the rejected one left no entry.
  EXPECT_EQ(s.history_len(), 3u);

  // Parsed back because the snapshot's key order is not stable.
  auto snap = json::parse(state_snapshot_json(s));
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, json::Value::object({{"n", 1}, {"s", "on"}, {"z", json::Value()}}));
}

}  // namespace
}  // namespace vek::ir
