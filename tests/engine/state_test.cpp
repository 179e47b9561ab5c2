// Making the engine, pausing and resuming, disconnecting an event, restarting.
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace zi::testing {
namespace {

using StateTest = EngineTest;

// A fresh catalogue must start unpaused, with an empty notice, a zero session upload count, no
// tokens and no rows at all in the settings table.
TEST_F(StateTest, NewCatalogueStartsUnpausedWithNothingInIt) {
  EXPECT_FALSE(engine_->paused());
  EXPECT_EQ(engine_->notice(), "");
  EXPECT_EQ(engine_->session_uploaded(), 0u);
  EXPECT_TRUE(engine_->tokens().empty());
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM settings"), 0);
}

// Only the exact stored text "1" means paused; "true", "0", an empty value and "1" with a leading
// or trailing space all read as unpaused.
TEST_F(StateTest, OnlyTheStoredTextOneStartsPaused) {
  const struct {
    const char* stored;
    bool paused;
  } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"1 ", false}, {" 1", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("stored \"") + c.stored + "\"");
    // INSERT OR REPLACE overwrites the previous case's 'paused' row, and reopen() then makes the
    // engine read that value again at startup.
    ASSERT_EQ(sql(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('paused', '") +
                  c.stored + "')"),
              "");
    reopen();
    EXPECT_EQ(engine_->paused(), c.paused);
  }
}

// A regular file named "plain" stands where a folder is needed, so nothing below it can be created
// and Store::open fails.
TEST_F(StateTest, DataFolderThatCannotBeMadeGivesTheCatalogueError) {
  write_file(dir_ / "plain", 1);
  const auto below_file = dir_ / "plain" / "data";
  auto expected = Store::open(below_file);
  ASSERT_FALSE(expected);
  ASSERT_FALSE(expected.error().message.empty());

  // The engine's error must be the fixed prefix plus exactly the store's own message, so the
  // expected text comes from the same failing Store::open call.
  auto made = Engine::create(below_file, fake_.base_url(), rt_, options());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Could not open the uploader's data: " + expected.error().message);
}

// Resuming while already unpaused still wakes queued files and still writes "0" to the settings
// table.
TEST_F(StateTest, ResumingWakesEveryQueuedFileEvenWhenNotPaused) {
  const auto a = queued_photo("a.jpg");
  const auto b = queued_photo("b.jpg");
  const auto failed = queued_photo("c.jpg");
  // The next_try of 2000000000 lies far in the future, so any reset to 0 is plain to see. Setting
  // attempts to 3 lets the test check that waking a file keeps its attempt count.
  ASSERT_EQ(sql("UPDATE files SET next_try = 2000000000, attempts = 3"), "");
  ASSERT_EQ(sql("UPDATE files SET status = 'failed' WHERE id = " + std::to_string(failed)), "");
  ASSERT_FALSE(engine_->paused());

  engine_->set_paused(false);

  EXPECT_FALSE(engine_->paused());
  EXPECT_EQ(file(a).next_try, 0);
  EXPECT_EQ(file(b).next_try, 0);
  EXPECT_EQ(file(a).attempts, 3);
  // The failed file keeps its next_try, so only queued files are woken.
  EXPECT_EQ(file(failed).next_try, 2000000000);
  EXPECT_EQ(sql_text("SELECT value FROM settings WHERE key = 'paused'"), "0");
}

// Pausing writes "1", survives a reopen and shows in status(); resuming must also be written, or
// the next reopen would come back paused.
TEST_F(StateTest, PauseIsKeptAcrossARestartAndResumeToo) {
  engine_->set_paused(true);
  EXPECT_TRUE(engine_->paused());
  EXPECT_EQ(sql_text("SELECT value FROM settings WHERE key = 'paused'"), "1");
  reopen();
  EXPECT_TRUE(engine_->paused());
  EXPECT_TRUE(engine_->status().paused);

  engine_->set_paused(false);
  reopen();
  EXPECT_FALSE(engine_->paused());
}

// With the settings table dropped, the write fails, yet the in-memory flag still flips. Pausing
// leaves next_try alone, while resuming still resets it to 0.
TEST_F(StateTest, FlagChangesAndFilesWakeWhenTheSettingCannotBeWritten) {
  const auto a = queued_photo("a.jpg");
  ASSERT_EQ(sql("UPDATE files SET next_try = 2000000000"), "");
  ASSERT_EQ(sql("DROP TABLE settings"), "");

  engine_->set_paused(true);
  EXPECT_TRUE(engine_->paused());
  EXPECT_EQ(file(a).next_try, 2000000000);
  engine_->set_paused(false);
  EXPECT_FALSE(engine_->paused());
  EXPECT_EQ(file(a).next_try, 0);
}

// Two events with files of every status, sources and tokens.
class DisconnectTest : public EngineTest {
 protected:
  // For each of e1 and e2, SetUp connects the event, adds a source under photos_/event and makes
  // one file per status. The notice is set last so the tests can check that disconnect leaves it
  // alone.
  void SetUp() override {
    EngineTest::SetUp();
    for (const std::string event : {"e1", "e2"}) {
      connect_event(event);
      add_source(photos_ / event, event);
      for (const std::string status : {"queued", "uploading", "uploaded", "failed", "skipped", "rejected"}) {
        const auto id = queued_photo(status + ".jpg", event);
        // queued_photo makes queued files, so this update gives each file its status.
        ASSERT_EQ(sql("UPDATE files SET status = '" + status + "' WHERE id = " + std::to_string(id)), "");
      }
    }
    engine_->set_notice("earlier notice");
  }

  std::vector<std::string> statuses_of(const std::string& event) {
    std::vector<std::string> out;
    for (const auto& f : files())
      if (f.event_code == event) out.push_back(f.status);
    return out;
  }
};

// Disconnecting e1 drops only its queued and failed files; its uploading, uploaded, skipped and
// rejected files stay, as do all of e2's.
TEST_F(DisconnectTest, ForgetsTokenWaitingFilesSourcesAndConnectionOnly) {
  engine_->disconnect("e1");

  EXPECT_EQ(engine_->tokens(), (TokenMap{{"e2", kToken}}));
  EXPECT_EQ(statuses_of("e1"), (std::vector<std::string>{"uploading", "uploaded", "skipped", "rejected"}));
  EXPECT_EQ(statuses_of("e2").size(), 6u);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sources WHERE event_code = 'e1'"), 0);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM connections WHERE event_code = 'e1'"), 0);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sources WHERE event_code = 'e2'"), 1);
  EXPECT_TRUE(connection_active("e2"));
  EXPECT_EQ(engine_->notice(), "earlier notice");

  // What stays of e1 still counts and is still listed.
  const Status s = engine_->status();
  // Each count adds both events: queued and failed are 1 (e2 only), and each other status is 2
  // (one per event).
  EXPECT_EQ(s.counts.queued, 1);
  EXPECT_EQ(s.counts.failed, 1);
  EXPECT_EQ(s.counts.uploading, 2);
  EXPECT_EQ(s.counts.uploaded, 2);
  EXPECT_EQ(s.counts.skipped, 2);
  EXPECT_EQ(s.counts.rejected, 2);
  ASSERT_EQ(s.sources.size(), 1u);
  EXPECT_EQ(s.sources[0].event_code, "e2");
  ASSERT_EQ(s.connections.size(), 1u);
  int e1_listed = 0;
  for (const auto& r : s.recent) e1_listed += r.event_code == "e1";
  EXPECT_EQ(e1_listed, 3);  // uploading, uploaded, rejected; skipped files are never listed
}

