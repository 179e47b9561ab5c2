// The statements that the engine and the commands run directly: the life of a
// file row, back-off, sources and the prefix rule, connections, disconnecting.
#include <sqlite3.h>

#include <vector>

#include "store_fixture.h"

namespace zi {
namespace {

using testing::Extra;
using testing::file_record;
using testing::query_int;
using testing::query_text;

class StatementsTest : public testing::StoreTest {};

// One row goes through each state the engine and commands can set. `at` moves the fixture clock
// before each step, so every updated_at can be checked.
TEST_F(StatementsTest, AFileThroughItsStates) {
  connect("E");
  ASSERT_TRUE(store().add_file("/s/1.jpg", 10, 1, "fp", "E", "queued", ""));
  auto at = [&](std::int64_t t) { now_ = t; };

  at(kStart + 1);
  ASSERT_EQ(store().take_batch(12)->size(), 1u);
  EXPECT_EQ(status_of(1), "uploading");

  at(kStart + 2);  // a passing failure: back to the queue with a delay
  // retry_later returns the number of rows changed. The first retry waits 5 seconds: next_try is
  // kStart + 2 + 5.
  EXPECT_EQ(*store().retry_later(1, "No network"), 1);
  auto row = *file_record(store(), 1);
  EXPECT_EQ(row.status, "queued");
  EXPECT_EQ(row.error, "No network");
  EXPECT_EQ(row.attempts, 1);
  EXPECT_EQ(row.next_try, kStart + 2 + 5);
  EXPECT_EQ(row.updated_at, kStart + 2);
  // The row is queued again but not due: kStart + 7 is still ahead of kStart + 2.
  EXPECT_TRUE(store().take_batch(12)->empty());  // not due yet

  // wake sets next_try to 0 on queued rows, so the row is due at once.
  ASSERT_TRUE(store().execute(sql::wake));
  EXPECT_EQ(file_record(store(), 1)->next_try, 0);
  ASSERT_EQ(store().take_batch(12)->size(), 1u);

  at(kStart + 3);  // any other failure
  // A plain failure keeps attempts at 1 and clears next_try, so failed rows carry no delay.
  EXPECT_EQ(*store().set_status(1, "failed", "Refused"), 1);
  row = *file_record(store(), 1);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, "Refused");
  EXPECT_EQ(row.attempts, 1);
  EXPECT_EQ(row.next_try, 0);
  EXPECT_EQ(row.updated_at, kStart + 3);

  at(kStart + 4);  // the user retries: updated_at stays
  // retry_failed clears error, attempts and next_try. It leaves updated_at at kStart + 3 even
  // though the clock reads kStart + 4.
  EXPECT_EQ(*store().execute(sql::retry_failed), 1);
  row = *file_record(store(), 1);
  EXPECT_EQ(row.status, "queued");
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.next_try, 0);
  EXPECT_EQ(row.updated_at, kStart + 3);

  ASSERT_EQ(store().take_batch(12)->size(), 1u);
  at(kStart + 5);
  // mark_uploaded stores the uuid, clears the error and stamps the time.
  EXPECT_EQ(*store().mark_uploaded(1, "uuid-1"), 1);
  row = *file_record(store(), 1);
  EXPECT_EQ(row.status, "uploaded");
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(row.tovran_uuid, "uuid-1");
  EXPECT_EQ(row.updated_at, kStart + 5);
}

// take_batch made the row uploading. link_off marks E's connection inactive, and it counts as one
// changed row.
TEST_F(StatementsTest, LinkOffParksTheEventUntilItIsConnectedAgain) {
  connect("E");
  std::int64_t id = put_file("/s/1.jpg", "E", "queued", Extra().next_try(7));
  ASSERT_EQ(store().take_batch(12)->size(), 1u);

  EXPECT_EQ(*store().execute(sql::link_off, {"E"}), 1);
  // Putting the row back to queued keeps its next_try of 7. Only the inactive connection keeps it
  // from the next batch.
  ASSERT_TRUE(store().set_status(id, "queued", ""));
  EXPECT_EQ(file_record(store(), id)->next_try, 7);
  EXPECT_FALSE(store().connections()->front().active);
  EXPECT_TRUE(store().take_batch(12)->empty());

  // Connecting again makes E active. Since next_try 7 is long past, the row is taken at once.
  connect("E");
  EXPECT_TRUE(store().connections()->front().active);
  EXPECT_EQ(store().take_batch(12)->size(), 1u);
}

