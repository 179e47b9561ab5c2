// Opening the catalogue: the schema, keeping rows, failures, and the fix-up of
// uploads cut short.
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/full_disk.h"
#include "store_fixture.h"

namespace zi {
namespace {

using testing::all_rows;
using testing::file_record;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

TEST(StoreOpen, CreatesMissingFoldersAndTheWholeSchema) {
  TempDir tmp;
  // None of the three folder levels exists yet, so the open must create all of them before it can
  // make the database file inside.
  auto dir = tmp / "a" / "b" / "data";
  auto store = Store::open(dir);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir / "uploader.db"));

  auto names = [&](const char* type) {
    std::string out;
    sqlite3_stmt* st = nullptr;
    // Names come back in rowid order, which follows the order of creation, and SQLite's internal
    // sqlite_ entries are left out; each name is followed by a space, which is why the expected
    // strings end in one.
    sqlite3_prepare_v2(store->handle(),
                       "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE "
                       "'sqlite_%' ORDER BY rowid",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, type, -1, SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW)
      out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " ";
    sqlite3_finalize(st);
    return out;
  };
  EXPECT_EQ(names("table"), "sources files settings connections ");
  EXPECT_EQ(names("index"), "files_fingerprint files_status files_src_cover files_recent ");
  // The catalogue is in write-ahead-log mode from its very first open.
  EXPECT_EQ(query_text(*store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(*store, "SELECT count(*) FROM files"), 0);
}

TEST(StoreOpen, ReopeningKeepsEveryRow) {
  TempDir tmp;
  {
    // The first store is destroyed at the end of this block, closing its connection before the
    // same folder is opened again.
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->add_file("/p/1.jpg", 10, 2, "f1", "E", "queued", ""));
    ASSERT_TRUE(store->add_file("/p/2.jpg", 10, 2, "f2", "E", "failed", "boom"));
    ASSERT_TRUE(store->save_connection({"E", "Name", "Studio", "Link"}));
    ASSERT_TRUE(store->execute(sql::source_upsert, {"/p", "E", "Name", "card"}));
    ASSERT_TRUE(store->execute(sql::settings_upsert, {"paused", "1"}));
  }
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(query_int(*store, "SELECT count(*) FROM files"), 2);
  EXPECT_EQ(store->setting("paused"), "1");
  ASSERT_EQ(store->connections()->size(), 1u);
  ASSERT_EQ(store->sources()->size(), 1u);
  // found counts every file of the source's event under its path, so both files under /p give 2.
  EXPECT_EQ(store->sources()->front().found, 2);
  // The second file added gets id 2, and its error text survives the reopen.
  EXPECT_EQ(file_record(*store, 2)->error, "boom");
}

