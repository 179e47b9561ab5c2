// The write-ahead log on a disk that fills up: a write that runs short of space
// leaves the log emptied as soon as nothing holds it, and a log that grew
// large is cut back once a checkpoint has gone through it.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "store_fixture.h"

namespace zi::testing {
namespace {

class LogTest : public StoreTest {
 protected:
  std::uintmax_t log_size() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir_ / "uploader.db-wal", ec);
    return ec ? 0 : size;
  }

  Expected<void, DbError> add(const std::string& path, std::size_t fingerprint_bytes = 64) {
    return store().add_file(path, 1, 1, std::string(fingerprint_bytes, 'f'), "E", "queued", "");
  }

  // Two large rows in one statement: when it fails inside a transaction, only
  // the statement is undone and the transaction stays open.
  Expected<std::int64_t, DbError> add_two_large(const std::string& prefix) {
    return store().execute(
        "WITH n(i) AS (VALUES (1), (2)) INSERT INTO files (path, size, mtime, fingerprint, event_code, status)"
        " SELECT ?1 || i, 1, 1, printf('%.*c', 65536, 'f'), 'E', 'queued' FROM n",
        {prefix});
  }

  // From now on a write that needs a page more fails as on a full disk,
  // with SQLite's own code and message.
  void fill_up() {
    const auto pages = query_int(store(), "PRAGMA page_count");
    ASSERT_TRUE(store().execute("PRAGMA max_page_count = " + std::to_string(pages)));
  }
  void make_room() { ASSERT_TRUE(store().execute("PRAGMA max_page_count = 1073741823")); }

  void expect_full(const Expected<void, DbError>& done) {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, SQLITE_FULL);
    EXPECT_EQ(done.error().message, "database or disk is full");
  }
};

TEST_F(LogTest, AWriteShortOfSpaceEmptiesTheLogOnceNothingHoldsIt) {
  // Everyday writes leave the log alone: no checkpoint after each of them.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(add("/p/" + std::to_string(i)));
  ASSERT_GT(log_size(), 0u);

  // A write that fails by itself.
  fill_up();
  expect_full(add("/big/1", 64 * 1024));
  EXPECT_EQ(log_size(), 0u);

  // Inside a transaction the log is kept until the transaction ends.
  make_room();
  ASSERT_TRUE(add("/p/a"));
  fill_up();
  ASSERT_TRUE(store().execute("BEGIN"));
  auto two = add_two_large("/big/2/");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().code, SQLITE_FULL);
  ASSERT_EQ(sqlite3_get_autocommit(store().handle()), 0);
  EXPECT_GT(log_size(), 0u);
  ASSERT_TRUE(store().execute("ROLLBACK"));
  EXPECT_EQ(log_size(), 0u);

  // A reader in the middle of its read holds the log; the first statement
  // after it has finished empties it, and recording goes on.
  make_room();
  ASSERT_TRUE(add("/p/b"));
  auto reader = Store::open_reader(dir_.path());
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_TRUE(reader->execute("BEGIN"));
  ASSERT_TRUE(reader->counts());
  fill_up();
  expect_full(add("/big/3", 64 * 1024));
  EXPECT_GT(log_size(), 0u);
  ASSERT_TRUE(reader->execute("COMMIT"));
  make_room();
  EXPECT_EQ(log_size(), 0u);
  ASSERT_TRUE(add("/p/c"));
  EXPECT_EQ(query_int(store(), "SELECT count(*) FROM files"), 23);
  EXPECT_EQ(query_text(store(), "PRAGMA integrity_check"), "ok");
  // Once emptied, the log fills as usual again.
  EXPECT_GT(log_size(), 0u);
}

TEST_F(LogTest, ALogThatGrewLargeIsCutBackAfterACheckpoint) {
  // One transaction far larger than the log is allowed to stay.
  ASSERT_TRUE(store().execute("BEGIN"));
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(add("/p/" + std::to_string(i), 8 * 1024));
  ASSERT_TRUE(store().execute("COMMIT"));
  ASSERT_GT(log_size(), 3u << 20);

  // The checkpoint that SQLite runs by itself, then the next write, which
  // starts the log from its beginning again.
  ASSERT_TRUE(store().execute("PRAGMA wal_checkpoint(PASSIVE)"));
  ASSERT_TRUE(add("/p/next"));
  EXPECT_LE(log_size(), 1u << 20);
}

}  // namespace
}  // namespace zi::testing
