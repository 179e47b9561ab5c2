// The typed operations: recording and finding files, batches, counts, the
// recent list, the setting, and columns that hold the wrong type.
#include <sqlite3.h>

#include <vector>

#include "store_fixture.h"

namespace zi {
namespace {

using testing::Extra;
using testing::file_record;
using testing::query_int;

class OperationsTest : public testing::StoreTest {
 protected:
  std::vector<std::int64_t> ids(const std::vector<FileRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
  static std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
  }
  // Ids 1..20 queued in A, 21..25 in B.
  void two_events() {
    for (int i = 1; i <= 25; ++i) put_file("/p/" + std::to_string(i), i <= 20 ? "A" : "B", "queued");
  }
};

// The store is fresh, so the first row gets id 1. Every column add_file is not given reads back as
// empty or zero, except updated_at.
TEST_F(OperationsTest, AddFileRecordsARow) {
  ASSERT_TRUE(store().add_file("/c/1.jpg", 1234, 567, "fp", "E", "rejected", "Larger than 25 MB"));
  auto row = *file_record(store(), 1);
  EXPECT_EQ(row.path, "/c/1.jpg");
  EXPECT_EQ(row.size, 1234);
  EXPECT_EQ(row.mtime, 567);
  EXPECT_EQ(row.fingerprint, "fp");
  EXPECT_EQ(row.event_code, "E");
  EXPECT_EQ(row.status, "rejected");
  EXPECT_EQ(row.error, "Larger than 25 MB");
  EXPECT_EQ(row.tovran_uuid, "");
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.next_try, 0);
  // updated_at comes from the fixture's clock, which returns now_, and now_ still holds kStart.
  EXPECT_EQ(row.updated_at, kStart);
}

// A second add_file with the same path, size, mtime and event keeps the first row whole, whatever
// its status. Its fingerprint, status, error and updated_at stay, even with the clock 60 seconds
// later.
TEST_F(OperationsTest, AddFileTwiceChangesNothingWhateverTheStatus) {
  for (const char* status : {"queued", "uploading", "uploaded", "failed", "skipped", "rejected"}) {
    SCOPED_TRACE(status);
    std::string path = std::string("/d/") + status;
    // now_ is reset on each pass because the pass before moved it to kStart + 60.
    now_ = kStart;
    ASSERT_TRUE(store().add_file(path, 10, 5, "fp1", "E", status, "first"));
    // seen gives a result that holds an optional row. Both levels must be true: the read worked,
    // and a row matched.
    auto before = store().seen(path, 10, 5, "E");
    ASSERT_TRUE(before && *before);
    now_ = kStart + 60;
    ASSERT_TRUE(store().add_file(path, 10, 5, "fp2", "E", "queued", "second"));
    auto row = *file_record(store(), (*before)->id);
    EXPECT_EQ(row.status, status);
    EXPECT_EQ(row.error, "first");
    EXPECT_EQ(row.fingerprint, "fp1");
    EXPECT_EQ(row.updated_at, kStart);
    EXPECT_EQ(query_int(store(), "SELECT count(*) FROM files WHERE path = '" + path + "'"), 1);
  }
}

// A row's identity is path, size, mtime and event; the fingerprint is not part of it. A change to
// any one of the others misses in seen and adds a new row, so one row plus three cases makes 4.
TEST_F(OperationsTest, FileIdentityIsPathSizeMtimeAndEvent) {
  ASSERT_TRUE(store().add_file("/i/1.jpg", 10, 5, "fp", "E", "failed", "gone"));
  struct Case {
    const char* what;
    std::int64_t size, mtime;
    const char* event;
  };
  const Case others[] = {{"another mtime", 10, 6, "E"},
                         {"another size", 11, 5, "E"},
                         {"another event", 10, 5, "F"}};
  auto seen = store().seen("/i/1.jpg", 10, 5, "E");
  ASSERT_TRUE(seen);
  ASSERT_TRUE(*seen);
  EXPECT_EQ((*seen)->id, 1);
  EXPECT_EQ((*seen)->status, "failed");
  EXPECT_EQ((*seen)->error, "gone");
  // Each case is checked against the first row's key (10, 5, E), so rows added by earlier cases
  // never match it.
  for (const Case& c : others) {
    SCOPED_TRACE(c.what);
    auto none = store().seen("/i/1.jpg", c.size, c.mtime, c.event);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(store().add_file("/i/1.jpg", c.size, c.mtime, "fp", c.event, "queued", ""));
  }
  EXPECT_EQ(query_int(store(), "SELECT count(*) FROM files"), 4);
}

// known_photo matches on event and fingerprint. It is true only while a row is queued, uploading
// or uploaded, and never across events.
TEST_F(OperationsTest, KnownPhotoCountsOnlyLiveCopiesOfTheSameEvent) {
  struct Case {
    const char* status;
    bool known;
  };
  const Case cases[] = {{"queued", true},  {"uploading", true}, {"uploaded", true},
                        {"failed", false}, {"skipped", false},  {"rejected", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string fp = std::string("fp-") + c.status;
    // Each status gets its own fingerprint, so rows from earlier cases cannot make a later lookup
    // true.
    put_file(std::string("/k/") + c.status, "E", c.status, Extra().fingerprint(fp));
    EXPECT_EQ(*store().known_photo("E", fp), c.known);
    EXPECT_FALSE(*store().known_photo("F", fp));
  }
  EXPECT_FALSE(*store().known_photo("E", "unknown"));
}

TEST_F(OperationsTest, FollowFileTakesTheNewVersionOnTheRowAllOrNothing) {
  const std::string path = "/f/a.jpg";
  ASSERT_TRUE(store().add_file(path, 10, 1, "fp1", "E", "failed", "gone"));
  ASSERT_TRUE(store().add_file(path, 11, 2, "fp2", "E", "queued", ""));
  ASSERT_TRUE(store().add_file(path, 12, 3, "fp3", "E", "uploaded", ""));
  ASSERT_TRUE(store().add_file(path, 10, 1, "fp1", "F", "queued", ""));
  // Setting attempts and next_try on row 1 makes it visible that follow_file later resets them to
  // 0.
  ASSERT_TRUE(store().execute("UPDATE files SET attempts = 4, next_try = 99 WHERE id = 1"));
  // unsent returns only event E's failed and queued rows for the path, in id order. Row 3
  // (uploaded) and row 4 (event F) are left out.
  auto unsent = store().unsent(path, "E");
  ASSERT_TRUE(unsent);
  ASSERT_EQ(unsent->size(), 2u);
  EXPECT_EQ((*unsent)[0].id, 1);
  EXPECT_EQ((*unsent)[0].status, "failed");
  EXPECT_EQ((*unsent)[1].id, 2);
  // A row is no duplicate of itself, only of another.
  EXPECT_FALSE(*store().known_photo("E", "fp2", 2));
  // The third argument is an id that the lookup passes over. Excluding row 1 still finds row 2
  // with fp2 queued, so the answer is true.
  EXPECT_TRUE(*store().known_photo("E", "fp2", 1));

  now_ = kStart + 60;
  // follow_file moves row 1 onto the new size, mtime and fingerprint. It resets attempts and
  // next_try and stamps the current time. The inner true means the row was changed.
  auto followed = store().follow_file(1, path, "E", 13, 4, "fp4", "queued", "");
  ASSERT_TRUE(followed);
  EXPECT_TRUE(*followed);
  const auto row = *file_record(store(), 1);
  EXPECT_EQ(row.size, 13);
  EXPECT_EQ(row.mtime, 4);
  EXPECT_EQ(row.fingerprint, "fp4");
  EXPECT_EQ(row.status, "queued");
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.next_try, 0);
  EXPECT_EQ(row.updated_at, kStart + 60);
  // The earlier version's waiting row went; the uploaded one and the other event's stay.
  EXPECT_FALSE(file_record(store(), 2));
  EXPECT_EQ(file_record(store(), 3)->status, "uploaded");
  EXPECT_EQ(file_record(store(), 4)->status, "queued");

  // Onto the key of another row: an error, nothing changed, no transaction left open.
  EXPECT_FALSE(store().follow_file(1, path, "E", 12, 3, "fp3", "queued", ""));
  EXPECT_EQ(file_record(store(), 1)->size, 13);
  EXPECT_NE(sqlite3_get_autocommit(store().handle()), 0);

  // A row taken into a batch meanwhile is left to it.
  ASSERT_TRUE(store().set_status(1, "uploading", ""));
  followed = store().follow_file(1, path, "E", 14, 5, "fp5", "queued", "");
  ASSERT_TRUE(followed);
  // The call succeeds, but the inner false reports that nothing moved, and the row keeps size 13.
  EXPECT_FALSE(*followed);
  EXPECT_EQ(file_record(store(), 1)->size, 13);
}

// Nothing is due in any of these cases. The table is empty; E has no connection; F's queued row
// waits until kStart + 1 while the clock reads kStart; F's other row is failed.
TEST_F(OperationsTest, TakeBatchWithNothingDueChangesNothing) {
  EXPECT_TRUE(store().take_batch(12)->empty());
  put_file("/n/1", "E", "queued");  // no connection for E
  put_file("/n/2", "F", "queued", Extra().next_try(kStart + 1));
  connect("F");
  put_file("/n/3", "F", "failed");
  EXPECT_TRUE(store().take_batch(12)->empty());
  // put_file leaves updated_at at 0, so a count of 0 shows that no row was written.
  EXPECT_EQ(query_int(store(), "SELECT count(*) FROM files WHERE updated_at != 0"), 0);
}

// A batch holds rows of a single event. The second batch has only A's last 8 ids (13..20) and is
// not topped up from B; B's 21..25 come only in the third.
TEST_F(OperationsTest, TakeBatchTakesOneEventAtATimeInIdOrder) {
  two_events();
  connect("A");
  connect("B");
  EXPECT_EQ(ids(*store().take_batch(12)), range(1, 12));
  EXPECT_EQ(ids(*store().take_batch(12)), range(13, 20));
  EXPECT_EQ(ids(*store().take_batch(12)), range(21, 25));
  EXPECT_TRUE(store().take_batch(12)->empty());
  EXPECT_EQ(query_int(store(), "SELECT count(*) FROM files WHERE status = 'uploading'"), 25);
}

// Event A is passed over in two ways: connected then switched off with link_off, or never
// connected. Either way only B's rows are taken.
TEST_F(OperationsTest, TakeBatchPassesOverEventsWithoutAnActiveConnection) {
  struct Case {
    const char* what;
    bool connect_a;
    bool a_link_off;
  };
  const Case cases[] = {{"inactive", true, true}, {"missing", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store().execute("DELETE FROM files"));
    ASSERT_TRUE(store().execute("DELETE FROM connections"));
    two_events();  // ids start at 1 again in an empty table
    if (c.connect_a) connect("A");
    if (c.a_link_off) {
      ASSERT_TRUE(store().execute(sql::link_off, {"A"}));
    }
    connect("B");
    EXPECT_EQ(ids(*store().take_batch(12)), range(21, 25));
    EXPECT_TRUE(store().take_batch(12)->empty());
  }
}

// A row is due once next_try is at most the clock. kStart is due at kStart; kStart + 30 is due
// once the clock reaches exactly kStart + 30.
TEST_F(OperationsTest, TakeBatchLeavesFilesThatAreNotDueYet) {
  connect("E");
  std::int64_t later = put_file("/t/1", "E", "queued", Extra().next_try(kStart + 30));
  std::int64_t now_due = put_file("/t/2", "E", "queued", Extra().next_try(kStart));
  EXPECT_EQ(ids(*store().take_batch(12)), std::vector<std::int64_t>{now_due});
  EXPECT_EQ(status_of(later), "queued");
  EXPECT_EQ(file_record(store(), later)->updated_at, 0);
  now_ = kStart + 30;
  EXPECT_EQ(ids(*store().take_batch(12)), std::vector<std::int64_t>{later});
}

// The returned rows show status and error as they were read before marking. The stored rows are
// now uploading with the error cleared.
TEST_F(OperationsTest, TakeBatchHandsBackRowsAsTheyWereRead) {
  connect("E");
  put_file("/r/1.jpg", "E", "queued", Extra().error("Earlier failure"));
  put_file("/r/2.jpg", "E", "queued");
  put_file("/r/3.jpg", "E", "queued");
  // Every reading of the clock is one second later than the one before.
  std::atomic<std::int64_t> reads{0};
  // While ticking is in scope, clock reads come from this lambda. The post-increment makes the
  // first read kStart, the second kStart + 1, and so on.
  clock::ScopedOverride ticking([&] { return kStart + reads++; });

  auto batch = store().take_batch(12);
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->size(), 3u);
  const FileRow& first = (*batch)[0];
  EXPECT_EQ(first.path, "/r/1.jpg");
  EXPECT_EQ(first.size, 100);
  EXPECT_EQ(first.event_code, "E");
  EXPECT_EQ(first.status, "queued");
  EXPECT_EQ(first.error, "Earlier failure");
  EXPECT_EQ(reads.load(), 5);  // the event query, the batch query, then once a row
  for (std::int64_t i = 0; i < 3; ++i) {
    auto row = *file_record(store(), (*batch)[static_cast<std::size_t>(i)].id);
    EXPECT_EQ(row.status, "uploading");
    EXPECT_EQ(row.error, "");
    // Reads 0 and 1 go to the two queries. Row i is stamped with read 2 + i, so the three rows get
    // kStart + 2, + 3 and + 4.
    EXPECT_EQ(row.updated_at, kStart + 2 + i);
  }
}

