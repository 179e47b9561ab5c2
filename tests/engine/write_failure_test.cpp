// Catalogue writes that fail as on a full disk: what the passes show, and how
// they catch up once writes succeed again.
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/full_disk.h"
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

  bool connect() {
    auto task = [](std::shared_ptr<Engine> engine) -> asio::awaitable<bool> {
      auto connected = co_await engine->connect(std::string("https://zezevid.com/upload#") + kToken);
      co_return connected.has_value();
    };
    return run(rt_, task(engine_)).value_or(false);
  }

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

// The data folder's disk is full when the program starts, with a batch left
// uploading: the engine starts and says why nothing moves. Once there is room
// the open's fix-up runs before any batch is taken, each photo goes once, and
// uploads paused before the start stay paused.
TEST_F(WriteFailureTest, AFullDiskAtStartIsToldAndTheLeftBatchGoesOnceThereIsRoom) {
  const struct {
    const char* name;
    // The crashed run's connection keeps the write-ahead log in use, as its
    // files stay; after a quit the log's index must be made again.
    bool crashed;
    bool paused;
    const char* notice;
  } cases[] = {
      {"after a crash", true, false, kFull},
      {"after a quit while paused", false, true, "Could not write the catalogue: disk I/O error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FullDisk disk;
    const auto slots_before = fake_.count(Route::UploadUrls);
    const auto sent_before = fake_.count(Route::Storage);
    engine_.reset();
    ASSERT_NO_FATAL_FAILURE(open(dir_ / c.name));
    connect_event("demo");
    const auto a = queue(photo(folder_ / "a.jpg", 100), "demo");
    const auto b = queue(photo(folder_ / "b.jpg", 200, kNow - 60, 'y'), "demo");
    engine_->set_paused(c.paused);
    engine_.reset();
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> left(nullptr, &sqlite3_close);
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((dir_ / c.name / "uploader.db").c_str(), &db), SQLITE_OK);
      left.reset(db);
    }
    ASSERT_EQ(sqlite3_exec(left.get(), "UPDATE files SET status = 'uploading'", nullptr, nullptr, nullptr), SQLITE_OK);
    if (!c.crashed) left.reset();
    disk.fill();
    // Its connections go before the disk does.
    const std::unique_ptr<std::shared_ptr<Engine>, void (*)(std::shared_ptr<Engine>*)> close_first(
        &engine_, [](std::shared_ptr<Engine>* engine) { engine->reset(); });

    ASSERT_NO_FATAL_FAILURE(open(dir_ / c.name));
    engine_->set_tokens({{"demo", kToken}});
    EXPECT_EQ(engine_->notice(), c.notice);
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(engine_->notice(), c.notice);
    EXPECT_EQ(fake_.count(Route::UploadUrls), slots_before);

    disk.make_room();
    // The open is finished by a command's write (Pause) before anything else
    // it writes, or else by the pass, which then reads the setting it could
    // not; the pass tells, though it takes nothing.
    if (!c.paused) engine_->set_paused(true);
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(engine_->paused());
    EXPECT_EQ(file(a).status, "queued");
    EXPECT_EQ(engine_->notice(), "");
    engine_->set_paused(false);
    EXPECT_EQ(pass(), 2u);
    EXPECT_EQ(file(a).status, "uploaded");
    EXPECT_EQ(file(b).status, "uploaded");
    EXPECT_EQ(engine_->notice(), "");
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(fake_.count(Route::Storage) - sent_before, 2u);
  }
}

// A confirmed batch, and then a connect, clear what the service's answers
// said, never a notice whose cause still stands: not while the batch's outcome
// is written, nor after. A service notice set over such a notice goes, and
// the one it covered shows again.
struct StandingCase {
  const char* name;
  bool catalogue;  // else the keyring
  bool covered;    // a photo of the batch meets a busy storage after the cause came
};

void PrintTo(const StandingCase& c, std::ostream* os) { *os << c.name; }

class StandingNoticeTest : public WriteFailureTest, public ::testing::WithParamInterface<StandingCase> {};

TEST_P(StandingNoticeTest, StaysThroughAConfirmedBatchAndAConnect) {
  const StandingCase& c = GetParam();
  const std::string cause = c.catalogue ? kFull : kKeyring;
  queue(photo(folder_ / "a.jpg", 100), "demo");
  if (c.covered) {
    queue(photo(folder_ / "b.jpg", 200, kNow - 60, 'y'), "demo");
    fake_.push(Route::Storage, Reply::message(503, "Busy."));
  }
  // The catalogue's cause stands when the batch's outcome cannot be written either.
  if (c.catalogue) fail("UPDATE ON files WHEN OLD.status = 'uploading'");

  // The cause comes once the batch is taken, while its photos go to the storage.
  struct Seen {
    Engine* engine = nullptr;
    std::atomic<bool> caused{false};
    std::mutex mutex;
    std::vector<std::string> notices;  // at each catalogue statement after that
  } seen;
  seen.engine = engine_.get();
  fake_.on_received([&](const Received& r) {
    if (r.route != Route::Storage || seen.caused.exchange(true)) return;
    const DbError full{SQLITE_FULL, "database or disk is full"};
    if (c.catalogue)
      engine_->wrote(&full);
    else
      engine_->set_notice(kKeyring);
  });
  sqlite3_trace_v2(
      engine_->store()->handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void*, void*) {
        auto* seen = static_cast<Seen*>(context);
        if (seen->caused.load()) {
          std::lock_guard lock(seen->mutex);
          seen->notices.push_back(seen->engine->notice());
        }
        return 0;
      },
      &seen);

  EXPECT_EQ(pass(), c.covered ? 2u : 1u);
  sqlite3_trace_v2(engine_->store()->handle(), 0, nullptr, nullptr);
  EXPECT_EQ(fake_.count(Route::UploadComplete), 1u);
  ASSERT_FALSE(seen.notices.empty());
  EXPECT_EQ(seen.notices, std::vector<std::string>(seen.notices.size(), cause));
  EXPECT_EQ(engine_->notice(), cause);

  ASSERT_TRUE(connect());
  EXPECT_EQ(engine_->notice(), cause);
}

INSTANTIATE_TEST_SUITE_P(Causes, StandingNoticeTest,
                         ::testing::Values(StandingCase{"keyring", false, false},
                                           StandingCase{"keyring_covered", false, true},
                                           StandingCase{"catalogue", true, false},
                                           StandingCase{"catalogue_covered", true, true}),
                         [](const ::testing::TestParamInfo<StandingCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zi::testing