TEST(StoreOpen, ACatalogueWrittenWithoutTheLookupIndexesGainsThemAndNothingElse) {
  TempDir tmp;
  const std::string master = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid";
  const std::vector<std::string> tables = {"sources", "files", "settings", "connections"};
  auto contents = [&](sqlite3* db) {
    testing::Rows out;
    for (const std::string& t : tables) {
      auto rows = all_rows(db, "SELECT * FROM " + t + " ORDER BY rowid");
      out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
  };

  testing::Rows old_master, old_rows;
  {
    // An older catalogue is built by hand from every schema statement except those that mention
    // the two lookup indexes, then given rows in each of the four tables.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((tmp / "uploader.db").c_str(), &db), SQLITE_OK);
    for (std::string_view statement : sql::schema) {
      if (statement.find("files_src_cover") != std::string_view::npos ||
          statement.find("files_recent") != std::string_view::npos)
        continue;
      ASSERT_EQ(sqlite3_exec(db, std::string(statement).c_str(), nullptr, nullptr, nullptr),
                SQLITE_OK)
          << sqlite3_errmsg(db);
    }
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO sources (path, event_code, event_name, kind)"
                           " VALUES ('/a', 'E', 'Event', 'card');"
                           "INSERT INTO files (path, size, mtime, fingerprint, event_code, status,"
                           " error, attempts, next_try, updated_at) VALUES"
                           " ('/a/1.jpg', 1, 2, 'f1', 'E', 'queued', '', 0, 0, 10),"
                           " ('/a/2.jpg', 3, 4, 'f2', 'E', 'failed', 'x', 2, 5, 11),"
                           " ('/a/3.jpg', 5, 6, 'f3', 'E', 'skipped', '', 0, 0, 12);"
                           "INSERT INTO settings VALUES ('paused', '1');"
                           "INSERT INTO connections VALUES ('E', 'Event', 'S', 'L', 0);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    old_master = all_rows(db, master);
    old_rows = contents(db);
    sqlite3_close(db);
  }
  // Fixing the count here makes the later comparison of the first ten entries cover the whole
  // starting catalogue.
  ASSERT_EQ(old_master.size(), 10u);

  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store) << store.error().message;
  // A catalogue made from scratch supplies the reference text that each added index must match
  // exactly.
  TempDir fresh_dir;
  auto fresh = Store::open(fresh_dir.path());
  ASSERT_TRUE(fresh);

  auto now_master = all_rows(store->handle(), master);
  // Exactly two entries are added, and they come after the old ones because new schema rows take
  // higher rowids.
  ASSERT_EQ(now_master.size(), old_master.size() + 2);
  // The old entries stay as they were, in place; the two indexes are added as a
  // new catalogue has them.
  EXPECT_EQ(testing::Rows(now_master.begin(), now_master.begin() + 10), old_master);
  // at(0) throws if the fresh catalogue has no entry of that name, so a missing index fails the
  // test instead of reading past the end.
  auto fresh_index = [&](const std::string& name) {
    return all_rows(fresh->handle(),
                    "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name = '" + name +
                        "'")
        .at(0);
  };
  EXPECT_EQ(now_master[10], fresh_index("files_src_cover"));
  EXPECT_EQ(now_master[11], fresh_index("files_recent"));
  // The table rows, compared in rowid order, are untouched by the upgrade.
  EXPECT_EQ(contents(store->handle()), old_rows);
}

TEST(StoreOpen, FolderUnderAFileFailsWithTheExtendedCode) {
  TempDir tmp;
  // A plain file stands where a folder is needed, so the data folder beneath it cannot be created.
  testing::write_file(tmp / "plain", 3);
  auto store = Store::open(tmp / "plain" / "data");
  ASSERT_FALSE(store);
  // Only the low byte is compared: an extended result code keeps its primary code in the low eight
  // bits, so masking any extended open failure with 0xff leaves SQLITE_CANTOPEN.
  EXPECT_EQ(store.error().code & 0xff, SQLITE_CANTOPEN);
  EXPECT_FALSE(store.error().message.empty());
}

TEST(StoreOpen, ScriptFailureIsReturned) {
  TempDir tmp;
  {
    // 4096 bytes of filler with no SQLite header, so the open's first read finds that the file is
    // not a database.
    std::ofstream junk(tmp / "uploader.db", std::ios::binary);
    junk << std::string(4096, 'j');
  }
  auto store = Store::open(tmp.path());
  ASSERT_FALSE(store);
  // Here the whole code is compared, not only its low byte.
  EXPECT_EQ(store.error().code, SQLITE_NOTADB);
  EXPECT_FALSE(store.error().message.empty());
}

