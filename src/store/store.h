// The catalogue: one SQLite connection to "uploader.db" and the typed
// operations on it. Nothing here locks: the caller serialises every use of a
// Store (the engine's store mutex), and one call runs under one hold of it.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "store/rows.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zi {

// A failed database call: SQLite's extended result code and its message.
struct DbError {
  int code = 0;
  std::string message;
};

// One statement parameter, bound by position (?1, ?2, ...) as a 64-bit integer
// or as text. Text is not copied: it must outlive the call it is passed to.
struct Param {
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Param(I v) : value(static_cast<std::int64_t>(v)) {}
  Param(std::string_view s) : value(s) {}
  Param(const char* s) : value(std::string_view(s)) {}
  Param(const std::string& s) : value(std::string_view(s)) {}

  std::variant<std::int64_t, std::string_view> value;
};

class Store {
 public:
  // What the seen query finds for a recorded file.
  struct Seen {
    std::int64_t id = 0;
    std::string status;
    std::string error;
  };

  // Creates dir (errors ignored), opens or creates dir/"uploader.db" and runs the
  // schema script; the first failing step closes the connection and is returned.
  // Except a script statement that fails for want of space or with an I/O
  // error (a full disk): the catalogue opens all the same, with the rest of
  // its script owed. No statement run through execute() runs before the owed
  // script has: the fix-up of interrupted uploads always comes first.
  static Expected<Store, DbError> open(const std::filesystem::path& dir);
  // The error that keeps the open's script from finishing, the one its last
  // try met; nothing once it has finished.
  const std::optional<DbError>& unfinished() const { return unfinished_; }
  // Runs what is left of the open's script; nothing when none is.
  Expected<void, DbError> finish_open();
  // A second, read-only connection to the catalogue that open() has made in
  // dir: it runs no schema script and writes nothing. In WAL mode its read
  // transactions see one committed state while the writer goes on.
  static Expected<Store, DbError> open_reader(const std::filesystem::path& dir);

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Records a file; a row with the same path, size, mtime and event code is kept unchanged.
  Expected<void, DbError> add_file(std::string_view path, std::int64_t size, std::int64_t mtime,
                                   std::string_view fingerprint, std::string_view event_code,
                                   std::string_view status, std::string_view error);
  Expected<std::optional<Seen>, DbError> seen(std::string_view path, std::int64_t size,
                                              std::int64_t mtime, std::string_view event_code);
  // True when the event holds a queued, uploading or uploaded file with this
  // fingerprint; given `besides`, among its files other than that one.
  Expected<bool, DbError> known_photo(std::string_view event_code, std::string_view fingerprint,
                                      std::optional<std::int64_t> besides = std::nullopt);
  // The path's queued, failed and uploading rows in the event, whatever their
  // size and mtime, oldest first.
  struct Unsent {
    std::int64_t id = 0;
    std::string status;
  };
  Expected<std::vector<Unsent>, DbError> unsent(std::string_view path, std::string_view event_code);
  // The file of row `id` changed before it was uploaded: the row, still queued
  // or failed, takes the new size, mtime, fingerprint, status and error, due at
  // once with no attempts; the path's other queued or failed rows in the event,
  // earlier versions of the same file, go. All or nothing. False, with nothing
  // changed, when the row is no longer queued or failed.
  Expected<bool, DbError> follow_file(std::int64_t id, std::string_view path,
                                      std::string_view event_code, std::int64_t size,
                                      std::int64_t mtime, std::string_view fingerprint,
                                      std::string_view status, std::string_view error);
  // A row of a photo, with what the catalogue recorded of its file.
  struct Copy {
    std::int64_t id = 0;
    std::string path;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::string status;
    std::string event_code;
    std::string fingerprint;
  };
  // A photo moved or renamed within its event's folders: the rows of its
  // content at other paths that may follow it there (queued, uploading, or
  // failed with `gone_error`), oldest first.
  Expected<std::vector<Copy>, DbError> waiting_copies(std::string_view event_code,
                                                      std::string_view fingerprint,
                                                      std::string_view path,
                                                      std::string_view gone_error);
  // Row `from` (still queued, or failed with `gone_error`, at from.path with
  // from.size and from.mtime) follows its photo to path with its size and
  // mtime: a queued row stays queued with its back-off, a failed one takes
  // `failed_becomes` with no error. The path's other queued or failed rows in
  // the event, earlier versions of what lay there, go. All or nothing. False,
  // with nothing changed, when the row is no longer as the caller saw it.
  Expected<bool, DbError> move_file(const Copy& from, std::string_view path,
                                    std::string_view event_code, std::int64_t size,
                                    std::int64_t mtime, std::string_view failed_becomes,
                                    std::string_view gone_error);
  // The path's queued and failed rows in the event other than row `id`.
  Expected<std::int64_t, DbError> drop_earlier_versions(std::int64_t id, std::string_view path,
                                                        std::string_view event_code);
  // A file failed with `gone_error` can be read again: queued, or skipped when
  // another row of the event takes its photo there. Gives the rows changed:
  // none when the row is no longer failed so.
  Expected<std::int64_t, DbError> requeue_found(std::int64_t id, std::string_view gone_error);

