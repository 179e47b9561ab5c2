#include "store/store.h"

#include <sqlite3.h>

#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/clock.h"
#include "store/statements.h"

namespace zi {
namespace {

namespace fs = std::filesystem;

// Read-write, create, URI file names, no per-connection mutex: the engine's
// store mutex already serialises every use of the connection.
constexpr int kOpenFlags = 0x8046;
static_assert((SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
               SQLITE_OPEN_NOMUTEX) == kOpenFlags);
constexpr int kBusyTimeoutMs = 5000;

DbError last_error(sqlite3* db) {
  return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// Reads the columns of the current row, each as the type the row needs. The
// first column that holds another type is remembered as the row's error.
class Columns {
 public:
  explicit Columns(sqlite3_stmt* st) : st_(st) {}

  std::int64_t integer(int col) {
    if (!expect(col, SQLITE_INTEGER, "an integer")) return 0;
    return sqlite3_column_int64(st_, col);
  }

  std::string text(int col) {
    if (!expect(col, SQLITE_TEXT, "text")) return {};
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
  }

  const std::optional<DbError>& error() const { return error_; }

 private:
  bool expect(int col, int type, const char* wanted) {
    int actual = sqlite3_column_type(st_, col);
    if (actual == type) return true;
    if (!error_) {
      static constexpr const char* kTypeNames[] = {"", "an integer", "a real", "text", "a blob",
                                                   "null"};
      const char* name = sqlite3_column_name(st_, col);
      error_ = DbError{SQLITE_MISMATCH,
                       std::string("datatype mismatch: column ") + std::to_string(col) + " (" +
                           (name ? name : "?") + ") holds " +
                           (actual >= 1 && actual <= 5 ? kTypeNames[actual] : "an unknown type") +
                           ", not " + wanted};
    }
    return false;
  }

  sqlite3_stmt* st_;
  std::optional<DbError> error_;
};

FileRow read_file_row(Columns& c) {
  FileRow r;
  r.id = c.integer(0);
  r.path = c.text(1);
  r.size = c.integer(2);
  r.event_code = c.text(3);
  r.status = c.text(4);
  r.error = c.text(5);
  return r;
}

std::string read_first_text(Columns& c) { return c.text(0); }

Store::Copy read_copy(Columns& c) {
  return Store::Copy{c.integer(0), c.text(1), c.integer(2), c.integer(3), c.text(4), c.text(5), c.text(6)};
}

// The columns every sources query starts with; the counts follow in the full one.
Source read_source(Columns& c) {
  Source s;
  s.id = c.integer(0);
  s.path = c.text(1);
  s.event_code = c.text(2);
  s.event_name = c.text(3);
  s.kind = c.text(4);
  return s;
}

}  // namespace

// A statement ready to run: one the Store keeps, or one compiled for this call.
// When done, a kept statement is reset and its bindings cleared, so that it
// holds no read transaction open and points at no text of the caller; a
// statement compiled for the call is finalised.
class Store::Statement {
 public:
  Statement(sqlite3_stmt* st, bool owned) : st_(st), owned_(owned) {}
  Statement(Statement&& o) noexcept : st_(std::exchange(o.st_, nullptr)), owned_(o.owned_) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (st_ == nullptr) return;
    if (owned_) {
      sqlite3_finalize(st_);
    } else {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }

  // A statement made only of comments or white space compiles to nothing and yields no row.
  sqlite3_stmt* get() const { return st_; }

  bool bind(int index, const Param& p) {
    if (st_ == nullptr) return true;  // nothing to bind to; SQLite would say so on a real statement
    int rc;
    if (const auto* i = std::get_if<std::int64_t>(&p.value)) {
      rc = sqlite3_bind_int64(st_, index, *i);
    } else {
      auto s = std::get<std::string_view>(p.value);
      // A null pointer would bind NULL; empty text must stay text.
      rc = sqlite3_bind_text64(st_, index, s.data() ? s.data() : "", s.size(), SQLITE_STATIC,
                               SQLITE_UTF8);
    }
    return rc == SQLITE_OK;
  }

