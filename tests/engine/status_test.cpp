// The status snapshot: its fallbacks, the card list, snapshots taken while
// both tasks run, and the kept snapshot with what moves it on.
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "scan/scan.h"

namespace zi::testing {
namespace {

using StatusTest = EngineTest;

// Collects the card paths in the snapshot's own order, so comparisons check the order as well as
// which cards are listed.
std::vector<std::string> card_paths(const Status& s) {
  std::vector<std::string> out;
  for (const auto& c : s.cards) out.push_back(c.path);
  return out;
}

// With an empty catalogue and no volumes, every list is empty, every count is zero and the notice
// is an empty string. The paused flag then follows set_paused at once.
TEST_F(StatusTest, EmptyCatalogueAndNothingMounted) {
  EXPECT_EQ(engine_->status().to_json(),
            R"({"connections":[],"paused":false,"notice":"","counts":{"queued":0,"uploading":0,)"
            R"("uploaded":0,"failed":0,"skipped":0,"rejected":0},"session_uploaded":0,"sources":[],)"
            R"("cards":[],"recent":[]})");
  engine_->set_paused(true);
  EXPECT_TRUE(engine_->status().paused);
}

TEST_F(StatusTest, EveryMemberInItsPlace) {
  TestClock clock;
  // Checks each member's place in the exact JSON. The quotes in the notice come back escaped as \"
  // inside the JSON string.
  connect_event("e1");
  std::filesystem::create_directories(volumes_ / "CARD" / "DCIM");
  add_source(photos_ / "s1", "e1");
  photo(photos_ / "s1" / "a.jpg", 7);
  // The scan records a.jpg as queued, so queued is 1, the source shows found 1 and waiting 1, and
  // recent holds the one row. CARD is not a source, so it is listed with 0 photos.
  engine_->scan();
  engine_->set_notice("Hello \"you\"");

  EXPECT_EQ(engine_->status().to_json(),
            R"({"connections":[{"event_code":"e1","event_name":"Event e1","studio":"Studio",)"
            R"("link_name":"Link","active":true}],"paused":false,"notice":"Hello \"you\"",)"
            R"("counts":{"queued":1,"uploading":0,"uploaded":0,"failed":0,"skipped":0,"rejected":0},)"
            R"("session_uploaded":0,"sources":[{"id":1,"path":")" +
                (photos_ / "s1").string() +
                R"(","event_code":"e1","event_name":"Event e1","kind":"folder","found":1,)"
                R"("uploaded":0,"waiting":1,"failed":0}],"cards":[{"path":")" +
                (volumes_ / "CARD" / "DCIM").string() +
                R"(","name":"CARD","photos":0}],"recent":[{"id":1,"path":")" +
                (photos_ / "s1" / "a.jpg").string() +
                R"(","size":7,"event_code":"e1","status":"queued","error":""}]})");
}

TEST_F(StatusTest, CardsAreListedInVolumeOrderUntilTheyAreSources) {
  for (const char* name : {"ZETA", "alpha", "Mid"})
    std::filesystem::create_directories(volumes_ / name / "DCIM");
  // A volume without a DCIM folder is not a card, so only three cards are expected.
  std::filesystem::create_directories(volumes_ / "NoCard" / "Pictures");
  std::vector<std::string> listing;
  // The expected order is taken from scan::cards itself rather than fixed here, so the snapshot
  // must keep that order.
  for (const auto& c : scan::cards(volumes_)) listing.push_back(c.dcim.string());
  ASSERT_EQ(listing.size(), 3u);

  const Status s = engine_->status();
  EXPECT_EQ(card_paths(s), listing);
  for (const auto& c : s.cards) {
    EXPECT_EQ(c.photos, 0u);
    EXPECT_EQ(c.path, (volumes_ / c.name / "DCIM").string());
  }

  const std::string dcim = (volumes_ / "Mid" / "DCIM").string();
  std::string upper = dcim;
  // Swaps the final "DCIM" for "dcim", giving a path that differs from the card's only in case.
  upper.replace(upper.size() - 4, 4, "dcim");
  const struct {
    const char* name;
    std::string source_path;
    const char* kind;
    bool hidden;
  } cases[] = {
      {"card source", dcim, "card", true},
      {"folder source of the same path", dcim, "folder", true},
      {"trailing slash", dcim + "/", "folder", false},
      {"other case", upper, "card", false},
  };
  // Each case starts from an empty sources table, so only that case's source can hide the card.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sql("DELETE FROM sources"), "");
    add_source(c.source_path, "e1", c.kind);
    std::vector<std::string> expected = listing;
    // Per the cases, a source hides the card only when its path string equals the card path
    // exactly, whatever its kind. A trailing slash or a different case leaves the card listed.
    if (c.hidden) std::erase(expected, dcim);
    EXPECT_EQ(card_paths(engine_->status()), expected);
  }
  // Once the sources are gone the card is listed again, so hiding is worked out anew for each
  // snapshot.
  ASSERT_EQ(sql("DELETE FROM sources"), "");
  EXPECT_EQ(card_paths(engine_->status()), listing);
}

