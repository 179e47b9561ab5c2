// A fresh catalogue in a temporary folder, a clock the test sets, and raw
// access to rows for checking what the statements wrote.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "store/clock.h"
#include "store/statements.h"
#include "store/store.h"

namespace zi::testing {

// Every column of one files row.
struct FileRecord {
  // Fields follow the SELECT in file_record column for column, because file_record fills them
  // positionally.
  std::int64_t id = 0;
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::string fingerprint;
  std::string event_code;
  std::string status;
  std::string tovran_uuid;
  std::string error;
  std::int64_t attempts = 0;
  std::int64_t next_try = 0;
  std::int64_t updated_at = 0;
};

// Extra columns for a row put straight into files, e.g. Extra().attempts(3).
struct Extra {
  // Each setter returns *this so calls chain. Fields left unset give put_file empty text and
  // zeros.
  Extra& error(std::string v) { error_ = std::move(v); return *this; }
  Extra& attempts(std::int64_t v) { attempts_ = v; return *this; }
  Extra& next_try(std::int64_t v) { next_try_ = v; return *this; }
  Extra& updated_at(std::int64_t v) { updated_at_ = v; return *this; }
  Extra& fingerprint(std::string v) { fingerprint_ = std::move(v); return *this; }

  std::string error_;
  std::int64_t attempts_ = 0;
  std::int64_t next_try_ = 0;
  std::int64_t updated_at_ = 0;
  std::string fingerprint_;
};

// Reads one files row by id straight from the database, bypassing Store's own reads. Gives nullopt
// when no row has that id.
inline std::optional<FileRecord> file_record(Store& store, std::int64_t id) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(store.handle(),
                     "SELECT id, path, size, mtime, fingerprint, event_code, status, tovran_uuid,"
                     " error, attempts, next_try, updated_at FROM files WHERE id = ?1",
                     -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, id);
  std::optional<FileRecord> out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    // NULL text reads as an empty string, so unset columns compare equal to "".
    auto text = [st](int c) {
      const unsigned char* p = sqlite3_column_text(st, c);
      return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    // Aggregate initialisation is positional: the order here must match both the SELECT and
    // FileRecord's fields.
    out = FileRecord{sqlite3_column_int64(st, 0), text(1), sqlite3_column_int64(st, 2),
                     sqlite3_column_int64(st, 3), text(4), text(5), text(6), text(7), text(8),
                     sqlite3_column_int64(st, 9), sqlite3_column_int64(st, 10),
                     sqlite3_column_int64(st, 11)};
  }
  sqlite3_finalize(st);
  return out;
}

// The single integer that a query yields (-1 when it yields no row).
inline std::int64_t query_int(Store& store, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(store.handle(), sql.c_str(), -1, &st, nullptr);
  // When the query yields no row, -1 is returned instead.
  std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return v;
}

// The first column of the first row, as text. Gives an empty string when there is no row or the
// value is NULL.
inline std::string query_text(Store& store, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(store.handle(), sql.c_str(), -1, &st, nullptr);
  std::string v;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* p = sqlite3_column_text(st, 0);
    if (p) v = reinterpret_cast<const char*>(p);
  }
  sqlite3_finalize(st);
  return v;
}

// Every row that a statement yields, each column as its type and value ("i:3",
// "t:/a", "null"), so that two answers can be compared whole.
using Rows = std::vector<std::vector<std::string>>;
// Integer params bind to ?1, ?2 … in order. Reals and blobs both show as "other". Prepare and step
// failures are non-fatal EXPECTs, so the calling test goes on.
inline Rows all_rows(sqlite3* db, const std::string& sql,
                     std::initializer_list<std::int64_t> params = {}) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db) << " in " << sql;
  int index = 1;
  for (std::int64_t p : params) sqlite3_bind_int64(st, index++, p);
  Rows out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::string>& row = out.emplace_back();
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
          row.push_back("i:" + std::to_string(sqlite3_column_int64(st, c)));
          break;
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          // The length comes from sqlite3_column_bytes, so text with embedded NULs is kept whole.
          row.push_back("t:" + std::string(text, static_cast<std::size_t>(
                                                     sqlite3_column_bytes(st, c))));
          break;
        }
        case SQLITE_NULL: row.push_back("null"); break;
        default: row.push_back("other"); break;
      }
    }
  }
  // The loop ends on the first code that is not a row. Only SQLITE_DONE means every row was read.
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db) << " in " << sql;
  sqlite3_finalize(st);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000;

  // The clock override reads now_ on each call, so a test moves time by storing into now_.
  StoreTest() : clock_([this] { return now_.load(); }) {}

  void SetUp() override {
    // Each test opens a new catalogue in its own temporary folder, so ids start at 1.
    auto opened = Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message;
    store_.emplace(std::move(opened).value());
  }

  // Valid only after SetUp has filled store_.
  Store& store() { return *store_; }

  // Puts a files row in place with every column chosen; gives its id.
  std::int64_t put_file(const std::string& path, const std::string& event,
                        const std::string& status, const Extra& x = {}) {
    // Size and mtime are fixed at 100 and 1. The eight values bind to ?1..?8 in list order.
    auto done = store().execute(
        "INSERT INTO files (path, size, mtime, fingerprint, event_code, status, error, attempts,"
        " next_try, updated_at) VALUES (?1, 100, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {path, x.fingerprint_, event, status, x.error_, x.attempts_, x.next_try_, x.updated_at_});
    EXPECT_TRUE(done) << done.error().message;
    // The highest id is taken as the id of the row just inserted.
    return query_int(store(), "SELECT max(id) FROM files");
  }

  void connect(const std::string& event, const std::string& name = "Event") {
    // Studio and link are fixed. A failing ASSERT here ends only this helper.
    auto done = store().save_connection(Connection{event, name, "Studio", "Link"});
    ASSERT_TRUE(done) << done.error().message;
  }

  // value() throws when no row has that id.
  std::string status_of(std::int64_t id) { return file_record(store(), id).value().status; }

  // Members are destroyed in reverse order. store_ closes first, while the clock override and the
  // temporary folder still exist.
  TempDir dir_;
  std::atomic<std::int64_t> now_{kStart};
  clock::ScopedOverride clock_;
  std::optional<Store> store_;
};

}  // namespace zi::testing