// The trigger aborts only row 3's status update. The whole batch still fails with the trigger's
// code and message, and rows 1 and 2 go back to queued.
TEST_F(OperationsTest, TakeBatchThatFailsToMarkARowTakesNone) {
  connect("E");
  for (int i = 1; i <= 5; ++i) put_file("/m/" + std::to_string(i), "E", "queued");
  ASSERT_TRUE(store().execute("CREATE TRIGGER stop_third BEFORE UPDATE OF status ON files"
                              " WHEN NEW.id = 3 BEGIN SELECT RAISE(ABORT, 'stopped'); END"));
  auto batch = store().take_batch(12);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().code, SQLITE_CONSTRAINT_TRIGGER);
  EXPECT_EQ(batch.error().message, "stopped");
  for (std::int64_t id = 1; id <= 5; ++id) EXPECT_EQ(status_of(id), "queued") << id;
  EXPECT_NE(sqlite3_get_autocommit(store().handle()), 0) << "a transaction left open";

  ASSERT_TRUE(store().execute("DROP TRIGGER stop_third"));
  // Once the trigger is gone, the same five rows are taken in id order. This shows the failed call
  // consumed nothing.
  batch = store().take_batch(12);
  ASSERT_TRUE(batch);
  EXPECT_EQ(ids(*batch), range(1, 5));
  for (std::int64_t id = 1; id <= 5; ++id) EXPECT_EQ(status_of(id), "uploading") << id;
}

