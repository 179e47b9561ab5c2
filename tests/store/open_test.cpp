// Opening the catalogue: the schema, keeping rows, failures, and the fix-up of
// uploads cut short.
#include <sqlite3.h>

#include <fstream>
#include <utility>
#include <vector>

#include "store_fixture.h"

namespace zi {
namespace {

using testing::file_record;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

TEST(StoreOpen, CreatesMissingFoldersAndTheWholeSchema) {
  TempDir tmp;
  auto dir = tmp / "a" / "b" / "data";
  auto store = Store::open(dir);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir / "uploader.db"));

  auto names = [&](const char* type) {
    std::string out;
    sqlite3_stmt* st = nullptr;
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
  EXPECT_EQ(names("index"), "files_fingerprint files_status ");
  EXPECT_EQ(query_text(*store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(*store, "SELECT count(*) FROM files"), 0);
}

TEST(StoreOpen, ReopeningKeepsEveryRow) {
  TempDir tmp;
  {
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
  EXPECT_EQ(store->sources()->front().found, 2);
  EXPECT_EQ(file_record(*store, 2)->error, "boom");
}

TEST(StoreOpen, FolderUnderAFileFailsWithTheExtendedCode) {
  TempDir tmp;
  testing::write_file(tmp / "plain", 3);
  auto store = Store::open(tmp / "plain" / "data");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code & 0xff, SQLITE_CANTOPEN);
  EXPECT_FALSE(store.error().message.empty());
}

TEST(StoreOpen, ScriptFailureIsReturned) {
  TempDir tmp;
  {
    std::ofstream junk(tmp / "uploader.db", std::ios::binary);
    junk << std::string(4096, 'j');
  }
  auto store = Store::open(tmp.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, SQLITE_NOTADB);
  EXPECT_FALSE(store.error().message.empty());
}

TEST(StoreOpen, InterruptedUploadsGoBackToTheQueueUnchangedOtherwise) {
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
    auto row = file_record(*store, static_cast<std::int64_t>(i + 1)).value();
    EXPECT_EQ(row.status, cases[i].second);
    EXPECT_EQ(row.error, "was " + cases[i].first);
    EXPECT_EQ(row.attempts, 3);
    EXPECT_EQ(row.next_try, 4444);
    EXPECT_EQ(row.updated_at, 5555);
  }
}

}  // namespace
}  // namespace zi
