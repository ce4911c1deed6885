// The usable processors follow the affinity mask, as a `taskset` narrows it.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "vek-base/processors.hpp"

namespace vek {
namespace {

TEST(Processors, TheAffinityMaskBoundsTheCount) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_processors(), static_cast<size_t>(CPU_COUNT(&all)));
  // On a thread of its own, so the test's other threads keep their mask.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usable_processors(), 1u);
  }).join();
}

}  // namespace
}  // namespace vek
