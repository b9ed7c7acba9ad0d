/*
 * Drives a mutex that remembers when a holder left by exception. The mark outlives the lock
 * itself, is reported through later guards and stays until it is cleared.
 */
#include "util/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {
TEST(PoisonMutex, ExceptionWhileHoldingPoisons) {
  util::PoisonMutex m;
  {
    auto guard = m.lock();
    EXPECT_FALSE(guard.was_poisoned());
  }
  EXPECT_FALSE(m.is_poisoned()) << "a normal release leaves it clean";

  try {
    // The guard is destroyed by the unwinding that starts under it, and that is what sets the
    // mark.
    auto guard = m.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  {
    auto guard = m.lock();  // still lockable: the lock itself was released
    EXPECT_TRUE(guard.was_poisoned());
    m.clear_poison();
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, GuardTakenDuringUnwindingIsNotBlamed) {
  util::PoisonMutex m;
  struct LocksInDestructor {
    util::PoisonMutex& m;
    // The exception is already in flight when this guard is taken, so the guarded section did not
    // cause it.
    ~LocksInDestructor() { auto guard = m.lock(); }
  };
  try {
    LocksInDestructor cleanup{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, ExcludesOtherThreads) {
  util::PoisonMutex m;
  // A plain int, protected by the mutex alone; lost updates would leave it below 4 * 10000.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto guard = m.lock();
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}
}  // namespace