// The delay is 5 seconds doubled per earlier attempt, capped at 600. With 7 attempts the doubled
// value would be 640, so it reads 600.
TEST_F(StatementsTest, RetryLaterBacksOff) {
  struct Case {
    std::int64_t attempts;
    std::int64_t delay;
  };
  const Case cases[] = {{0, 5},   {1, 10},  {2, 20},  {3, 40},  {4, 80},
                        {5, 160}, {6, 320}, {7, 600}, {8, 600}, {50, 600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    std::int64_t id = put_file("/b/" + std::to_string(c.attempts), "E", "uploading",
                               Extra().attempts(c.attempts).next_try(3));
    ASSERT_EQ(*store().retry_later(id, "Busy"), 1);
    auto row = *file_record(store(), id);
    EXPECT_EQ(row.status, "queued");
    EXPECT_EQ(row.error, "Busy");
    EXPECT_EQ(row.attempts, c.attempts + 1);
    EXPECT_EQ(row.next_try, kStart + c.delay);
    EXPECT_EQ(row.updated_at, kStart);
  }
}

// On an empty table retry_failed changes 0 rows. A queued row keeps its error and next_try.
TEST_F(StatementsTest, RetryFailedTouchesOnlyFailedFiles) {
  EXPECT_EQ(*store().execute(sql::retry_failed), 0);
  std::int64_t failed = put_file("/f", "E", "failed", Extra().error("x").attempts(4));
  std::int64_t queued = put_file("/q", "E", "queued", Extra().error("y").next_try(99));
  EXPECT_EQ(*store().execute(sql::retry_failed), 1);
  EXPECT_EQ(status_of(failed), "queued");
  EXPECT_EQ(file_record(store(), queued)->error, "y");
  EXPECT_EQ(file_record(store(), queued)->next_try, 99);
}

// Only queued rows are woken; a failed row keeps its future next_try.
TEST_F(StatementsTest, WakeMakesOnlyQueuedFilesDue) {
  std::int64_t queued = put_file("/q", "E", "queued", Extra().next_try(kStart + 500));
  std::int64_t failed = put_file("/f", "E", "failed", Extra().next_try(kStart + 500));
  EXPECT_EQ(*store().execute(sql::wake), 1);
  EXPECT_EQ(file_record(store(), queued)->next_try, 0);
  EXPECT_EQ(file_record(store(), failed)->next_try, kStart + 500);
}

// A file belongs to a source when its path starts with the source path and its event matches. /a/b
// has 6: 2 uploaded (uploaded, skipped), 2 waiting (queued, uploading) and 2 failed (failed,
// rejected). /a adds x.jpg as a third waiting file, for 7. /empty is still listed, with zeros.
TEST_F(StatementsTest, SourceTalliesFollowThePrefixRule) {
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/a/b", "E", "Event", "folder"}));
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/a", "E", "Event", "card"}));
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/empty", "E", "Event", "folder"}));
  put_file("/a/bc/x.jpg", "E", "queued");  // no separator is tested: it is in /a/b
  put_file("/a/b/u.jpg", "E", "uploading");
  put_file("/a/b/y.jpg", "E", "uploaded");
  put_file("/a/b/s.jpg", "E", "skipped");
  put_file("/a/b/z.jpg", "E", "failed");
  put_file("/a/b/r.jpg", "E", "rejected");
  put_file("/a/b/o.jpg", "F", "queued");  // another event
  put_file("/a/x.jpg", "E", "queued");    // only in /a

  auto sources = store().sources();
  ASSERT_TRUE(sources) << sources.error().message;
  ASSERT_EQ(sources->size(), 3u);
  struct Want {
    std::string path, kind;
    std::int64_t found, uploaded, waiting, failed;
  };
  const Want want[] = {
      {"/a/b", "folder", 6, 2, 2, 2}, {"/a", "card", 7, 2, 3, 2}, {"/empty", "folder", 0, 0, 0, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    const Source& s = (*sources)[i];
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(s.id, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(s.path, want[i].path);
    EXPECT_EQ(s.event_code, "E");
    EXPECT_EQ(s.event_name, "Event");
    EXPECT_EQ(s.kind, want[i].kind);
    EXPECT_EQ(s.found, want[i].found);
    EXPECT_EQ(s.uploaded, want[i].uploaded);
    EXPECT_EQ(s.waiting, want[i].waiting);
    EXPECT_EQ(s.failed, want[i].failed);
  }

  // The count-free list the scan pass walks: the same sources, in the same order.
  auto listed = store().source_list();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), sources->size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const Source& a = (*listed)[i];
    const Source& b = (*sources)[i];
    EXPECT_EQ(std::tie(a.id, a.path, a.event_code, a.event_name, a.kind),
              std::tie(b.id, b.path, b.event_code, b.event_name, b.kind));
  }
}

// forget_source deletes only queued and failed E files under the prefix, /a/bc/x.jpg included by
// the same rule. Other statuses, event F and /a/x.jpg stay; the source row goes.
TEST_F(StatementsTest, ForgetSourceDeletesOnlyItsQueuedAndFailedFiles) {
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/a/b", "E", "Event", "card"}));
  std::int64_t sibling = put_file("/a/bc/x.jpg", "E", "queued");
  std::int64_t failed = put_file("/a/b/z.jpg", "E", "failed");
  std::vector<std::int64_t> kept = {
      put_file("/a/b/u.jpg", "E", "uploading"), put_file("/a/b/y.jpg", "E", "uploaded"),
      put_file("/a/b/s.jpg", "E", "skipped"),   put_file("/a/b/r.jpg", "E", "rejected"),
      put_file("/a/b/o.jpg", "F", "queued"),    put_file("/a/x.jpg", "E", "queued")};

  ASSERT_TRUE(store().forget_source(1));
  EXPECT_FALSE(file_record(store(), sibling));
  EXPECT_FALSE(file_record(store(), failed));
  for (std::int64_t id : kept) EXPECT_TRUE(file_record(store(), id)) << id;
  EXPECT_TRUE(store().sources()->empty());
}

// The trigger blocks every file delete. The error comes back with the trigger's code and message,
// and the source is still listed.
TEST_F(StatementsTest, ForgetSourceKeepsTheRowWhenItsFilesCannotBeDeleted) {
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/a", "E", "Event", "card"}));
  put_file("/a/1.jpg", "E", "queued");
  ASSERT_TRUE(store().execute(
      "CREATE TRIGGER no_delete BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'held'); END"));
  auto done = store().forget_source(1);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, SQLITE_CONSTRAINT_TRIGGER);
  EXPECT_EQ(done.error().message, "held");
  EXPECT_EQ(store().sources()->size(), 1u);
}