 private:
  sqlite3_stmt* st_;
  bool owned_;
};

Expected<Store::Statement, DbError> Store::prepare(std::string_view sql,
                                                   std::initializer_list<Param> params,
                                                   bool keep) {
  sqlite3_stmt* raw = nullptr;
  bool owned = true;
  if (auto kept = statements_.find(sql); kept != statements_.end()) {
    raw = kept->second;
    owned = false;
  } else {
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      return unexpected(DbError{SQLITE_TOOBIG, "statement too long"});
    keep = keep && statements_.size() < kKeptStatements;
    if (sqlite3_prepare_v3(conn_, sql.data(), static_cast<int>(sql.size()),
                           keep ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr) != SQLITE_OK)
      return unexpected(last_error(conn_));
    if (keep && raw != nullptr) {
      statements_.emplace(sql, raw);
      owned = false;
    }
  }
  Statement st(raw, owned);
  int index = 1;
  for (const Param& p : params) {
    if (!st.bind(index++, p)) return unexpected(last_error(conn_));
  }
  return st;
}

// Runs a query and reads up to max_rows rows with read(Columns&), in the
// query's order. The first failing prepare, step or column read is returned.
template <typename T, typename Read>
Expected<std::vector<T>, DbError> Store::collect(std::string_view sql,
                                                 std::initializer_list<Param> params, Read read,
                                                 std::size_t max_rows) {
  auto st = prepare(sql, params);
  if (!st) return unexpected(std::move(st).error());
  std::vector<T> out;
  if (st->get() == nullptr) return out;
  while (out.size() < max_rows) {
    int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return unexpected(last_error(conn_));
    Columns row(st->get());
    T value = read(row);
    if (row.error()) return unexpected(*row.error());
    out.push_back(std::move(value));
  }
  return out;
}

namespace {

// Opens dir/"uploader.db" with the flags, extended result codes on and the busy timeout.
Expected<sqlite3*, DbError> open_catalogue(const fs::path& dir, int flags) {
  std::error_code ignored;
  fs::path file = dir / "uploader.db";
  // An absolute path never starts with "file:", so URI parsing cannot change
  // which file a relative data folder names.
  if (fs::path abs = fs::absolute(file, ignored); !ignored) file = std::move(abs);

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError err = db ? last_error(db) : DbError{rc, sqlite3_errstr(rc)};
    sqlite3_close(db);
    return unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

}  // namespace

Expected<Store, DbError> Store::open(const fs::path& dir) {
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  auto db = open_catalogue(dir, kOpenFlags);
  if (!db) return unexpected(std::move(db).error());

  Store store(*db);  // closes the connection if the script fails
  store.unfinished_ = DbError{};
  // A full disk must not keep the program from starting: the rest of the
  // script then waits until writes succeed.
  if (auto done = store.finish_open(); !done && !short_of_space(done.error().code))
    return unexpected(std::move(done).error());
  return store;
}

Expected<void, DbError> Store::finish_open() {
  if (!unfinished_) return {};
  constexpr std::size_t kSteps = sql::schema.size() + 1;
  for (; owed_from_ < kSteps; ++owed_from_) {
    // Each runs once per open: not worth keeping compiled.
    auto done = attempt(owed_from_ < sql::schema.size() ? sql::schema[owed_from_] : sql::journal_size_limit,
                        {}, false);
    if (!done) {
      unfinished_ = done.error();
      return unexpected(std::move(done).error());
    }
  }
  unfinished_.reset();
  return {};
}

Expected<Store, DbError> Store::open_reader(const fs::path& dir) {
  auto db = open_catalogue(dir, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return unexpected(std::move(db).error());
  return Store(*db);
}

Store::Store(Store&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      log_owed_(std::exchange(other.log_owed_, false)),
      unfinished_(std::exchange(other.unfinished_, std::nullopt)),
      owed_from_(other.owed_from_),
      stops_(other.stops_),
      statements_(std::exchange(other.statements_, {})) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    close();
    conn_ = std::exchange(other.conn_, nullptr);
    log_owed_ = std::exchange(other.log_owed_, false);
    unfinished_ = std::exchange(other.unfinished_, std::nullopt);
    owed_from_ = other.owed_from_;
    stops_ = other.stops_;
    statements_ = std::exchange(other.statements_, {});
  }
  return *this;
}

Store::~Store() { close(); }

void Store::close() {
  // sqlite3_close refuses a connection with statements still compiled.
  for (auto& [text, st] : statements_) sqlite3_finalize(st);
  statements_.clear();
  sqlite3_close(conn_);
  conn_ = nullptr;
}

Expected<std::int64_t, DbError> Store::execute(std::string_view sql,
                                               std::initializer_list<Param> params) {
  return run(sql, params, true);
}

Expected<std::int64_t, DbError> Store::run(std::string_view sql,
                                           std::initializer_list<Param> params, bool keep) {
  // Nothing is written before the open's own writes: a row this process marks
  // uploading must never meet the fix-up of interrupted uploads.
  if (auto finished = finish_open(); !finished) return unexpected(std::move(finished).error());
  return attempt(sql, params, keep);
}

Expected<std::int64_t, DbError> Store::attempt(std::string_view sql,
                                               std::initializer_list<Param> params, bool keep) {
  auto done = step_through(sql, params, keep);
  if (!done && short_of_space(done.error().code)) log_owed_ = true;
  // Only after the statement is reset: no transaction of ours may hold the log.
  if (log_owed_) truncate_log();
  return done;
}

Expected<std::int64_t, DbError> Store::step_through(std::string_view sql,
                                                    std::initializer_list<Param> params,
                                                    bool keep) {
  auto st = prepare(sql, params, keep);
  if (!st) return unexpected(std::move(st).error());
  if (st->get() == nullptr) return std::int64_t{0};
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return unexpected(last_error(conn_));
  return static_cast<std::int64_t>(sqlite3_changes64(conn_));
}

bool Store::short_of_space(int code) {
  return (code & 0xff) == SQLITE_FULL || (code & 0xff) == SQLITE_IOERR;
}

void Store::truncate_log() {
  if (sqlite3_get_autocommit(conn_) == 0) return;  // once the transaction has ended
  // A reader in the middle of its read keeps the log; rather than wait for it
  // with the store lock held, the next statement tries again.
  sqlite3_busy_timeout(conn_, 0);
  const int rc = sqlite3_wal_checkpoint_v2(conn_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                           nullptr);
  sqlite3_busy_timeout(conn_, kBusyTimeoutMs);
  if (rc == SQLITE_OK) log_owed_ = false;
}

Expected<void, DbError> Store::transaction(const std::function<Expected<void, DbError>()>& body) {
  // IMMEDIATE takes the write lock at once (waiting under the busy timeout),
  // rather than failing when a read inside the body turns into a write.
  return within("BEGIN IMMEDIATE", body);
}

Expected<void, DbError> Store::read_transaction(const std::function<Expected<void, DbError>()>& body) {
  return within("BEGIN", body);
}

Expected<void, DbError> Store::within(std::string_view begin,
                                      const std::function<Expected<void, DbError>()>& body) {
  auto begun = execute(begin);
  if (!begun) return unexpected(std::move(begun).error());
  Expected<void, DbError> done;
  try {
    done = body();
  } catch (...) {
    // Left open, the transaction would make every later BEGIN fail.
    if (!sqlite3_get_autocommit(conn_)) (void)execute("ROLLBACK");
    throw;
  }
  if (done) {
    auto committed = execute("COMMIT");
    if (committed) return {};
    done = unexpected(std::move(committed).error());
  }
  // Some failures (a full disk, an I/O error) have already ended the transaction.
  if (!sqlite3_get_autocommit(conn_)) (void)execute("ROLLBACK");
  return done;
}

Expected<void, DbError> Store::add_file(std::string_view path, std::int64_t size,
                                        std::int64_t mtime, std::string_view fingerprint,
                                        std::string_view event_code, std::string_view status,
                                        std::string_view error) {
  auto done = execute(sql::add_file, {path, size, mtime, fingerprint, event_code, status, error,
                                      clock::now_seconds()});
  if (!done) return unexpected(std::move(done).error());
  return {};
}

Expected<std::optional<Store::Seen>, DbError> Store::seen(std::string_view path,
                                                          std::int64_t size, std::int64_t mtime,
                                                          std::string_view event_code) {
  auto rows = collect<Seen>(sql::seen, {path, size, mtime, event_code},
      [](Columns& c) { return Seen{c.integer(0), c.text(1), c.text(2)}; }, 1);
  if (!rows) return unexpected(std::move(rows).error());
  if (rows->empty()) return std::optional<Seen>();
  return std::optional<Seen>(std::move(rows->front()));
}

Expected<bool, DbError> Store::known_photo(std::string_view event_code,
                                           std::string_view fingerprint,
                                           std::optional<std::int64_t> besides) {
  const auto one = [](Columns&) { return 1; };
  auto rows = besides ? collect<int>(sql::known_photo_besides, {event_code, fingerprint, *besides}, one, 1)
                      : collect<int>(sql::known_photo, {event_code, fingerprint}, one, 1);
  if (!rows) return unexpected(std::move(rows).error());
  return !rows->empty();
}

Expected<std::vector<Store::Unsent>, DbError> Store::unsent(std::string_view path,
                                                            std::string_view event_code) {
  return collect<Unsent>(sql::unsent_rows, {path, event_code},
                         [](Columns& c) { return Unsent{c.integer(0), c.text(1)}; });
}

Expected<bool, DbError> Store::all_or_nothing(const std::function<Expected<bool, DbError>()>& body) {
  // A savepoint, not a transaction: it nests inside one the caller may hold.
  if (auto begun = execute("SAVEPOINT all_or_nothing"); !begun) return unexpected(std::move(begun).error());
  auto done = body();
  if (!done) (void)execute("ROLLBACK TO all_or_nothing");
  if (auto released = execute("RELEASE all_or_nothing"); !released && done) {
    (void)execute("ROLLBACK TO all_or_nothing");
    (void)execute("RELEASE all_or_nothing");
    return unexpected(std::move(released).error());
  }
  return done;
}

Expected<bool, DbError> Store::follow_file(std::int64_t id, std::string_view path,
                                           std::string_view event_code, std::int64_t size,
                                           std::int64_t mtime, std::string_view fingerprint,
                                           std::string_view status, std::string_view error) {
  auto followed = all_or_nothing([&]() -> Expected<bool, DbError> {
    auto set = execute(sql::follow_file, {id, size, mtime, fingerprint, status, error, clock::now_seconds()});
    if (!set) return unexpected(std::move(set).error());
    if (*set == 0) return false;
    auto dropped = execute(sql::drop_earlier_versions, {id, path, event_code});
    if (!dropped) return unexpected(std::move(dropped).error());
    return true;
  });
  // The row may now hold another photo, or none that goes.
  if (followed && *followed) ++stops_;
  return followed;
}

Expected<std::vector<Store::Copy>, DbError> Store::waiting_copies(std::string_view event_code,
                                                                  std::string_view fingerprint,
                                                                  std::string_view path,
                                                                  std::string_view gone_error) {
  return collect<Copy>(sql::waiting_copies, {event_code, fingerprint, path, gone_error}, read_copy);
}

Expected<bool, DbError> Store::move_file(const Copy& from, std::string_view path,
                                         std::string_view event_code, std::int64_t size,
                                         std::int64_t mtime, std::string_view failed_becomes,
                                         std::string_view gone_error) {
  bool dropped_any = false;
  auto moved = all_or_nothing([&]() -> Expected<bool, DbError> {
    auto set = execute(sql::move_file, {from.id, path, size, mtime, failed_becomes, from.path, from.size,
                                        from.mtime, gone_error, clock::now_seconds()});
    if (!set) return unexpected(std::move(set).error());
    if (*set == 0) return false;
    auto dropped = execute(sql::drop_earlier_versions, {from.id, path, event_code});
    if (!dropped) return unexpected(std::move(dropped).error());
    dropped_any = *dropped > 0;
    return true;
  });
  if (moved && dropped_any) ++stops_;
  return moved;
}

Expected<std::int64_t, DbError> Store::drop_earlier_versions(std::int64_t id, std::string_view path,
                                                             std::string_view event_code) {
  auto dropped = execute(sql::drop_earlier_versions, {id, path, event_code});
  if (dropped && *dropped > 0) ++stops_;
  return dropped;
}

Expected<std::int64_t, DbError> Store::requeue_found(std::int64_t id, std::string_view gone_error) {
  return execute(sql::requeue_found, {id, gone_error, clock::now_seconds()});
}

Expected<std::vector<Store::Copy>, DbError> Store::orphans(std::string_view gone_error) {
  return collect<Copy>(sql::orphans, {gone_error}, read_copy);
}

Expected<bool, DbError> Store::take_place(std::int64_t id, std::string_view gone_error) {
  return all_or_nothing([&]() -> Expected<bool, DbError> {
    const std::int64_t now = clock::now_seconds();
    auto queued = execute(sql::take_place, {id, gone_error, now});
    if (!queued) return unexpected(std::move(queued).error());
    if (*queued == 0) return false;
    auto skipped = execute(sql::skip_gone_copies, {id, gone_error, now});
    if (!skipped) return unexpected(std::move(skipped).error());
    return true;
  });
}

Expected<std::vector<FileRow>, DbError> Store::take_batch(std::int64_t limit,
                                                          const std::vector<std::string>* among) {
  // Codes that are not UTF-8 are mangled in the JSON text and then match nothing.
  std::string events;
  if (among != nullptr)
    events = nlohmann::json(*among).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto event = among == nullptr
                   ? collect<std::string>(sql::batch_event, {clock::now_seconds()}, read_first_text, 1)
                   : collect<std::string>(sql::batch_event_among, {clock::now_seconds(), events},
                                          read_first_text, 1);
  if (!event) return unexpected(std::move(event).error());
  if (event->empty()) return std::vector<FileRow>();

  auto rows = collect<FileRow>(sql::batch, {clock::now_seconds(), event->front(), limit},
                               [](Columns& c) {
                                 FileRow r = read_file_row(c);
                                 r.mtime = c.integer(6);
                                 return r;
                               });
  if (!rows) return unexpected(std::move(rows).error());

  if (rows->empty()) return rows;
  // The rows are marked together or not at all: a row marked by a take that
  // failed would stay uploading with no pass sending it.
  auto marked = transaction([&]() -> Expected<void, DbError> {
    for (const FileRow& row : *rows) {
      auto done = set_status(row.id, "uploading", "");
      if (!done) return unexpected(std::move(done).error());
    }
    return {};
  });
  if (!marked) return unexpected(std::move(marked).error());
  // The rows are handed back as read: status "queued", their old error.
  return rows;
}

Expected<Counts, DbError> Store::counts() {
  struct Tally {
    std::string status;
    std::int64_t count;
  };
  auto rows = collect<Tally>(sql::counts, {},
                             [](Columns& c) { return Tally{c.text(0), c.integer(1)}; });
  if (!rows) return unexpected(std::move(rows).error());
  Counts counts;
  for (const Tally& t : *rows) {
    if (t.status == "queued") counts.queued = t.count;
    else if (t.status == "uploading") counts.uploading = t.count;
    else if (t.status == "uploaded") counts.uploaded = t.count;
    else if (t.status == "failed") counts.failed = t.count;
    else if (t.status == "skipped") counts.skipped = t.count;
    else if (t.status == "rejected") counts.rejected = t.count;
  }
  return counts;
}

Expected<std::vector<FileRow>, DbError> Store::recent(std::int64_t limit) {
  return collect<FileRow>(sql::recent, {limit}, read_file_row);
}

std::optional<std::string> Store::setting(std::string_view key) {
  auto rows = collect<std::string>(sql::setting, {key}, read_first_text, 1);
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

Expected<std::vector<Source>, DbError> Store::sources() {
  return collect<Source>(sql::sources, {}, [](Columns& c) {
    Source s = read_source(c);
    s.found = c.integer(5);
    s.uploaded = c.integer(6);
    s.waiting = c.integer(7);
    s.failed = c.integer(8);
    return s;
  });
}

Expected<std::vector<Source>, DbError> Store::source_list() {
  return collect<Source>(sql::source_list, {}, read_source);
}

Expected<std::int64_t, DbError> Store::data_version() {
  auto rows = collect<std::int64_t>("PRAGMA data_version", {},
                                    [](Columns& c) { return c.integer(0); }, 1);
  if (!rows) return unexpected(std::move(rows).error());
  if (rows->empty()) return unexpected(DbError{SQLITE_ERROR, "no data version"});
  return rows->front();
}

void Store::interrupt() { sqlite3_interrupt(conn_); }

std::int64_t Store::total_changes() const { return sqlite3_total_changes64(conn_); }

Expected<std::vector<ConnectionRow>, DbError> Store::connections() {
  return collect<ConnectionRow>(sql::connections, {}, [](Columns& c) {
    ConnectionRow r;
    r.event_code = c.text(0);
    r.event_name = c.text(1);
    r.studio = c.text(2);
    r.link_name = c.text(3);
    r.active = c.integer(4) == 1;
    return r;
  });
}

Expected<void, DbError> Store::save_connection(const Connection& c) {
  auto saved =
      execute(sql::connection_upsert, {c.event_code, c.event_name, c.studio, c.link_name});
  if (!saved) return unexpected(std::move(saved).error());
  auto renamed = execute(sql::event_rename, {c.event_code, c.event_name});
  if (!renamed) return unexpected(std::move(renamed).error());
  return {};
}

Expected<std::int64_t, DbError> Store::set_status(std::int64_t id, std::string_view status,
                                                  std::string_view error) {
  auto set = execute(sql::set_status, {id, status, error, clock::now_seconds()});
  if (set && *set > 0 && status == "failed") ++stops_;
  return set;
}

Expected<std::int64_t, DbError> Store::retry_later(std::int64_t id, std::string_view error) {
  return execute(sql::retry_later, {id, error, clock::now_seconds()});
}

Expected<std::int64_t, DbError> Store::mark_uploaded(std::int64_t id,
                                                     std::string_view tovran_uuid) {
  return execute(sql::mark_uploaded, {id, tovran_uuid, clock::now_seconds()});
}

Expected<void, DbError> Store::forget_source(std::int64_t id) {
  for (std::string_view statement : {sql::forget_source_files, sql::forget_source_row}) {
    auto done = execute(statement, {id});
    if (!done) return unexpected(std::move(done).error());
    ++stops_;
  }
  return {};
}

Expected<void, DbError> Store::forget_event(std::string_view event_code) {
  for (std::string_view statement :
       {sql::forget_event_files, sql::forget_event_sources, sql::forget_event_connection}) {
    auto done = execute(statement, {event_code});
    if (!done) return unexpected(std::move(done).error());
    ++stops_;
  }
  return {};
}

}  // namespace zi
