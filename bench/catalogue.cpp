#include "catalogue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "scan/scan.h"
#include "store/statements.h"
#include "store/store.h"

namespace zi::bench {
namespace {

namespace fs = std::filesystem;

// Part of every cached file's name: a change to what fill() writes moves it on.
constexpr int kGeneratorVersion = 4;

// Long past, so every file counts as settled; rows follow each other by 2 s.
constexpr std::int64_t kFirstMtime = 1'700'000'000;

std::uint64_t mix(std::uint64_t x) {  // splitmix64: cheap, well spread, repeatable
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// 64 hex digits like a SHA-256, rising with i: the fingerprint index is then
// built from rows already in order, several times faster than from random ones.
std::string fingerprint_of(std::int64_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  std::uint64_t v = static_cast<std::uint64_t>(i);
  for (int d = 15; d >= 0; --d, v >>= 4) out[d] = kHex[v & 15];
  for (int w = 1; w < 4; ++w) {
    v = mix(static_cast<std::uint64_t>(i) * 4 + w + 0x5eed);
    for (int d = 0; d < 16; ++d, v >>= 4) out[w * 16 + d] = kHex[v & 15];
  }
  return out;
}

std::uint64_t fnv1a(std::string_view text, std::uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string hex(std::uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string event_code(int e) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "ev%04d", 4711 + e);
  return buf;
}

std::string event_name(int e) { return "Event " + std::to_string(e + 1) + " – Hochzeit Ana & Björn"; }

// What a catalogue row looks like in real use: mostly uploaded, the rest
// spread over the other statuses.
struct RowKind {
  const char* status;
  const char* error;
  std::int64_t size;
};

RowKind kind_of(std::int64_t i, bool settled) {
  const std::uint64_t r = mix(static_cast<std::uint64_t>(i));
  const std::int64_t size = 2'000'000 + static_cast<std::int64_t>((r >> 20) % 12'000'000);
  const std::uint64_t pick = r % 1000;  // per mille
  if (pick < 30) return {settled ? "uploaded" : "queued", "", size};
  if (pick < 40) return {"failed", "Storage refused the photo.", size};
  if (pick < 45) return {"rejected", "Larger than 25 MB", 26'214'401 + size};
  if (pick < 105) return {"skipped", "", size};
  return {"uploaded", "", size};
}

// A skipped row is a copy of a photo that another row of its source takes to
// the event: it shares the fingerprint of the nearest row before it (from
// `first`, the source's first row, on) that is uploaded or queued. One with no
// such row has a photo of its own.
std::string fingerprint_for(std::int64_t i, std::int64_t first, bool settled) {
  if (std::string_view(kind_of(i, settled).status) == "skipped") {
    for (std::int64_t j = i - 1; j >= first; --j) {
      const std::string_view status = kind_of(j, settled).status;
      if (status == "uploaded" || status == "queued") return fingerprint_of(j);
    }
  }
  return fingerprint_of(i);
}

class Insert {
 public:
  explicit Insert(sqlite3* db) : db_(db) {
    if (sqlite3_prepare_v3(db, sql::add_file.data(), static_cast<int>(sql::add_file.size()),
                           SQLITE_PREPARE_PERSISTENT, &st_, nullptr) != SQLITE_OK)
      st_ = nullptr;
  }
  ~Insert() { sqlite3_finalize(st_); }
  Insert(const Insert&) = delete;
  Insert& operator=(const Insert&) = delete;

  bool ok() const { return st_ != nullptr; }

  bool row(const std::string& path, std::int64_t size, std::int64_t mtime, const std::string& fingerprint,
           const std::string& event, const RowKind& kind, std::int64_t updated_at) {
    sqlite3_reset(st_);
    sqlite3_bind_text(st_, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st_, 2, size);
    sqlite3_bind_int64(st_, 3, mtime);
    sqlite3_bind_text(st_, 4, fingerprint.data(), static_cast<int>(fingerprint.size()), SQLITE_STATIC);
    sqlite3_bind_text(st_, 5, event.data(), static_cast<int>(event.size()), SQLITE_STATIC);
    sqlite3_bind_text(st_, 6, kind.status, -1, SQLITE_STATIC);
    sqlite3_bind_text(st_, 7, kind.error, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st_, 8, updated_at);
    return sqlite3_step(st_) == SQLITE_DONE;
  }

  std::string error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

Expected<void, std::string> run(sqlite3* db, std::string_view sql_text,
                                std::initializer_list<std::string> params) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql_text.data(), static_cast<int>(sql_text.size()), &st, nullptr) != SQLITE_OK)
    return unexpected(std::string(sqlite3_errmsg(db)));
  int i = 1;
  for (const auto& p : params) sqlite3_bind_text(st, i++, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return unexpected(std::string(sqlite3_errmsg(db)));
  return {};
}

// The connections and source rows of the recipe.
Expected<void, std::string> add_sources(sqlite3* db, const CatalogueRecipe& recipe) {
  for (int e = 0; e < recipe.events; ++e) {
    if (auto r = run(db, sql::connection_upsert, {event_code(e), event_name(e), "Studio Nord", "Upload link"}); !r)
      return r;
  }
  for (int s = 0; s < recipe.sources; ++s) {
    if (auto r = run(db, sql::source_upsert,
                     {source_folder(recipe.root, s).string(), event_code(s % recipe.events), event_name(s % recipe.events),
                      "folder"});
        !r)
      return r;
  }
  return {};
}

// The name and the CREATE statement of each index of table files that can be
// dropped (not the one of its UNIQUE constraint), in pairs.
Expected<void, std::string> index_definitions(sqlite3* db, std::vector<std::string>& out) {
  sqlite3_stmt* st = nullptr;
  const char* query = "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'files' AND sql IS NOT NULL";
  if (sqlite3_prepare_v2(db, query, -1, &st, nullptr) != SQLITE_OK) return unexpected(std::string(sqlite3_errmsg(db)));
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  }
  sqlite3_finalize(st);
  return {};
}

// One transaction around fill_rows, with a big page cache while it runs.
template <class Rows>
Expected<void, std::string> in_transaction(sqlite3* db, const CatalogueRecipe& recipe, Rows fill_rows) {
  if (recipe.sources < 1 || recipe.events < 1) return unexpected(std::string("at least one source and one event"));
  // Nothing to roll back to in a catalogue being made: no journal, no syncs,
  // a big page cache; the program's settings come back at the end.
  if (auto r = exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -262144"); !r)
    return r;
  if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return r;
  // The files table's own indexes are built once after the rows are in, from
  // their own definitions: sorting once is many times faster than growing
  // each index row by row.
  std::vector<std::string> indexes;
  auto done = index_definitions(db, indexes);
  for (std::size_t i = 0; done && i < indexes.size(); i += 2) done = exec(db, "DROP INDEX \"" + indexes[i] + "\"");
  if (done) done = add_sources(db, recipe);
  if (done) done = fill_rows();
  for (std::size_t i = 0; done && i < indexes.size(); i += 2) done = exec(db, indexes[i + 1]);
  if (done) done = exec(db, "COMMIT");
  if (!done) (void)exec(db, "ROLLBACK");
  // SQLite's defaults again, and the program's journal.
  if (auto r = exec(db, "PRAGMA cache_size = -2000; PRAGMA synchronous = FULL; PRAGMA journal_mode = WAL"); !r && done)
    done = r;
  return done;
}

}  // namespace

fs::path source_folder(const fs::path& root, int index) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Shoot %02d – Café Müller", index + 1);
  return root / buf;
}