  // Skipped rows whose photo nothing else takes to their event any more: no
  // row of it is queued, uploading or uploaded, and none failed other than
  // with `gone_error`. Only rows within a source of their event; by event,
  // fingerprint and id.
  Expected<std::vector<Copy>, DbError> orphans(std::string_view gone_error);
  // Skipped row `id` takes the place of the rows its photo depended on: queued,
  // and the photo's rows failed with `gone_error` skipped. All or nothing.
  // False, with nothing changed, when the row is not skipped or another row
  // takes the photo there already.
  Expected<bool, DbError> take_place(std::int64_t id, std::string_view gone_error);
  // Moves on each time a row of this connection may have stopped taking its
  // photo to the event: failed, deleted, or turned to another version of its
  // file. Skipped copies of such a photo may then have to take its place.
  std::uint64_t stops() const { return stops_; }

  // Up to limit due queued files of one event with an active connection, marked
  // uploading in the catalogue, all in one transaction: a failed mark leaves
  // every row as it was. The returned rows still read "queued" with their old
  // error. Given `among`, only files of those events are taken. Not to be
  // called inside a transaction.
  Expected<std::vector<FileRow>, DbError> take_batch(std::int64_t limit,
                                                     const std::vector<std::string>* among = nullptr);
  Expected<Counts, DbError> counts();
  // Uploading files first, then the most recently updated; never skipped ones.
  Expected<std::vector<FileRow>, DbError> recent(std::int64_t limit);
  // The stored value, or nothing when there is none or reading it failed.
  std::optional<std::string> setting(std::string_view key);
  Expected<std::vector<Source>, DbError> sources();
  // The sources alone, counts left at zero.
  Expected<std::vector<Source>, DbError> source_list();
  Expected<std::vector<ConnectionRow>, DbError> connections();
  // The connection upsert, then (only when it succeeded) the event rename of its sources.
  Expected<void, DbError> save_connection(const Connection& connection);

  // The set-status, retry-later and mark-uploaded statements, each with the
  // current time read as it runs. Each gives the number of rows changed.
  Expected<std::int64_t, DbError> set_status(std::int64_t id, std::string_view status,
                                             std::string_view error);
  Expected<std::int64_t, DbError> retry_later(std::int64_t id, std::string_view error);
  Expected<std::int64_t, DbError> mark_uploaded(std::int64_t id, std::string_view tovran_uuid);
  // The forget-source pair: the source's queued and failed files, then (only when
  // that succeeded) its row.
  Expected<void, DbError> forget_source(std::int64_t id);
  // The forget-event statements in order (files, sources, connection), each only
  // when the one before succeeded.
  Expected<void, DbError> forget_event(std::string_view event_code);