TEST_F(DisconnectTest, UnknownEventChangesNothing) {
  const auto before = files();
  // The JSON of the whole status is a single snapshot for checking that nothing visible changed.
  const auto status_before = engine_->status().to_json();

  engine_->disconnect("nope");

  EXPECT_EQ(engine_->tokens().size(), 2u);
  EXPECT_EQ(files().size(), before.size());
  EXPECT_EQ(engine_->status().to_json(), status_before);
}

TEST_F(DisconnectTest, TokenGoesEvenWhenTheCatalogueFails) {
  // Dropping the sources table makes disconnect's source step fail partway.
  ASSERT_EQ(sql("DROP TABLE sources"), "");
  engine_->disconnect("e1");
  EXPECT_EQ(engine_->tokens(), (TokenMap{{"e2", kToken}}));
  // The files went before the failing statement; the connection stays.
  EXPECT_EQ(statuses_of("e1"), (std::vector<std::string>{"uploading", "uploaded", "skipped", "rejected"}));
  EXPECT_TRUE(connection_active("e1"));
}

// A restart must put uploading files back to queued and change nothing else, not even updated_at.
TEST_F(StateTest, RestartPutsInterruptedUploadsBackAsTheyWere) {
  connect_event("demo");
  const auto a = queued_photo("a.jpg");
  const auto b = queued_photo("b.jpg");
  ASSERT_EQ(sql("UPDATE files SET error = 'Busy.', attempts = 2, next_try = 5 WHERE id = " +
                std::to_string(a)),
            "");
  // take_batch(12) with two queued files returns both and marks them uploading.
  auto batch = engine_->store()->take_batch(12);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  ASSERT_EQ(file(a).status, "uploading");
  ASSERT_EQ(file(a).error, "");  // taking the batch empties the error
  // b's error is set after the batch is taken, so the restart has to keep the stored error and not
  // clear it.
  ASSERT_EQ(sql("UPDATE files SET error = 'kept' WHERE id = " + std::to_string(b)), "");
  const auto before_a = file(a);
  const auto before_b = file(b);

  reopen();

  for (const auto& [before, after] : {std::pair{before_a, file(a)}, std::pair{before_b, file(b)}}) {
    EXPECT_EQ(after.status, "queued");
    EXPECT_EQ(after.error, before.error);
    EXPECT_EQ(after.attempts, before.attempts);
    EXPECT_EQ(after.next_try, before.next_try);
    EXPECT_EQ(after.updated_at, before.updated_at);
  }
  // a's attempts and next_try, set before the batch was taken, survive both take_batch and the
  // restart.
  EXPECT_EQ(file(a).attempts, 2);
  EXPECT_EQ(file(a).next_try, 5);
}

}  // namespace
}  // namespace zi::testing