std::string photo_relative_path(std::int64_t index) {
  char buf[64];
  const auto i = static_cast<long long>(index);
  std::snprintf(buf, sizeof buf, "Card %03lld/DCIM/%03lldCANON/IMG_%04lld.JPG", i / 50'000 + 1,
                100 + i % 50'000 / 500, i % 10'000);
  return buf;
}

Expected<void, std::string> mark_in_flight(sqlite3* db) {
  return exec(db,
              "UPDATE files SET status = 'uploading' WHERE id IN "
              "(SELECT id FROM files WHERE status = 'queued' ORDER BY id DESC LIMIT 3)");
}

Expected<void, std::string> exec(sqlite3* db, const std::string& sql_text) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql_text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return unexpected(std::move(text));
}

Expected<void, std::string> fill(sqlite3* db, const CatalogueRecipe& recipe) {
  return in_transaction(db, recipe, [&]() -> Expected<void, std::string> {
    Insert insert(db);
    if (!insert.ok()) return unexpected(insert.error());
    // Each source holds one contiguous stretch of rows: shoots follow each other.
    const std::int64_t per_source = (recipe.files + recipe.sources - 1) / recipe.sources;
    std::string folder;
    for (std::int64_t i = 0; i < recipe.files; ++i) {
      const int s = static_cast<int>(i / per_source);
      if (i % per_source == 0) folder = source_folder(recipe.root, s).string() + "/";
      const std::string path = folder + photo_relative_path(i - s * per_source);
      const RowKind kind = kind_of(i, recipe.settled);
      const std::int64_t mtime = kFirstMtime + 2 * i;
      const std::int64_t updated = mtime + 60 + static_cast<std::int64_t>(mix(~i) % 3600);
      if (!insert.row(path, kind.size, mtime, fingerprint_for(i, s * per_source, recipe.settled),
                      event_code(s % recipe.events), kind, updated))
        return unexpected(insert.error());
    }
    return {};
  });
}