// counts names all six statuses in a fixed order, with 0 when empty. ordered_json keeps that order
// in the dump, so the whole string can be compared.
TEST_F(OperationsTest, CountsPutEachStatusInItsPlace) {
  auto empty = store().counts();
  ASSERT_TRUE(empty);
  EXPECT_EQ(nlohmann::ordered_json(*empty).dump(),
            R"({"queued":0,"uploading":0,"uploaded":0,"failed":0,"skipped":0,"rejected":0})");

  int n = 0;
  auto add = [&](const char* status, int times) {
    for (int i = 0; i < times; ++i) put_file("/n/" + std::to_string(n++), "E", status);
  };
  add("queued", 1);
  add("uploading", 2);
  add("uploaded", 3);
  add("failed", 4);
  add("skipped", 5);
  add("rejected", 6);
  // Status matching is case-sensitive, so these 7 rows count under no key.
  add("Queued", 7);  // not a status: passed over
  EXPECT_EQ(nlohmann::ordered_json(*store().counts()).dump(),
            R"({"queued":1,"uploading":2,"uploaded":3,"failed":4,"skipped":5,"rejected":6})");
}

// Ids 1..100 are uploaded with updated_at kStart + 1..100. Ids 101..103 are uploading with an old
// updated_at of 1. Id 104 is skipped and the newest of all.
TEST_F(OperationsTest, RecentListsUploadingFirstThenNewestAndNeverSkipped) {
  for (int i = 1; i <= 100; ++i)
    put_file("/u/" + std::to_string(i), "E", "uploaded", Extra().updated_at(kStart + i));
  for (int i = 1; i <= 3; ++i)
    put_file("/g/" + std::to_string(i), "E", "uploading", Extra().updated_at(1));
  put_file("/s/1", "E", "skipped", Extra().updated_at(kStart + 1000));

  auto recent = store().recent(60);
  ASSERT_TRUE(recent) << recent.error().message;
  ASSERT_EQ(recent->size(), 60u);
  // Uploading rows lead despite their old updated_at, highest id first.
  EXPECT_EQ(ids(std::vector<FileRow>(recent->begin(), recent->begin() + 3)),
            (std::vector<std::int64_t>{103, 102, 101}));
  for (std::size_t i = 3; i < 60; ++i) {
    EXPECT_EQ((*recent)[i].status, "uploaded");
    // The uploaded rows follow newest first: index 3 is id 100, index 59 is id 100 - 56 = 44.
    // Skipped id 104 never shows.
    EXPECT_EQ((*recent)[i].id, static_cast<std::int64_t>(100 - (i - 3)));
  }
}

