// The last action bearing an id: later positions win, texts decide when hashes collide.
#include <gtest/gtest.h>

#include <functional>

#include "vek-verify/detail/action_ids.hpp"

namespace vek::verify {
namespace {

ActionIds ids_of(std::initializer_list<std::string_view> texts) {
  ActionIds ids;
  for (auto t : texts) ids.push_back(t);
  return ids;
}

TEST(ActionIds, Texts) {
  const ActionIds ids = ids_of({"a", "", "long id beyond the short-string size"});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "a");
  EXPECT_EQ(ids[1], "");
  EXPECT_EQ(ids[2], "long id beyond the short-string size");
}

// Every hash gives the same answer: the hashes taken as the ids were copied (also across a
// join), the keyed one, one where all ids collide (the texts alone tell them apart), and one
// where only ids of one length collide.
TEST(ActionIds, LastOfSameId) {
  const std::function<uint64_t(std::string_view)> hashes[] = {
      KeyedHash{process_hash_key()},
      [](std::string_view) { return uint64_t{42}; },
      [](std::string_view id) { return uint64_t{id.size()}; },
  };
  const ActionIds ids = ids_of({"a", "b", "a", "cc", "b", "a", "dd", "cc"});
  struct Case {
    const char* name;
    std::vector<uint32_t> asked, last;
  } cases[] = {
      {"none asked", {}, {}},
      {"later positions win", {0, 1, 3}, {5, 4, 7}},
      {"the last is its own", {5, 6}, {5, 6}},
      {"an id asked twice", {2, 0, 2}, {5, 5, 5}},
      {"every position", {0, 1, 2, 3, 4, 5, 6, 7}, {5, 4, 5, 7, 4, 5, 6, 7}},
  };
  // The same ids read in two runs and joined, as a large proposal's are.
  ActionIds joined = ids_of({"a", "b", "a"});
  joined.append(ids_of({"cc", "b", "a", "dd", "cc"}));
  for (const auto& c : cases) {
    for (const auto& hash : hashes) EXPECT_EQ(ids.last_of_same_id(c.asked, hash), c.last) << c.name;
    EXPECT_EQ(ids.last_of_same_id(c.asked), c.last) << c.name;
    EXPECT_EQ(joined.last_of_same_id(c.asked), c.last) << c.name << ", joined";
  }
}

// More distinct ids than one batch of probes and a table that grows past its first size.
TEST(ActionIds, ManyIds) {
  ActionIds ids;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 1000; ++i) ids.push_back("id" + std::to_string(i));
  std::vector<uint32_t> asked, last;
  for (uint32_t i = 0; i < 1000; i += 3) {
    asked.push_back(i);
    last.push_back(i + 1000);
  }
  EXPECT_EQ(ids.last_of_same_id(asked), last);
  EXPECT_EQ(ids.last_of_same_id(asked, [](std::string_view id) { return uint64_t{id.size()}; }), last);
}

}  // namespace
}  // namespace vek::verify
