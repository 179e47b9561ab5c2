// Statements kept compiled for the life of the connection: none is left running
// between calls, batches of look-ups share one read transaction, errors read as
// from a freshly compiled statement, and everything is finalised before close.
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "store_fixture.h"

namespace zi {
namespace {

using testing::Extra;
using testing::TempDir;

// True when the connection has no statement half-run and no transaction open.
::testing::AssertionResult idle(sqlite3* db) {
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st)) {
    if (sqlite3_stmt_busy(st))
      return ::testing::AssertionFailure() << "still running: " << sqlite3_sql(st);
  }
  if (sqlite3_txn_state(db, nullptr) != SQLITE_TXN_NONE)
    return ::testing::AssertionFailure() << "transaction state " << sqlite3_txn_state(db, nullptr);
  return ::testing::AssertionSuccess();
}

// A second connection to the same catalogue file, as another process would have.
class OtherConnection {
 public:
  explicit OtherConnection(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~OtherConnection() { sqlite3_close(db_); }
  void add(const std::string& path) {
    std::string sql = "INSERT INTO files (path, size, mtime, event_code, status) VALUES ('" +
                      path + "', 100, 1, 'E', 'queued')";
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

class KeptStatementsTest : public testing::StoreTest {
 protected:
  // What seen and known_photo answer for a few files, found or not.
  std::string lookups() {
    std::string out;
    for (const char* path : {"/s/1.jpg", "/s/2.jpg", "/s/none.jpg", "/later.jpg"}) {
      auto seen = store().seen(path, 100, 1, "E");
      EXPECT_TRUE(seen) << seen.error().message;
      out += *seen ? std::to_string((*seen)->id) + (*seen)->status + (*seen)->error + ";" : "-;";
    }
    for (const char* fp : {"fp1", "fp2", "fp3"}) out += *store().known_photo("E", fp) ? "k" : "u";
    return out;
  }
  std::filesystem::path file() const { return dir_ / "uploader.db"; }
};

TEST_F(KeptStatementsTest, NoOperationLeavesAStatementOrTransactionOpen) {
  connect("E");
  put_file("/s/1.jpg", "E", "queued", Extra().fingerprint("fp"));
  put_file("/s/2.jpg", "E", "queued", Extra().fingerprint("fp"));
  ASSERT_TRUE(store().execute(sql::settings_upsert, {"paused", "0"}));
  ASSERT_TRUE(store().execute(sql::source_upsert, {"/s", "E", "Event", "folder"}));

  // Several of these stop reading after the first row.
  const std::vector<std::pair<const char*, std::function<void(Store&)>>> operations = {
      {"seen, found", [](Store& s) { ASSERT_TRUE(*s.seen("/s/1.jpg", 100, 1, "E")); }},
      {"seen, not found", [](Store& s) { ASSERT_FALSE(*s.seen("/s/9.jpg", 100, 1, "E")); }},
      {"known photo", [](Store& s) { ASSERT_TRUE(*s.known_photo("E", "fp")); }},
      {"setting", [](Store& s) { ASSERT_EQ(s.setting("paused"), "0"); }},
      {"take batch", [](Store& s) { ASSERT_EQ(s.take_batch(1)->size(), 1u); }},
      {"recent", [](Store& s) { ASSERT_EQ(s.recent(1)->size(), 1u); }},
      {"counts", [](Store& s) { ASSERT_TRUE(s.counts()); }},
      {"sources", [](Store& s) { ASSERT_EQ(s.sources()->size(), 1u); }},
      {"connections", [](Store& s) { ASSERT_EQ(s.connections()->size(), 1u); }},
      {"add file",
       [](Store& s) { ASSERT_TRUE(s.add_file("/s/3.jpg", 1, 1, "f", "E", "queued", "")); }},
      {"execute, rows passed over",
       [](Store& s) { ASSERT_TRUE(s.execute("SELECT path FROM files")); }},
      {"execute, failing",
       [](Store& s) { ASSERT_FALSE(s.execute("INSERT INTO settings VALUES ('paused', 'x')")); }},
      {"transaction, throwing",
       [](Store& s) {
         EXPECT_THROW((void)s.transaction([&]() -> Expected<void, DbError> {
           (void)s.add_file("/s/thrown.jpg", 1, 1, "f", "E", "queued", "");
           throw std::runtime_error("thrown");
         }),
                      std::runtime_error);
         ASSERT_FALSE(*s.seen("/s/thrown.jpg", 1, 1, "E"));
       }},
      {"read transaction, throwing",
       [](Store& s) {
         EXPECT_THROW((void)s.read_transaction([&]() -> Expected<void, DbError> {
           EXPECT_TRUE(*s.seen("/s/1.jpg", 100, 1, "E"));
           throw std::runtime_error("thrown");
         }),
                      std::runtime_error);
       }},
  };
  OtherConnection other(file());
  int n = 0;
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    for (int twice = 0; twice < 2; ++twice) {
      operation(store());
      EXPECT_TRUE(idle(store().handle()));
    }
    // No read snapshot is held: another writer's row is seen at once, and a
    // write from this connection still succeeds after it.
    std::string path = "/other/" + std::to_string(++n);
    other.add(path);
    EXPECT_TRUE(*store().seen(path, 100, 1, "E"));
    EXPECT_TRUE(store().add_file("/mine/" + std::to_string(n), 1, 1, "", "E", "queued", ""));
  }
}

TEST_F(KeptStatementsTest, LookupsInOneReadTransactionGiveTheSameAnswers) {
  put_file("/s/1.jpg", "E", "queued", Extra().fingerprint("fp1"));
  put_file("/s/2.jpg", "E", "failed", Extra().fingerprint("fp2").error("gone"));
  const std::string outside = lookups();
  EXPECT_EQ(outside, "1queued;2failedgone;-;-;kuu");

  OtherConnection other(file());
  ASSERT_TRUE(store().execute("BEGIN"));
  EXPECT_EQ(lookups(), outside);
  EXPECT_EQ(sqlite3_txn_state(store().handle(), nullptr), SQLITE_TXN_READ);
  other.add("/later.jpg");
  EXPECT_EQ(lookups(), outside);  // one snapshot for the whole batch
  ASSERT_TRUE(store().execute("COMMIT"));
  EXPECT_TRUE(idle(store().handle()));

  EXPECT_EQ(lookups(), "1queued;2failedgone;-;3queued;kuu");
  EXPECT_TRUE(store().add_file("/s/4.jpg", 100, 1, "fp4", "E", "queued", ""));
  EXPECT_TRUE(store().set_status(1, "uploading", ""));
  EXPECT_EQ(lookups(), "1uploading;2failedgone;-;3queued;kuu");
}

TEST_F(KeptStatementsTest, ErrorsReadAsFromAFreshlyCompiledStatement) {
  // The same text with a trailing space is not a kept statement: compiled afresh.
  auto fresh = [&](const std::string& sql, std::initializer_list<Param> params) {
    return store().execute(sql + " ", params);
  };
  auto same_error = [](const Expected<std::int64_t, DbError>& kept,
                       const Expected<std::int64_t, DbError>& compiled) {
    ASSERT_FALSE(kept);
    ASSERT_FALSE(compiled);
    EXPECT_EQ(kept.error().code, compiled.error().code);
    EXPECT_EQ(kept.error().message, compiled.error().message);
  };

  // Parameters bound by an earlier call are not left behind for the next.
  const std::string insert = "INSERT INTO settings (key, value) VALUES (?1, ?2)";
  ASSERT_TRUE(store().execute(insert, {"a", "1"}));
  auto unbound = store().execute(insert, {"b"});
  same_error(unbound, fresh(insert, {"b"}));
  EXPECT_EQ(unbound.error().code, SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_EQ(unbound.error().message, "NOT NULL constraint failed: settings.value");

  // A kept statement whose table went away fails as compiling it now would.
  const std::string read = "SELECT count(*) FROM extra";
  ASSERT_TRUE(store().execute("CREATE TABLE extra (x)"));
  ASSERT_TRUE(store().execute(read));
  ASSERT_TRUE(store().execute("DROP TABLE extra"));
  auto gone = store().execute(read);
  same_error(gone, fresh(read, {}));
  EXPECT_EQ(gone.error().code, SQLITE_ERROR);
  EXPECT_EQ(gone.error().message, "no such table: extra");
  ASSERT_TRUE(store().execute("CREATE TABLE extra (x)"));
  EXPECT_TRUE(store().execute(read));
  EXPECT_TRUE(idle(store().handle()));
}

// SQLite removes the write-ahead log when the last connection to the file
// closes, which it refuses to do while a statement is still compiled.
TEST(KeptStatements, AreFinalisedBeforeTheConnectionCloses) {
  auto wal = [](const TempDir& d) { return std::filesystem::exists(d / "uploader.db-wal"); };
  auto used = [](Store& s) {
    ASSERT_TRUE(s.add_file("/a.jpg", 1, 1, "fp", "E", "queued", ""));
    ASSERT_TRUE(*s.seen("/a.jpg", 1, 1, "E"));
    ASSERT_TRUE(s.sources());
    // More texts than are kept: the rest are compiled for each call.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.execute("SELECT " + std::to_string(i)));
  };
  TempDir a, b;
  {
    auto first = Store::open(a.path());
    ASSERT_TRUE(first);
    used(*first);
    ASSERT_TRUE(wal(a));

    Store moved(std::move(first).value());
    used(moved);  // the moved-to store goes on with the kept statements
    auto second = Store::open(b.path());
    ASSERT_TRUE(second);
    used(*second);
    moved = std::move(*second);  // closes a's connection
    EXPECT_FALSE(wal(a));
    EXPECT_TRUE(wal(b));
    used(moved);
  }
  EXPECT_FALSE(wal(b));
}

}  // namespace
}  // namespace zi