TEST_F(StatusTest, RecentHoldsSixtyFilesAndNoSkippedOnes) {
  const char* statuses[] = {"queued", "uploaded", "failed", "skipped", "rejected"};
  for (int i = 0; i < 200; ++i) {
    // Statuses cycle through five values, giving 40 rows of each. updated_at is 1000 + i, so
    // higher ids are newer.
    ASSERT_EQ(sql("INSERT INTO files (path, size, mtime, event_code, status, updated_at) VALUES ('/p/" +
                  std::to_string(i) + ".jpg', 1, 1, 'e1', '" + statuses[i % 5] + "', " +
                  std::to_string(1000 + i) + ")"),
              "");
  }
  // Ids 1 and 2 are the oldest rows, yet the test expects them first in recent, id 2 (updated
  // 1001) before id 1 (1000). Uploading rows therefore come ahead of newer rows.
  ASSERT_EQ(sql("UPDATE files SET status = 'uploading' WHERE id IN (1, 2)"), "");

  const Status s = engine_->status();
  // 160 rows are not skipped, so the list is cut at 60.
  ASSERT_EQ(s.recent.size(), 60u);
  EXPECT_EQ(s.recent[0].id, 2);
  EXPECT_EQ(s.recent[1].id, 1);
  for (const auto& r : s.recent) EXPECT_NE(r.status, "skipped");
  // Skipped rows are left out of recent but still counted: 200 / 5 = 40.
  EXPECT_EQ(s.counts.skipped, 40);
}