  // Runs one statement with its parameters to completion (rows it yields are
  // passed over) and gives the number of rows it changed (sqlite3_changes).
  // Every call resets its statement before it returns, so the operations called
  // between execute("BEGIN") and execute("COMMIT") share one read transaction,
  // and none is held open after it.
  //
  // A statement that fails for want of space or with an I/O error leaves the
  // write-ahead log to be checkpointed and truncated to nothing: at once, or,
  // while a transaction is open or a reader still uses the log, after a later
  // statement. The log a full disk left behind then never keeps its space.
  Expected<std::int64_t, DbError> execute(std::string_view sql,
                                          std::initializer_list<Param> params = {});

  // Runs `body` as one write transaction: committed when it succeeds, rolled
  // back when it or the commit fails, so that a crash or a failed statement
  // leaves all of its writes or none. Gives the first error, body's or the
  // transaction's own. Not to be nested.
  Expected<void, DbError> transaction(const std::function<Expected<void, DbError>()>& body);
  // Runs `body` as one read transaction, whose queries all see one state of
  // the catalogue; ended the same way, also when body throws. Not to be nested.
  Expected<void, DbError> read_transaction(const std::function<Expected<void, DbError>()>& body);

  // SQLite's data version of the catalogue file: it moves on whenever another
  // connection (this process's writer or any other) has committed a change.
  // Inside a transaction, the version of the state that transaction reads.
  Expected<std::int64_t, DbError> data_version();
  // Rows changed by this connection since it was opened (sqlite3_total_changes64).
  std::int64_t total_changes() const;
  // Makes the statement running on this connection end early with
  // SQLITE_INTERRUPT; the one call that is safe from another thread.
  void interrupt();

  // The raw connection, for tests and statement runners; still only under the
  // caller's lock, and never to be closed.
  sqlite3* handle() const { return conn_; }

 private:
  class Statement;

  // Statements are compiled once and kept for the life of the connection, up
  // to this many texts; any further text is compiled for each call.
  static constexpr std::size_t kKeptStatements = 64;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  explicit Store(sqlite3* conn) : conn_(conn) {}

  // The statement for sql with params bound: the kept one (compiled and kept on
  // first use when keep is set), else one compiled for this call.
  Expected<Statement, DbError> prepare(std::string_view sql, std::initializer_list<Param> params,
                                       bool keep = true);
  // Finishes the open, then attempt().
  Expected<std::int64_t, DbError> run(std::string_view sql, std::initializer_list<Param> params,
                                      bool keep);
  // step_through(), then the log's upkeep after a write short of space.
  Expected<std::int64_t, DbError> attempt(std::string_view sql, std::initializer_list<Param> params,
                                          bool keep);
  Expected<std::int64_t, DbError> step_through(std::string_view sql,
                                               std::initializer_list<Param> params, bool keep);
  static bool short_of_space(int code);
  // transaction() and read_transaction(), begun with `begin`.
  Expected<void, DbError> within(std::string_view begin,
                                 const std::function<Expected<void, DbError>()>& body);
  // Runs body, which gives whether it changed anything, inside a savepoint (so
  // it nests in a caller's transaction): released when body succeeds, undone
  // when it fails.
  Expected<bool, DbError> all_or_nothing(const std::function<Expected<bool, DbError>()>& body);
  // The owed checkpoint; it stays owed when it cannot be done now.
  void truncate_log();
  // The rows of a query, up to max_rows, each read with read(Columns&).
  template <typename T, typename Read>
  Expected<std::vector<T>, DbError> collect(std::string_view sql,
                                            std::initializer_list<Param> params, Read read,
                                            std::size_t max_rows = static_cast<std::size_t>(-1));
  // Finalises the kept statements, then closes the connection.
  void close();

  sqlite3* conn_ = nullptr;
  bool log_owed_ = false;  // a write ran short of space since the log was last emptied
  // While the open is unfinished: its error, and the first step of its script
  // (the schema statements, then the log's size limit) still to run.
  std::optional<DbError> unfinished_;
  std::size_t owed_from_ = 0;
  std::uint64_t stops_ = 0;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
};

}  // namespace zi
