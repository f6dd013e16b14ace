#include "platform/processor.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace ostrel {
namespace {

cpu_set_t Allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return set;
}

// The first processor outside the thread's set, or -1 when it may use every one.
int Outside(const cpu_set_t& ASet) {
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (!CPU_ISSET(cpu, &ASet)) return cpu;
  return -1;
}

TEST(ProcessorPin, KeepsTheThreadOnOneProcessorAndGivesItsSetBack) {
  // On a thread of its own, so that a failure leaves the test runner's set alone.
  std::thread([] {
    const cpu_set_t before = Allowed();
    const int cpu = CurrentProcessor();
    ASSERT_GE(cpu, 0);
    {
      const TProcessorPin pin(cpu);
      EXPECT_TRUE(pin.Pinned());
      const cpu_set_t during = Allowed();
      EXPECT_EQ(CPU_COUNT(&during), 1);
      EXPECT_TRUE(CPU_ISSET(cpu, &during));
      EXPECT_EQ(CurrentProcessor(), cpu);
    }
    const cpu_set_t after = Allowed();
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
  }).join();
}

// An operator's taskset while the pin holds is the thread's set from then on.
TEST(ProcessorPin, LeavesASetGivenMeanwhileAsItIs) {
  std::thread([] {
    const cpu_set_t before = Allowed();
    if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "needs two processors";
    const int cpu = CurrentProcessor();
    cpu_set_t other;
    CPU_ZERO(&other);
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (i != cpu && CPU_ISSET(i, &before)) CPU_SET(i, &other);
    {
      const TProcessorPin pin(cpu);
      ASSERT_TRUE(pin.Pinned());
      ASSERT_EQ(sched_setaffinity(0, sizeof other, &other), 0);
    }
    const cpu_set_t after = Allowed();
    EXPECT_TRUE(CPU_EQUAL(&other, &after));
  }).join();
}

TEST(ProcessorPin, DoesNothingForAProcessorTheThreadMayNotUse) {
  std::thread([] {
    const cpu_set_t before = Allowed();
    std::vector<int> refused = {-1, CPU_SETSIZE, 1 << 20};
    if (Outside(before) >= 0) refused.push_back(Outside(before));
    for (int cpu : refused) {
      const TProcessorPin pin(cpu);
      EXPECT_FALSE(pin.Pinned()) << cpu;
      const cpu_set_t during = Allowed();
      EXPECT_TRUE(CPU_EQUAL(&before, &during)) << cpu;
    }
  }).join();
}

}  // namespace
}  // namespace ostrel