// Rows of any status but skipped are listed. Ids 1 and 2 tie at updated_at 9, so id 2 comes first;
// the limit of 2 then cuts id 1.
TEST_F(OperationsTest, RecentBreaksTiesByHigherId) {
  put_file("/a", "E", "failed", Extra().updated_at(9));
  put_file("/b", "E", "queued", Extra().updated_at(9));
  put_file("/c", "E", "rejected", Extra().updated_at(10));
  EXPECT_EQ(ids(*store().recent(60)), (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(ids(*store().recent(2)), (std::vector<std::int64_t>{3, 2}));
}

// setting gives nullopt in three cases: a missing key, a value stored as a blob, and a read that
// fails because the table is gone.
TEST_F(OperationsTest, SettingGivesNothingForMissingOrUnreadableValues) {
  EXPECT_EQ(store().setting("paused"), std::nullopt);
  ASSERT_TRUE(store().execute(sql::settings_upsert, {"paused", "1"}));
  EXPECT_EQ(store().setting("paused"), "1");
  ASSERT_TRUE(store().execute("INSERT INTO settings (key, value) VALUES ('blob', x'31')"));
  EXPECT_EQ(store().setting("blob"), std::nullopt);
  ASSERT_TRUE(store().execute("DROP TABLE settings"));
  EXPECT_EQ(store().setting("paused"), std::nullopt);
}

// Each case stores a value of the wrong storage class, then expects the named read to return an
// error instead of a converted value.
TEST_F(OperationsTest, ColumnsOfTheWrongTypeFailTheRead) {
  struct Case {
    const char* what;
    const char* sql;
    // fails is a captureless lambda turned into a function pointer. It returns true when the
    // read's result holds an error.
    bool (*fails)(Store&);
  };
  const Case cases[] = {
      {"text in an integer column",
       "INSERT INTO files (path, size, mtime, event_code, status) VALUES ('/x', 'big', 1, 'E', 'queued')",
       [](Store& s) { return !s.recent(60); }},
      {"null in a text column",
       "DROP TABLE connections; CREATE TABLE connections (event_code TEXT PRIMARY KEY,"
       " event_name TEXT, studio TEXT, link_name TEXT, active INTEGER);"
       " INSERT INTO connections VALUES ('E', 'n', NULL, 'l', 1)",
       [](Store& s) { return !s.connections(); }},
      {"text flag", "INSERT INTO connections VALUES ('E', 'n', 's', 'l', 'yes')",
       [](Store& s) { return !s.connections(); }},
      {"blob in a text column",
       "INSERT INTO sources (path, event_code, kind) VALUES ('/x', 'E', x'41')",
       [](Store& s) { return !s.sources(); }},
      {"real in an integer column",
       "INSERT INTO files (path, size, mtime, event_code, status) VALUES ('/x/1', 1.5, 1, 'E', 'queued')",
       [](Store& s) { return !s.recent(60); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // sqlite3_exec runs each semicolon-separated statement in turn, which the clearing string and
    // the multi-statement case need.
    ASSERT_EQ(sqlite3_exec(store().handle(),
                           "DELETE FROM files; DELETE FROM connections; DELETE FROM sources",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(store().handle(), c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(c.fails(store()));
  }
  // What the failure carries.
  auto read = store().recent(60);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, SQLITE_MISMATCH);
  EXPECT_EQ(read.error().message, "datatype mismatch: column 2 (size) holds a real, not an integer");
}

// Rows come back in insertion order A, B, C. Only a stored 1 reads as active; 2 and 0 both read
// false.
TEST_F(OperationsTest, AnActiveFlagOtherThanOneReadsFalse) {
  ASSERT_TRUE(store().execute("INSERT INTO connections VALUES ('A', 'n', 's', 'l', 1),"
                              " ('B', 'n', 's', 'l', 2), ('C', 'n', 's', 'l', 0)"));
  auto rows = *store().connections();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].active);
  EXPECT_FALSE(rows[1].active);
  EXPECT_FALSE(rows[2].active);
}

}  // namespace
}  // namespace zi
