// Nodes handed back and out again per thread, across threads, and freed when a thread ends
// (in the sanitizer build, the leak check would report a list left behind).
#include "vek-base/recycling_allocator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vek {
namespace {

using Entry = std::pair<const int, std::string>;
using Map = std::map<int, std::string, std::less<>, RecyclingAllocator<Entry>>;

Map numbered(int from, int n) {
  Map m;
  for (int i = from; i < from + n; ++i) m.emplace(i, "value number " + std::to_string(i));
  return m;
}

TEST(RecyclingAllocator, AFreedNodeIsHandedOutAgainOnItsThreadAndArraysAreNot) {
  RecyclingAllocator<Entry> alloc;
  auto* node = alloc.allocate(1);
  alloc.deallocate(node, 1);
  auto* again = alloc.allocate(1);
  EXPECT_EQ(again, node);
  alloc.deallocate(again, 1);

  auto* array = alloc.allocate(3);
  alloc.deallocate(array, 3);
  EXPECT_EQ(alloc.allocate(1), node);  // the array did not join the list
  alloc.deallocate(node, 1);
}

TEST(RecyclingAllocator, ANodeFreedOnAnotherThreadIsHandedOutThere) {
  RecyclingAllocator<Entry> alloc;
  Entry* made = nullptr;
  std::thread([&] { made = alloc.allocate(1); }).join();
  Entry* first = nullptr;
  Entry* second = nullptr;
  std::thread([&] {
    alloc.deallocate(alloc.allocate(1), 1);  // this thread now keeps what it frees
    alloc.deallocate(made, 1);
    first = alloc.allocate(1);
    second = alloc.allocate(1);
    alloc.deallocate(first, 1);
    alloc.deallocate(second, 1);
  }).join();
  EXPECT_EQ(first, made);
  EXPECT_NE(second, made);
}

TEST(RecyclingAllocator, MapsMadeOnOneThreadAreFreedAndRemadeOnOthers) {
  std::vector<Map> made;
  std::thread maker([&] {
    for (int i = 0; i < 40; ++i) made.push_back(numbered(i * 1000, 1000));
  });
  maker.join();

  // More nodes than a thread keeps, so some go straight back to the heap; the rest are reused
  // for the new maps and the remainder freed as the thread ends.
  std::thread other([&] {
    for (auto& m : made) m.clear();
    for (int i = 0; i < 40; ++i) made[static_cast<size_t>(i)] = numbered(i, 10);
  });
  other.join();

  for (int i = 0; i < 40; ++i) {
    const Map& m = made[static_cast<size_t>(i)];
    ASSERT_EQ(m.size(), 10u);
    EXPECT_EQ(m.begin()->second, "value number " + std::to_string(i));
  }
  made.clear();
  EXPECT_EQ(numbered(7, 3).at(8), "value number 8");
}

}  // namespace
}  // namespace vek