// The upsert is keyed on path. /x keeps id 1 and takes the new event, name and kind, so there are
// still 2 sources.
TEST_F(StatementsTest, SourceUpsertKeepsTheIdAndTakesTheNewValues) {
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/x", "E", "Event", "folder"}));
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/y", "E", "Event", "folder"}));
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/x", "F", "Other", "card"}));
  auto sources = *store().sources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].id, 1);
  EXPECT_EQ(sources[0].event_code, "F");
  EXPECT_EQ(sources[0].event_name, "Other");
  EXPECT_EQ(sources[0].kind, "card");
}

// Connections are listed in order of first connecting. Connecting again while connected keeps the
// place but takes the new name; after forget_event, connecting puts A last.
TEST_F(StatementsTest, ConnectionsKeepTheOrderOfFirstConnecting) {
  connect("A");
  connect("B");
  connect("C");
  auto order = [&] {
    std::string out;
    auto rows = store().connections();
    for (const auto& c : *rows) out += c.event_code;
    return out;
  };
  connect("A", "Renamed");  // connected again while connected: same place
  EXPECT_EQ(order(), "ABC");
  EXPECT_EQ(store().connections()->front().event_name, "Renamed");
  ASSERT_TRUE(store().forget_event("A"));
  connect("A");  // disconnected, then connected: last
  EXPECT_EQ(order(), "BCA");
}

// save_connection renames the sources of its own event only, and stores the connection as active.
TEST_F(StatementsTest, SaveConnectionRenamesTheEventsSources) {
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/a", "E", "Old", "folder"}));
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/b", "F", "Other", "folder"}));
  ASSERT_TRUE(store().save_connection({"E", "New", "Studio S", "Link L"}));
  auto sources = *store().sources();
  EXPECT_EQ(sources[0].event_name, "New");
  EXPECT_EQ(sources[1].event_name, "Other");
  auto c = store().connections()->front();
  EXPECT_EQ(c.event_code, "E");
  EXPECT_EQ(c.event_name, "New");
  EXPECT_EQ(c.studio, "Studio S");
  EXPECT_EQ(c.link_name, "Link L");
  EXPECT_TRUE(c.active);
}

