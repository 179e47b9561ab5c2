// The program's catalogue as a second SQLite connection sees it: the tests add
// a watched folder the way the page's "Add a folder" would end up, read what the
// program recorded, and hold the database to make the program wait.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zi::testing {

class Catalogue {
 public:
  explicit Catalogue(const std::filesystem::path& file) {
    // Never created here: the program makes the file and its schema.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) close();
    if (db_ != nullptr) sqlite3_busy_timeout(db_, 10000);
  }
  ~Catalogue() { close(); }
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  bool ok() const { return db_ != nullptr; }
  std::string error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "not open"; }

  // Runs one statement with text parameters ?1, ?2, ...; the first column of
  // its first row, "" when it gives a row of NULL, nothing on no row or error.
  std::optional<std::string> run(const std::string& sql, const std::vector<std::string>& params = {}) {
    if (db_ == nullptr) return std::nullopt;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
    for (std::size_t i = 0; i < params.size(); ++i)
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    std::optional<std::string> first;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      first = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    } else if (rc == SQLITE_DONE && sqlite3_column_count(stmt) == 0) {
      first = "";  // a statement without rows that succeeded
    }
    sqlite3_finalize(stmt);
    return first;
  }

 private:
  void close() {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

  sqlite3* db_ = nullptr;
};

}  // namespace zi::testing
