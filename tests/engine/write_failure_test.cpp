// Catalogue writes that fail as on a full disk: what the passes show, and how
// they catch up once writes succeed again.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace zi::testing {
namespace {

constexpr const char* kFull = "Could not write the catalogue: database or disk is full";
constexpr const char* kKeyring = "Waiting for the keyring. Photos upload once it's unlocked.";

class WriteFailureTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    connect_event("demo");
    add_source(folder_, "demo");
  }

  // From now on the statements that `what` names fail with the message of a
  // full disk; only the engine's own connection sees the trigger.
  void fail(const std::string& what) {
    ASSERT_EQ(sql("CREATE TEMP TRIGGER full BEFORE " + what +
                  " BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END"),
              "");
  }
  void make_room() { ASSERT_EQ(sql("DROP TRIGGER temp.full"), ""); }

  std::optional<std::size_t> pass() { return run(rt_, engine_->upload_pass()); }

  TestClock clock_;
  const std::filesystem::path folder_ = photos_ / "demo";
};

TEST_F(WriteFailureTest, TheScanPassShowsAFailedWriteAndRecordsOnceWritesSucceed) {
  fail("INSERT ON files");
  photo(folder_ / "a.jpg", 100);
  photo(folder_ / "b.jpg", 200, kNow - 60, 'y');
  for (int pass = 0; pass < 2; ++pass) {
    engine_->scan();
    EXPECT_EQ(file_count(), 0);
    EXPECT_EQ(engine_->status().notice, kFull);
  }

  make_room();
  engine_->scan();
  EXPECT_EQ(file_count(), 2);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM files WHERE status = 'queued'"), 2);
  EXPECT_EQ(engine_->status().notice, "");

  // A write that succeeds clears only the notice of a failed write.
  engine_->set_notice(kKeyring);
  photo(folder_ / "c.jpg", 300, kNow - 60, 'z');
  engine_->scan();
  EXPECT_EQ(file_count(), 3);
  EXPECT_EQ(engine_->notice(), kKeyring);
}

// What happens to the photos of a batch whose closing writes fail.
struct StrandedCase {
  const char* name;
  std::function<void(Engine&, FakeService&)> setup;
  std::string settled;  // the rows' status once writes succeed again
  std::uint64_t confirmed;
  std::size_t sent_again;  // storage requests of the passes after that
  std::uint64_t confirmed_at_end;
  // What the service's answers said, which shows again once the catalogue's
  // notice goes.
  std::string service_notice;
};

void PrintTo(const StrandedCase& c, std::ostream* os) { *os << c.name; }

class StrandedBatchTest : public WriteFailureTest, public ::testing::WithParamInterface<StrandedCase> {};

TEST_P(StrandedBatchTest, GoesBackOnceWritesSucceedAndNoPhotoReachesTheEventTwice) {
  const StrandedCase& c = GetParam();
  const auto a = queue(photo(folder_ / "a.jpg", 100), "demo");
  const auto b = queue(photo(folder_ / "b.jpg", 200), "demo");
  if (c.setup) c.setup(*engine_, fake_);
  // Taking the batch works; every write that ends an upload fails.
  fail("UPDATE ON files WHEN OLD.status = 'uploading'");

  EXPECT_EQ(pass(), 2u);
  EXPECT_EQ(file(a).status, "uploading");
  EXPECT_EQ(file(b).status, "uploading");
  EXPECT_EQ(engine_->notice(), kFull);
  EXPECT_EQ(engine_->session_uploaded(), c.confirmed);
  // Still failing: nothing is settled, and nothing more is taken.
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(file(a).status, "uploading");
  EXPECT_EQ(engine_->notice(), kFull);
  const auto sent = fake_.count(Route::Storage);

  // A row that another batch is sending is not this batch's to settle.
  const auto other = queue(photo(folder_ / "other.jpg", 300), "demo");
  ASSERT_EQ(sql("UPDATE files SET status = 'uploading' WHERE id = " + std::to_string(other)), "");

  // Settled by the next pass, even a paused one.
  make_room();
  engine_->set_paused(true);
  EXPECT_EQ(pass(), 0u);
  for (const auto id : {a, b}) {
    SCOPED_TRACE(id);
    const FileRecord f = file(id);
    EXPECT_EQ(f.status, c.settled);
    if (c.settled == "uploaded") {
      EXPECT_TRUE(f.tovran_uuid.starts_with("tv-")) << f.tovran_uuid;
    }
    EXPECT_EQ(f.attempts, 0);
  }
  EXPECT_EQ(file(other).status, "uploading");
  EXPECT_EQ(engine_->notice(), c.service_notice);

  engine_->set_paused(false);
  while (pass().value_or(0) != 0) {
  }
  EXPECT_EQ(fake_.count(Route::Storage) - sent, c.sent_again);
  EXPECT_EQ(engine_->session_uploaded(), c.confirmed_at_end);
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnd, StrandedBatchTest,
    ::testing::Values(
        StrandedCase{"confirmed", nullptr, "uploaded", 2, 0, 2, ""},
        StrandedCase{"report_failed",
                     [](Engine&, FakeService& fake) { fake.push(Route::UploadComplete, Reply::message(500, "Oops.")); },
                     "queued", 0, 2, 2, "Oops."},
        StrandedCase{"storage_refused",
                     [](Engine&, FakeService& fake) {
                       fake.set_handler(Route::Storage, [](const Received&) { return Reply::message(403, "x"); });
                     },
                     "queued", 0, 2, 0, ""},
        StrandedCase{"no_token", [](Engine& engine, FakeService&) { engine.set_tokens({}); }, "queued", 0, 0, 0,
                     kLinkOffText}),
    [](const ::testing::TestParamInfo<StrandedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zi::testing