// Here the connection insert comes first, so blocking it leaves the source rename undone.
TEST_F(StatementsTest, SaveConnectionStopsAtTheFirstFailingStatement) {
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/a", "E", "Old", "folder"}));

  ASSERT_TRUE(store().execute("CREATE TRIGGER no_insert BEFORE INSERT ON connections"
                              " BEGIN SELECT RAISE(ABORT, 'no connection'); END"));
  auto failed = store().save_connection({"E", "New", "S", "L"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no connection");
  EXPECT_EQ(store().sources()->front().event_name, "Old");  // the rename did not run

  ASSERT_TRUE(store().execute("DROP TRIGGER no_insert"));
  // Now the insert succeeds and the rename is blocked. The stored connection is not rolled back.
  ASSERT_TRUE(store().execute("CREATE TRIGGER no_rename BEFORE UPDATE ON sources"
                              " BEGIN SELECT RAISE(ABORT, 'no rename'); END"));
  failed = store().save_connection({"E", "New", "S", "L"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no rename");
  EXPECT_EQ(store().connections()->size(), 1u);  // already stored
}

// forget_event("E") removes E's queued and failed files, its sources and its connection. E's other
// files stay, and F's data is untouched.
TEST_F(StatementsTest, DisconnectKeepsFilesThatAreNotQueuedOrFailed) {
  connect("E");
  connect("F");
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/e", "E", "Event", "folder"}));
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/f", "F", "Other", "folder"}));
  for (const char* status : {"queued", "failed", "uploading", "uploaded", "skipped", "rejected"})
    put_file(std::string("/e/") + status, "E", status);
  put_file("/f/1", "F", "queued");

  ASSERT_TRUE(store().forget_event("E"));
  auto counts = *store().counts();
  EXPECT_EQ(counts.queued, 1);  // F's
  EXPECT_EQ(counts.failed, 0);
  EXPECT_EQ(counts.uploading, 1);
  EXPECT_EQ(counts.uploaded, 1);
  EXPECT_EQ(counts.skipped, 1);
  EXPECT_EQ(counts.rejected, 1);
  auto sources = *store().sources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].event_code, "F");
  EXPECT_EQ(sources[0].found, 1);
  ASSERT_EQ(store().connections()->size(), 1u);
  EXPECT_EQ(store().connections()->front().event_code, "F");
}

// The file delete runs, the source delete aborts, and the connection delete never runs.
TEST_F(StatementsTest, DisconnectStopsAtTheFirstFailingStatement) {
  connect("E");
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/e", "E", "Event", "folder"}));
  put_file("/e/1", "E", "queued");
  ASSERT_TRUE(store().execute("CREATE TRIGGER keep_sources BEFORE DELETE ON sources"
                              " BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  auto done = store().forget_event("E");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "kept");
  EXPECT_EQ(query_int(store(), "SELECT count(*) FROM files"), 0);  // the first ran
  EXPECT_EQ(store().sources()->size(), 1u);
  EXPECT_EQ(store().connections()->size(), 1u);  // the third did not run
}

TEST_F(StatementsTest, SettingsUpsertReplacesTheValue) {
  ASSERT_TRUE(store().execute(sql::settings_upsert, {"paused", "1"}));
  ASSERT_TRUE(store().execute(sql::settings_upsert, {"paused", "0"}));
  EXPECT_EQ(store().setting("paused"), "0");
  EXPECT_EQ(query_int(store(), "SELECT count(*) FROM settings"), 1);
}

// execute reports SQLite's code and message on failure, and the changed row count on success.
// forget_event_files deletes 2 rows, then 0.
TEST_F(StatementsTest, ExecuteReportsErrorsAndChangedRows) {
  auto bad = store().execute("UPDATE nowhere SET x = 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_EQ(bad.error().message, "no such table: nowhere");

  put_file("/1", "E", "queued");
  put_file("/2", "E", "queued");
  EXPECT_EQ(*store().execute(sql::forget_event_files, {"E"}), 2);
  EXPECT_EQ(*store().execute(sql::forget_event_files, {"E"}), 0);
  EXPECT_EQ(query_text(store(), "SELECT count(*) FROM files"), "0");
}

}  // namespace
}  // namespace zi
