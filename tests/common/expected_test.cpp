/*
 * Checks zi::Expected both ways: make returns either an owning pointer to 7 or the error "no", a
 * move-only value is taken out of an rvalue Expected, and the void form, default-built as success,
 * carries only an error.
 */
#include "common/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

zi::Expected<std::unique_ptr<int>, std::string> make(bool ok) {
  if (!ok) return zi::unexpected(std::string("no"));
  return std::make_unique<int>(7);
}

TEST(Expected, CarriesMoveOnlyValueOrError) {
  auto good = make(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(**good, 7);
  auto owned = std::move(good).value();
  EXPECT_EQ(*owned, 7);

  auto bad = make(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no");
}

TEST(Expected, VoidFormReportsOnlyTheError) {
  zi::Expected<void, int> ok;
  EXPECT_TRUE(ok);
  zi::Expected<void, int> bad = zi::unexpected(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), 3);
}

}  // namespace