TEST_F(StatusTest, FailingQueriesFallBack) {
  const auto dcim = volumes_ / "CARD" / "DCIM";
  std::filesystem::create_directories(dcim);
  const struct {
    const char* name;
    const char* sql;
    bool sources, connections, counts, recent;  // still filled
  } cases[] = {
      {"nothing fails", "SELECT 1", true, true, true, true},
      {"sources unreadable", "ALTER TABLE sources RENAME COLUMN kind TO sort", false, true, true, true},
      {"recent unreadable", "ALTER TABLE files RENAME COLUMN updated_at TO changed", true, true, true, false},
      {"connections gone", "DROP TABLE connections", true, false, true, true},
      {"files gone", "DROP TABLE files", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a fresh catalogue in a directory of its own, so the schema damage of one
    // case never reaches the next.
    engine_.reset();
    open(dir_ / c.name);
    connect_event("e1");
    add_source(dcim, "e1", "card");
    queued_photo("a.jpg", "e1");
    engine_->set_notice("note");
    // The damage is done after setup, so only the snapshot's queries meet it. Per the flags,
    // dropping files also empties sources, along with counts and recent.
    ASSERT_EQ(sql(c.sql), "");

    const Status s = engine_->status();
    EXPECT_EQ(s.sources.size(), c.sources ? 1u : 0u);
    // The card is hidden only by sources that could be read.
    EXPECT_EQ(s.cards.size(), c.sources ? 0u : 1u);
    EXPECT_EQ(s.connections.size(), c.connections ? 1u : 0u);
    EXPECT_EQ(s.counts.queued, c.counts ? 1 : 0);
    EXPECT_EQ(s.recent.size(), c.recent ? 1u : 0u);
    EXPECT_EQ(s.notice, "note");
    // The notice and the paused flag come through every case, whichever query failed.
    EXPECT_FALSE(s.paused);
  }
}

// Snapshots taken on other threads while the scan and upload tasks work
// through a backlog against the fake service.
TEST_F(StatusTest, SnapshotsStayWholeWhileBothTasksRun) {
  constexpr int kFiles = 40;
  // Every photo is dated ten minutes back.
  const std::int64_t old = clock::now_seconds() - 600;
  for (const std::string event : {"e1", "e2"}) {
    connect_event(event);
    add_source(photos_ / event, event);
    for (int i = 0; i < kFiles / 2; ++i)
      photo(photos_ / event / ("p" + std::to_string(i) + ".jpg"), 100 + i, old, event == "e1" ? 'a' : 'b');
  }
  // The card is not a source, so its photo only shows in cards[0].photos. It never adds a file row
  // or an upload, which is why 40 stays the total.
  photo(volumes_ / "CARD" / "DCIM" / "c.jpg", 10, old);
  engine_->start();

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  auto watch = [&] {
    std::int64_t last_uploaded = 0;
    while (!done.load()) {
      const Status s = engine_->status();
      const auto& c = s.counts;
      const std::int64_t total = c.queued + c.uploading + c.uploaded + c.failed + c.skipped + c.rejected;
      std::int64_t found = 0, waiting = 0, uploaded = 0;
      for (const auto& src : s.sources) {
        found += src.found;
        waiting += src.waiting;
        uploaded += src.uploaded;
      }
      // These relations hold only if the whole snapshot is read at one moment. The per-source
      // found sum equals all rows; waiting equals queued plus uploading; source uploaded equals
      // uploaded plus skipped. Uploaded never drops between one thread's snapshots,
      // session_uploaded never passes it, recent is min(60, total), and nothing fails.
      const bool whole = found == total && waiting == c.queued + c.uploading &&
                         uploaded == c.uploaded + c.skipped && c.uploaded >= last_uploaded &&
                         s.session_uploaded <= static_cast<std::uint64_t>(c.uploaded) &&
                         static_cast<std::int64_t>(s.recent.size()) == std::min<std::int64_t>(60, total) &&
                         s.sources.size() == 2 && s.connections.size() == 2 && c.failed == 0;
      if (!whole) {
        // Logs the offending JSON and keeps watching, so a run can report several torn snapshots.
        ADD_FAILURE() << s.to_json();
        ++bad;
      }
      last_uploaded = c.uploaded;
    }
  };
  // Two watchers make snapshots overlap each other as well as the two tasks.
  std::thread first(watch), second(watch);

  const bool all_uploaded = wait_until(
      [&] {
        const Status s = engine_->status();
        return s.counts.uploaded == kFiles && s.session_uploaded == kFiles && s.cards.size() == 1 &&
               s.cards[0].photos == 1;
      },
      std::chrono::seconds(120));
  // Without this flag the watchers never leave their loops and the joins block forever.
  done = true;
  first.join();
  second.join();
  EXPECT_TRUE(all_uploaded) << engine_->status().to_json();
  EXPECT_EQ(bad.load(), 0);
  // Exactly 40 stored objects means no photo was sent twice and the card photo was not sent.
  EXPECT_EQ(fake_.stored().size(), static_cast<std::size_t>(kFiles));
}

// The engine counts the snapshots it computes instead of answering the kept one.
class KeptStatusTest : public EngineTest {
 protected:
  // Replaces the fixture's engine with one built on the same data and fake service, whose
  // before_snapshot hook counts each computed snapshot.
  void SetUp() override {
    EngineTest::SetUp();
    auto o = options();
    // A kept answer is returned without calling the hook, so computed_ counts real computations
    // only.
    o.before_snapshot = [this] {
      ++computed_;
      if (then_) then_();
    };
    engine_.reset();
    auto made = Engine::create(data_, fake_.base_url(), rt_, o);
    ASSERT_TRUE(made) << made.error();
    engine_ = std::move(made).value();
  }

  // Atomic because the hook runs on the snapshot's thread while the test reads it on its own.
  std::atomic<int> computed_{0};
  std::function<void()> then_;  // runs after the count, on the snapshot's thread
};

TEST_F(KeptStatusTest, KeptUntilSomethingItShowsChanges) {
  const auto dcim = volumes_ / "CARD" / "DCIM";
  // Writes through a separate SQLite connection, so the engine learns of the change without its
  // own connection taking part. The 10 s busy timeout waits out any lock the engine holds.
  const auto other_writer = [&](const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((data_ / "uploader.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    EXPECT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  const struct {
    const char* name;
    std::function<void()> change;
    std::function<bool(const Status&)> shows;
    // The flag, the notice and the counter alone are set on the kept snapshot
    // without reading the catalogue again.
    int computes = 1;
  } cases[] = {
      {"a store method writes", [&] { queued_photo("a.jpg", "e1"); },
       [](const Status& s) { return s.counts.queued == 1 && s.recent.size() == 1; }},
      {"a statement on the engine's connection", [&] { ASSERT_EQ(sql("UPDATE files SET status = 'failed'"), ""); },
       [](const Status& s) { return s.counts.failed == 1 && s.counts.queued == 0; }},
      {"another connection writes",
       [&] { other_writer("INSERT INTO connections VALUES ('e1', 'Event e1', 'Studio', 'Link', 1)"); },
       [](const Status& s) { return s.connections.size() == 1; }},
      {"notice", [&] { engine_->set_notice("Offline"); }, [](const Status& s) { return s.notice == "Offline"; }, 0},
      {"notice cleared", [&] { engine_->set_notice(""); }, [](const Status& s) { return s.notice.empty(); }, 0},
      {"paused", [&] { engine_->set_paused(true); }, [](const Status& s) { return s.paused; }, 0},
      {"resumed", [&] { engine_->set_paused(false); }, [](const Status& s) { return !s.paused; }, 0},
      {"a card is mounted", [&] { std::filesystem::create_directories(dcim); },
       [&](const Status& s) { return s.cards.size() == 1 && s.cards[0].photos == 0; }},
      {"the card is counted",
       [&] {
         photo(dcim / "c.jpg", 10);
         // The scan is what counts the photo on the card.
         engine_->scan();
       },
       [&](const Status& s) { return s.cards.size() == 1 && s.cards[0].photos == 1; }},
      {"the card is taken out", [&] { std::filesystem::remove_all(volumes_ / "CARD"); },
       [](const Status& s) { return s.cards.empty(); }},
      {"a photo is uploaded",
       [&] {
         // Puts the card photo's row back to queued and connects e1 so that exactly one photo
         // uploads.
         ASSERT_EQ(sql("UPDATE files SET status = 'queued'"), "");
         connect_event("e1");
         ASSERT_EQ(run(rt_, engine_->upload_pass()), std::optional<std::size_t>(1));
       },
       [](const Status& s) { return s.session_uploaded == 1 && s.counts.uploaded == 1; }},
      {"an event is disconnected", [&] { engine_->disconnect("e1"); },
       [](const Status& s) { return s.connections.empty(); }},
  };
  // status_answer hands out a shared pointer. The equality checks below compare pointers, so "the
  // same answer" means the same kept object.
  auto last = engine_->status_answer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked again with nothing changed: the same answer, not computed again.
    const int computed = computed_.load();
    ASSERT_EQ(engine_->status_answer(), last);
    ASSERT_EQ(computed_.load(), computed);

    c.change();
    const auto next = engine_->status_answer();
    EXPECT_NE(next, last);
    EXPECT_TRUE(c.shows(next->status)) << next->json;
    // The kept JSON must match a fresh serialization of the kept status.
    EXPECT_EQ(next->json, next->status.to_json());
    // Cases with computes 0 must not read the catalogue again, yet they still yield a new answer.
    EXPECT_EQ(computed_.load(), computed + c.computes);
    last = next;
  }

  // Nothing that the snapshot shows: the kept answer stays.
  engine_->set_tokens({{"e2", kToken}});
  // The notice is already empty here, so setting it again changes nothing the snapshot shows.
  engine_->set_notice("");
  EXPECT_EQ(engine_->status_answer(), last);
}

// A round that throws, or a reply that throws, still answers every call that
// waits on it, and the next call gets a round of its own.
TEST_F(KeptStatusTest, AFailingRoundStillAnswersEveryCall) {
  for (const bool round_throws : {true, false}) {
    SCOPED_TRACE(round_throws ? "the snapshot throws" : "a reply throws");
    // Each round adds a queued file: one in the first round, two in the second, since a.jpg is
    // still queued.
    queued_photo(round_throws ? "a.jpg" : "b.jpg", "e1");  // so that the next call computes
    std::promise<void> release;
    const auto released = release.get_future().share();
    // The count the hook reaches in the round this test holds back.
    const int first = computed_.load() + 1;
    then_ = [&, released] {
      // Only the held round blocks; every later computation passes straight through.
      if (computed_.load() != first) return;
      released.wait();
      if (round_throws) throw std::runtime_error("the snapshot failed");
    };
    std::atomic<int> answered{0};
    std::atomic<int> fallbacks{0};
    const auto count = [&](std::shared_ptr<const StatusAnswer> a) {
      ++answered;
      // A real round sees at least one queued file, so queued 0 marks the fallback answer.
      if (a->status.counts.queued == 0) ++fallbacks;
    };
    // The first call's round waits in the snapshot while two more calls join.
    engine_->status_async([&, round_throws](std::shared_ptr<const StatusAnswer> a) {
      count(std::move(a));
      if (!round_throws) throw std::runtime_error("the reply failed");
    });
    // Waits until the first round is inside the snapshot, so the next two calls arrive while it is
    // held.
    ASSERT_TRUE(wait_until([&] { return computed_.load() == first; }));
    engine_->status_async(count);
    engine_->status_async(count);
    release.set_value();

    ASSERT_TRUE(wait_until([&] { return answered.load() == 3; })) << answered.load();
    // Only the failed round's answer falls back, to empty lists and zero counts.
    EXPECT_EQ(fallbacks.load(), round_throws ? 1 : 0);
    // Clears the hook so the next round runs without blocking.
    then_ = nullptr;
    std::promise<std::shared_ptr<const StatusAnswer>> next;
    auto got = next.get_future();
    engine_->status_async([&next](std::shared_ptr<const StatusAnswer> a) { next.set_value(std::move(a)); });
    // No answer within 20 s means the failed round still holds the engine.
    ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the round was not freed";
    // 1 after the throwing round, 2 after the other, matching the files queued so far.
    EXPECT_EQ(got.get()->status.counts.queued, round_throws ? 1 : 2);
  }
}

// A failed query gives the fallback, and it is not kept: the next call asks again.
TEST_F(KeptStatusTest, AFallbackIsNotKept) {
  // Renaming the table makes the sources query fail, so the answer is the fallback.
  ASSERT_EQ(sql("ALTER TABLE sources RENAME TO gone"), "");
  const auto first = engine_->status_answer();
  EXPECT_TRUE(first->status.sources.empty());
  // The fallback was not kept, so this call computes again and returns a different pointer.
  EXPECT_NE(engine_->status_answer(), first);
  ASSERT_EQ(sql("ALTER TABLE gone RENAME TO sources"), "");
  const auto back = engine_->status_answer();
  // With the table back, the computed answer is kept, and a second call returns the same pointer.
  EXPECT_EQ(engine_->status_answer(), back);
}

}  // namespace
}  // namespace zi::testing