TEST(StoreOpen, InterruptedUploadsGoBackToTheQueueUnchangedOtherwise) {
  // uploading appears twice so that one open has to reset more than one interrupted row.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // status before, status after the re-open
      {"uploading", "queued"}, {"uploading", "queued"}, {"uploaded", "uploaded"},
      {"failed", "failed"},    {"queued", "queued"},    {"skipped", "skipped"},
  };
  TempDir tmp;
  {
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // Error, attempts, next_try and updated_at get recognisable values, so the checks below can
      // show that the reset changes nothing but the status.
      ASSERT_TRUE(store->execute(
          "INSERT INTO files (path, size, mtime, event_code, status, error, attempts, next_try,"
          " updated_at) VALUES (?1, 1, 1, 'E', ?2, 'was ' || ?2, 3, 4444, 5555)",
          {"/x/" + std::to_string(i), cases[i].first}));
    }
  }
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // The rows went into a fresh table in case order, so the i-th case has id i + 1.
    auto row = file_record(*store, static_cast<std::int64_t>(i + 1)).value();
    EXPECT_EQ(row.status, cases[i].second);
    EXPECT_EQ(row.error, "was " + cases[i].first);
    EXPECT_EQ(row.attempts, 3);
    EXPECT_EQ(row.next_try, 4444);
    EXPECT_EQ(row.updated_at, 5555);
  }
}

// A disk that is full when the catalogue opens does not stop the open. Writes
// wait until the rest of the open's script has run, the fix-up of interrupted
// uploads included; reads go on meanwhile where the disk allows them.
TEST(StoreOpen, OnAFullDiskTheOpenFinishesBeforeTheFirstWrite) {
  const struct {
    const char* name;
    // The catalogue's write-ahead log is still in use (as a crash leaves it),
    // so its index need not be made again.
    bool log_in_use;
    // The code that the open records as unfinished, and that every write refused on the full disk
    // must carry as well.
    int code;
    const char* message;
  } cases[] = {
      {"after a crash", true, SQLITE_FULL, "database or disk is full"},
      {"after a quit", false, SQLITE_IOERR_SHMSIZE, "disk I/O error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    testing::FullDisk disk;
    {
      auto store = Store::open(tmp.path());
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->add_file("/p/1.jpg", 1, 1, "f1", "E", "queued", ""));
      ASSERT_TRUE(store->add_file("/p/2.jpg", 1, 1, "f2", "E", "uploaded", ""));
    }
    // A raw connection marks file 1 as uploading, as an upload cut short would leave it.
    sqlite3* crashed = nullptr;
    ASSERT_EQ(sqlite3_open((tmp / "uploader.db").c_str(), &crashed), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(crashed, "UPDATE files SET status = 'uploading' WHERE id = 1", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // In the quit case this is the last connection to the file, so closing it ends the log's use
    // before the disk fills.
    if (!c.log_in_use) {
      sqlite3_close(crashed);
      crashed = nullptr;
    }

    // The disk is filled only now, so the first open and its two writes above ran with room to
    // spare.
    disk.fill();
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store) << store.error().message;
    // The open still succeeds, but it keeps the error from the part of its script it could not
    // finish.
    ASSERT_TRUE(store->unfinished());
    EXPECT_EQ(store->unfinished()->code, c.code);
    EXPECT_EQ(store->unfinished()->message, c.message);
    if (c.log_in_use) {
      // With the log still in use the open can read, and the fix-up has not run, so file 1 still
      // reads as uploading.
      EXPECT_EQ(query_text(*store, "SELECT status FROM files WHERE id = 1"), "uploading");
    }
    // While the disk stays full, each write is refused with the recorded code, and the open stays
    // unfinished.
    auto refused = store->add_file("/p/3.jpg", 1, 1, "f3", "E", "queued", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_TRUE(store->unfinished());

    // With room made, the next write first completes the open's script, so file 1 goes back to
    // queued before /p/3.jpg becomes the third row, giving queued uploaded queued.
    disk.make_room();
    ASSERT_TRUE(store->add_file("/p/3.jpg", 1, 1, "f3", "E", "queued", ""));
    EXPECT_FALSE(store->unfinished());
    EXPECT_EQ(query_text(*store, "SELECT group_concat(status, ' ') FROM (SELECT status FROM files ORDER BY id)"),
              "queued uploaded queued");
    // The catalogue is still in write-ahead-log mode after the open that was cut short.
    EXPECT_EQ(query_text(*store, "PRAGMA journal_mode"), "wal");
    // Only the crash case still holds its raw connection at this point.
    if (crashed) sqlite3_close(crashed);
  }
}

}  // namespace
}  // namespace zi
