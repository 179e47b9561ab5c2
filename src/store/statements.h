// Every SQL statement the program runs against the catalogue, each under its
// name. Texts are fixed; multi-line statements are joined with "\n". Parameters
// are numbered (?1, ?2, ...) and bound as 64-bit integers or text.
#pragma once

#include <array>
#include <string_view>

namespace zi::sql {

// ---- files ----

// ?1 path, ?2 size, ?3 mtime, ?4 fingerprint, ?5 event code, ?6 status, ?7 error, ?8 now.
// A row with the same path, size, mtime and event code is kept as it is.
inline constexpr std::string_view add_file =
    "INSERT OR IGNORE INTO files (path, size, mtime, fingerprint, event_code, status, error, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// ?1 path, ?2 size, ?3 mtime, ?4 event code.
inline constexpr std::string_view seen =
    "SELECT id, status, error FROM files WHERE path = ?1 AND size = ?2 AND mtime = ?3 AND event_code = ?4";

// ?1 event code, ?2 fingerprint. Failed, skipped and rejected files do not count.
inline constexpr std::string_view known_photo =
    "SELECT 1 FROM files WHERE event_code = ?1 AND fingerprint = ?2 AND status IN ('queued', 'uploading', 'uploaded')";

// ?1 event code, ?2 fingerprint, ?3 a file id. known_photo among the event's
// other files: whether a file that changed duplicates another.
inline constexpr std::string_view known_photo_besides =
    "SELECT 1 FROM files WHERE event_code = ?1 AND fingerprint = ?2 AND status IN ('queued', 'uploading', 'uploaded') "
    "AND id != ?3";

// ?1 path, ?2 event code. The rows of the path that are not final yet, whatever
// their size and mtime, oldest first.
inline constexpr std::string_view unsent_rows =
    "SELECT id, status FROM files WHERE path = ?1 AND event_code = ?2 AND status IN ('queued', 'failed', 'uploading') "
    "ORDER BY id";

// ?1 file id, ?2 size, ?3 mtime, ?4 fingerprint, ?5 status, ?6 error, ?7 now.
// A file not uploaded yet changed: its row becomes the new version, due at
// once, the earlier version's failures forgotten. Only a queued or failed row.
inline constexpr std::string_view follow_file =
    "UPDATE files SET size = ?2, mtime = ?3, fingerprint = ?4, status = ?5, error = ?6, attempts = 0, next_try = 0,\n"
    "updated_at = ?7 WHERE id = ?1 AND status IN ('queued', 'failed')";

// ?1 file id, ?2 path, ?3 event code. The other queued or failed rows of that
// path: earlier versions of the file that one row now stands for.
inline constexpr std::string_view drop_earlier_versions =
    "DELETE FROM files WHERE path = ?2 AND event_code = ?3 AND status IN ('queued', 'failed') AND id != ?1";

// ?1 file id. A skipped row that a waiting row of the same file takes over.
inline constexpr std::string_view drop_skipped_version =
    "DELETE FROM files WHERE id = ?1 AND status = 'skipped'";

// ?1 file id, ?2 the file-gone error, ?3 now. A file that failed as gone can
// be read again: back to the queue, unless its row moved on (retried, taken
// into a batch, uploaded) since it was looked up; skipped when another row of
// the event takes its photo there meanwhile, so that it does not go twice.
inline constexpr std::string_view requeue_found =
    "UPDATE files SET status = CASE WHEN EXISTS (SELECT 1 FROM files o WHERE o.event_code = files.event_code\n"
    "AND o.fingerprint = files.fingerprint AND o.id != files.id AND o.status IN ('queued', 'uploading', 'uploaded'))\n"
    "THEN 'skipped' ELSE 'queued' END, error = '', updated_at = ?3 WHERE id = ?1 AND status = 'failed' AND error = ?2";

// ?1 event code, ?2 fingerprint, ?3 path, ?4 the file-gone error. The event's
// rows of that photo at other paths that are still to go there: waiting, in a
// batch, or failed as gone. One whose file has left its path follows the photo
// to where it is now.
inline constexpr std::string_view waiting_copies =
    "SELECT id, path, size, mtime, status, event_code, fingerprint FROM files WHERE event_code = ?1 AND fingerprint = ?2 AND path != ?3\n"
    "AND (status IN ('queued', 'uploading') OR (status = 'failed' AND error = ?4)) ORDER BY id";

// ?1 file id, ?2 new path, ?3 size, ?4 mtime, ?5 the status a failed row takes,
// ?6 old path, ?7 old size, ?8 old mtime, ?9 the file-gone error, ?10 now. A
// photo moved or renamed: its row, queued or failed as gone and still where the
// caller saw it, follows it. A queued row keeps its error and its back-off.
inline constexpr std::string_view move_file =
    "UPDATE OR IGNORE files SET path = ?2, size = ?3, mtime = ?4, status = CASE WHEN status = 'failed' THEN ?5\n"
    "ELSE status END, error = CASE WHEN status = 'failed' THEN '' ELSE error END, updated_at = ?10\n"
    "WHERE id = ?1 AND path = ?6 AND size = ?7 AND mtime = ?8 AND (status = 'queued' OR (status = 'failed' AND error = ?9))";

// ?1 the file-gone error. Skipped rows whose photo no other row of their event
// takes there any more (none queued, uploading or uploaded, and none failed
// for a reason that a retry can mend), within a source of their event; by
// event, photo and id.
inline constexpr std::string_view orphans =
    "SELECT f.id, f.path, f.size, f.mtime, f.status, f.event_code, f.fingerprint FROM files f\n"
    "WHERE f.status = 'skipped' AND f.fingerprint != '' AND NOT EXISTS (SELECT 1 FROM files o\n"
    "WHERE o.event_code = f.event_code AND o.fingerprint = f.fingerprint\n"
    "AND (o.status IN ('queued', 'uploading', 'uploaded') OR (o.status = 'failed' AND o.error != ?1)))\n"
    "AND EXISTS (SELECT 1 FROM sources s WHERE s.event_code = f.event_code AND substr(f.path, 1, length(s.path)) = s.path)\n"
    "ORDER BY f.event_code, f.fingerprint, f.id";

// ?1 file id, ?2 the file-gone error, ?3 now. A skipped row takes the place of
// the rows its photo depended on: queued, unless another row of the event
// takes the photo there meanwhile.
inline constexpr std::string_view take_place =
    "UPDATE files SET status = 'queued', error = '', updated_at = ?3 WHERE id = ?1 AND status = 'skipped'\n"
    "AND NOT EXISTS (SELECT 1 FROM files o WHERE o.event_code = files.event_code AND o.fingerprint = files.fingerprint\n"
    "AND (o.status IN ('queued', 'uploading', 'uploaded') OR (o.status = 'failed' AND o.error != ?2)))";

// ?1 file id, ?2 the file-gone error, ?3 now. The rows of row id's photo that
// failed as gone: skipped, now that row id takes the photo there, so that
// neither their file coming back nor a retry sends it a second time.
inline constexpr std::string_view skip_gone_copies =
    "UPDATE files SET status = 'skipped', error = '', updated_at = ?3 WHERE status = 'failed' AND error = ?2\n"
    "AND id != ?1 AND (event_code, fingerprint) = (SELECT event_code, fingerprint FROM files WHERE id = ?1)";

// ?1 file id, ?2 when it is due again, ?3 now. A batch file found changed at
// send: back to the queue with no failure and no attempt counted. Recording
// the new version makes it due at once; until then it waits, so that the
// upload task does not take it again and again.
inline constexpr std::string_view changed_at_send =
    "UPDATE files SET status = 'queued', error = '', next_try = ?2, updated_at = ?3 WHERE id = ?1";

// ?1 now. The event of the lowest-id due queued file among active connections.
inline constexpr std::string_view batch_event =
    "SELECT event_code FROM files WHERE status = 'queued' AND next_try <= ?1 AND event_code IN "
    "(SELECT event_code FROM connections WHERE active = 1) ORDER BY id LIMIT 1";

// ?1 now, ?2 a JSON array of event codes. batch_event among those events only.
inline constexpr std::string_view batch_event_among =
    "SELECT event_code FROM files WHERE status = 'queued' AND next_try <= ?1 AND event_code IN "
    "(SELECT event_code FROM connections WHERE active = 1) AND event_code IN (SELECT value FROM json_each(?2)) "
    "ORDER BY id LIMIT 1";

// ?1 now, ?2 event code, ?3 largest number of rows.
inline constexpr std::string_view batch =
    "SELECT id, path, size, event_code, status, error, mtime FROM files\n"
    "WHERE status = 'queued' AND next_try <= ?1 AND event_code = ?2 ORDER BY id LIMIT ?3";

// ?1 file id, ?2 status, ?3 error, ?4 now. attempts and next_try stay.
inline constexpr std::string_view set_status =
    "UPDATE files SET status = ?2, error = ?3, updated_at = ?4 WHERE id = ?1";

// ?1 file id, ?2 error, ?3 now. Back to queued, due after 5 * 2^min(attempts, 7) s, at most 600 s.
inline constexpr std::string_view retry_later =
    "UPDATE files SET status = 'queued', error = ?2, attempts = attempts + 1,\n"
    "next_try = ?3 + MIN(600, 5 * (1 << MIN(attempts, 7))), updated_at = ?3 WHERE id = ?1";

// ?1 file id, ?2 the service's id of the photo, ?3 now.
inline constexpr std::string_view mark_uploaded =
    "UPDATE files SET status = 'uploaded', error = '', tovran_uuid = ?2, updated_at = ?3 WHERE id = ?1";

// No parameters. Every queued file becomes due.
inline constexpr std::string_view wake = "UPDATE files SET next_try = 0 WHERE status = 'queued'";

// No parameters. updated_at stays.
inline constexpr std::string_view retry_failed =
    "UPDATE files SET status = 'queued', error = '', attempts = 0, next_try = 0 WHERE status = 'failed'";

inline constexpr std::string_view counts = "SELECT status, COUNT(*) FROM files GROUP BY status";

// ?1 largest number of rows. Uploading files first, then newest first; never skipped ones.
inline constexpr std::string_view recent =
    "SELECT id, path, size, event_code, status, error FROM files WHERE status != 'skipped'\n"
    "ORDER BY (status = 'uploading') DESC, updated_at DESC, id DESC LIMIT ?1";

// Uploads cut short by quitting go back to the queue; error, attempts, next_try
// and updated_at stay. The last statement of the schema script.
inline constexpr std::string_view interrupted_upload_fixup =
    "UPDATE files SET status = 'queued' WHERE status = 'uploading';";

// ?1 file id. A row that a batch left uploading when it ended goes back to the
// queue as the interrupted-upload fix-up puts it; any other row stays as it is.
inline constexpr std::string_view requeue_upload =
    "UPDATE files SET status = 'queued' WHERE id = ?1 AND status = 'uploading'";

// ---- sources ----

// ?1 path, ?2 event code, ?3 event name, ?4 kind. An existing path keeps its id.
inline constexpr std::string_view source_upsert =
    "INSERT INTO sources (path, event_code, event_name, kind) VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT (path) DO UPDATE SET event_code = ?2, event_name = ?3, kind = ?4";

// Each source with its tallies found, uploaded, waiting, failed. A file belongs to
// a source when the events match and the source's path is a prefix of its path.
// The range before the substr test selects the same files (paths are valid
// UTF-8, which never holds the byte 0xFF) but lets files_src_cover find them
// without reading every file of the event.
inline constexpr std::string_view sources =
    "SELECT s.id, s.path, s.event_code, s.event_name, s.kind,\n"
    "COUNT(f.id),\n"
    "COALESCE(SUM(f.status IN ('uploaded', 'skipped')), 0),\n"
    "COALESCE(SUM(f.status IN ('queued', 'uploading')), 0),\n"
    "COALESCE(SUM(f.status IN ('failed', 'rejected')), 0)\n"
    "FROM sources s\n"
    "LEFT JOIN files f ON f.event_code = s.event_code\n"
    "AND f.path >= s.path AND f.path < s.path || x'ff'\n"
    "AND substr(f.path, 1, length(s.path)) = s.path\n"
    "GROUP BY s.id ORDER BY s.id";

// The same sources in the same order without their counts: what the scan pass
// walks, at a tiny fraction of the counting query's cost.
inline constexpr std::string_view source_list =
    "SELECT id, path, event_code, event_name, kind FROM sources ORDER BY id";

// ?1 event code, ?2 event name.
inline constexpr std::string_view event_rename =
    "UPDATE sources SET event_name = ?2 WHERE event_code = ?1";

// The forget-source pair, ?1 source id: the files first, the row only when that succeeded.
inline constexpr std::string_view forget_source_files =
    "DELETE FROM files WHERE status IN ('queued', 'failed')\n"
    "AND EXISTS (SELECT 1 FROM sources s WHERE s.id = ?1 AND files.event_code = s.event_code\n"
    "AND substr(files.path, 1, length(s.path)) = s.path)";
inline constexpr std::string_view forget_source_row = "DELETE FROM sources WHERE id = ?1";

// ---- connections ----

// In order of first insertion.
inline constexpr std::string_view connections =
    "SELECT event_code, event_name, studio, link_name, active FROM connections ORDER BY rowid";

// ?1 event code, ?2 event name, ?3 studio, ?4 link name. Connecting again refreshes and activates.
inline constexpr std::string_view connection_upsert =
    "INSERT INTO connections (event_code, event_name, studio, link_name, active) VALUES (?1, ?2, ?3, ?4, 1)\n"
    "ON CONFLICT (event_code) DO UPDATE SET event_name = ?2, studio = ?3, link_name = ?4, active = 1";

// ?1 event code.
inline constexpr std::string_view link_off = "UPDATE connections SET active = 0 WHERE event_code = ?1";

// The forget-event statements, ?1 event code, in this order, each only when the one before succeeded.
inline constexpr std::string_view forget_event_files =
    "DELETE FROM files WHERE event_code = ?1 AND status IN ('queued', 'failed')";
inline constexpr std::string_view forget_event_sources = "DELETE FROM sources WHERE event_code = ?1";
inline constexpr std::string_view forget_event_connection =
    "DELETE FROM connections WHERE event_code = ?1";

// ---- settings ----

// ?1 key, ?2 value.
inline constexpr std::string_view settings_upsert =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2";

// ?1 key.
inline constexpr std::string_view setting = "SELECT value FROM settings WHERE key = ?1";

// ---- schema ----

// Run on every open after the schema. Once a checkpoint has emptied the
// write-ahead log, the log is cut back to this many bytes, so that a burst of
// writes (or a log that a full disk left behind) does not keep its space.
inline constexpr std::string_view journal_size_limit = "PRAGMA journal_size_limit = 1048576";

// Run in this order on every open, each statement by itself in autocommit mode.
inline constexpr std::array<std::string_view, 10> schema = {
    "PRAGMA journal_mode = WAL;",
    "CREATE TABLE IF NOT EXISTS sources (\n"
    "id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, event_code TEXT NOT NULL,\n"
    "event_name TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT 'folder');",
    "CREATE TABLE IF NOT EXISTS files (\n"
    "id INTEGER PRIMARY KEY, path TEXT NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL,\n"
    "fingerprint TEXT NOT NULL DEFAULT '', event_code TEXT NOT NULL, status TEXT NOT NULL,\n"
    "tovran_uuid TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '',\n"
    "attempts INTEGER NOT NULL DEFAULT 0, next_try INTEGER NOT NULL DEFAULT 0,\n"
    "updated_at INTEGER NOT NULL DEFAULT 0,\n"
    "UNIQUE (path, size, mtime, event_code));",
    "CREATE INDEX IF NOT EXISTS files_fingerprint ON files (event_code, fingerprint);",
    "CREATE INDEX IF NOT EXISTS files_status ON files (status, next_try);",
    // The sources query's tallies read only this index, one range per source.
    "CREATE INDEX IF NOT EXISTS files_src_cover ON files (event_code, path, status);",
    // The recent query walks this backwards and stops after its limit: no sort.
    "CREATE INDEX IF NOT EXISTS files_recent ON files ((status = 'uploading'), updated_at) WHERE status != 'skipped';",
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS connections (\n"
    "event_code TEXT PRIMARY KEY, event_name TEXT NOT NULL, studio TEXT NOT NULL, link_name TEXT NOT NULL,\n"
    "active INTEGER NOT NULL DEFAULT 1);",
    "-- Uploads cut short by quitting start again\n"
    "UPDATE files SET status = 'queued' WHERE status = 'uploading';",
};

}  // namespace zi::sql