Expected<std::int64_t, std::string> fill_on_disk(sqlite3* db, const CatalogueRecipe& recipe) {
  const std::int64_t per_source = recipe.files / std::max(recipe.sources, 1);
  // A tree written by another version of this generator goes first: its files
  // would be found beside the new ones. (The walk passes over hidden names.)
  const fs::path marker = recipe.root / (".generator-" + std::to_string(kGeneratorVersion));
  std::error_code ec;
  if (fs::exists(recipe.root, ec) && !fs::exists(marker, ec)) fs::remove_all(recipe.root, ec);
  fs::create_directories(recipe.root, ec);
  if (!std::ofstream(marker)) return unexpected(marker.string() + ": cannot be written");
  // A few bytes each: what the scan pass costs for a recorded file does not
  // depend on its size.
  for (int s = 0; s < recipe.sources; ++s) {
    const fs::path folder = source_folder(recipe.root, s);
    for (std::int64_t i = 0; i < per_source; ++i) {
      const fs::path file = folder / photo_relative_path(i);
      if (i % 500 == 0) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) return unexpected(file.parent_path().string() + ": " + ec.message());
      }
      const std::string bytes = "\xFF\xD8\xFF\xE0" + std::to_string(i);
      const timespec times[2] = {{kFirstMtime + 2 * i, 0}, {kFirstMtime + 2 * i, 0}};
      // A tree left by an earlier run is used as it is: writing (and on many
      // disks deleting) a few hundred thousand files takes minutes.
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(bytes.size()) &&
          st.st_mtime == times[1].tv_sec)
        continue;
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return unexpected(file.string() + ": " + std::strerror(errno));
      const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                           ::futimens(fd, times) == 0;
      ::close(fd);
      if (!written) return unexpected(file.string() + ": " + std::strerror(errno));
    }
  }
  std::int64_t recorded = 0;
  auto done = in_transaction(db, recipe, [&]() -> Expected<void, std::string> {
    Insert insert(db);
    if (!insert.ok()) return unexpected(insert.error());
    for (int s = 0; s < recipe.sources; ++s) {
      const std::string event = event_code(s % recipe.events);
      const std::int64_t first = recorded;
      for (const auto& found : scan::photos(source_folder(recipe.root, s))) {
        const RowKind kind = kind_of(recorded, recipe.settled);
        const auto mtime = static_cast<std::int64_t>(found.mtime);
        if (!insert.row(found.path, static_cast<std::int64_t>(found.size), mtime,
                        fingerprint_for(recorded, first, recipe.settled), event, kind, mtime + 60))
          return unexpected(insert.error());
        ++recorded;
      }
    }
    return {};
  });
  if (!done) return unexpected(std::move(done).error());
  return recorded;
}

fs::path cache_folder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : self.parent_path()) / "catalogue-cache";
}

Expected<fs::path, std::string> cached_catalogue(const fs::path& cache_dir, const CatalogueRecipe& recipe,
                                                 const std::string& extra_sql, bool on_disk) {
  std::uint64_t schema_hash = fnv1a(std::to_string(kGeneratorVersion));
  for (auto statement : sql::schema) schema_hash = fnv1a(statement, schema_hash);
  schema_hash = fnv1a(recipe.root.string(), schema_hash);
  const std::string prefix = "catalogue-" + std::to_string(recipe.files) + "-" + std::to_string(recipe.sources) + "s-" +
                             std::to_string(recipe.events) + "e" + (recipe.settled ? "-settled" : "") +
                             (on_disk ? "-on-disk" : "") + "-";
  const std::string name = prefix + hex(schema_hash) + "-" + hex(fnv1a(extra_sql)) + ".db";
  const fs::path target = cache_dir / name;
  std::error_code ec;
  if (fs::exists(target, ec)) return target;

  fs::create_directories(cache_dir, ec);
  // Files of the same recipe made from another schema are of no more use.
  for (const auto& entry : fs::directory_iterator(cache_dir, ec)) {
    const std::string other = entry.path().filename().string();
    if (other.rfind(prefix, 0) == 0 && other.rfind(prefix + hex(schema_hash), 0) != 0) fs::remove_all(entry, ec);
  }
  const fs::path work = cache_dir / (name + ".part-" + std::to_string(::getpid()));
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  const fs::path file = work / "uploader.db";
  if (extra_sql.empty()) {
    // The program's own schema first.
    if (auto store = Store::open(work); !store) return unexpected(store.error().message);
  } else {
    auto base = cached_catalogue(cache_dir, recipe, {}, on_disk);
    if (!base) return base;
    fs::copy_file(*base, file, ec);
    if (ec) return unexpected(file.string() + ": " + ec.message());
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return unexpected(file.string() + ": cannot be opened");
  }
  Expected<void, std::string> done;
  if (!extra_sql.empty()) done = exec(db, extra_sql);
  else if (!on_disk) done = fill(db, recipe);
  else if (auto recorded = fill_on_disk(db, recipe); !recorded) done = unexpected(std::move(recorded).error());
  sqlite3_close(db);  // the last connection: the log goes into the file
  if (done) fs::rename(file, target, ec);
  fs::remove_all(work, ec);
  if (!done) return unexpected(std::move(done).error());
  if (ec) return unexpected(target.string() + ": " + ec.message());
  return target;
}

}  // namespace zi::bench
