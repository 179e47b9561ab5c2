// Replacing the clock in tests, and the system clock's own reading.
#include <gtest/gtest.h>

#include <chrono>

#include "store/clock.h"

namespace zi {
namespace {

// The second count is read before the call under test, so the whole-second reading can equal it
// but never fall below it; five seconds of slack covers a slow run.
TEST(Clock, ReadsTheSystemClockInWholeSeconds) {
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto now = clock::now_seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 5);
}

TEST(Clock, OverridesNestAndRestore) {
  auto real = clock::now_seconds();
  {
    clock::ScopedOverride fixed(100);
    EXPECT_EQ(clock::now_seconds(), 100);
    {
      int calls = 0;
      // A function override is called on each read, so the post-increment gives 200 and then 201;
      // leaving this block hands reading back to the fixed 100.
      clock::ScopedOverride counting([&] { return 200 + calls++; });
      EXPECT_EQ(clock::now_seconds(), 200);
      EXPECT_EQ(clock::now_seconds(), 201);
    }
    EXPECT_EQ(clock::now_seconds(), 100);
  }
  EXPECT_GE(clock::now_seconds(), real);
}

}  // namespace
}  // namespace zi
