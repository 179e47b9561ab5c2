// The scan pass over a watched folder whose photos are all in the catalogue
// already: what the program does every 4 s once a year of photos has piled up;
// and over a folder of photos it has never seen: a card's worth copied in.
//
// BM_ScanPass: Engine::scan() over 100,000 and 300,000 small files on disk,
// every one recorded, beside the floor measured in the same rounds: the same
// photo walk with one look-up per file (the seen query, prepared once) in one
// read transaction. "first" is the first pass of a newly opened engine, which
// must walk everything; "again" is a later pass of the same engine, which may
// know what has not changed (at 100,000 only: it shows the same at 300,000).
//
// BM_ScanNewPhotos: the first Engine::scan() of 10,000 small, settled photo
// files that the catalogue has never seen, each run on a fresh copy of a
// catalogue that holds their source alone, beside the floor in the same
// rounds: the same walk, the same fingerprint of each file, and the add-file
// statement (prepared once) in transactions of 256 files.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "catalogue.h"
#include "engine/engine.h"
#include "report.h"
#include "scan/scan.h"
#include "store/statements.h"
#include "support.h"

namespace zi::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t floor_pass(RawDb& db, const std::vector<std::pair<std::string, std::string>>& sources);

std::int64_t rows(RawDb& db) {
  sqlite3_stmt* st = db.statement("SELECT COUNT(*) FROM files");
  return sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
}

// Photo files on disk in one watched folder, all recorded. The folder and the
// catalogue made from it stay in the build folder for the next run; each run
// works on a copy of the catalogue.
struct Tree {
  TempFolder dir;
  std::int64_t recorded = 0;
  std::vector<std::pair<std::string, std::string>> sources;  // path, event code

  explicit Tree(std::int64_t files) {
    CatalogueRecipe recipe;
    recipe.files = files;
    recipe.root = cache_folder() / ("photos-" + std::to_string(files));
    for (int attempt = 0;; ++attempt) {
      auto made = cached_catalogue(cache_folder(), recipe, {}, true);
      if (!made) {
        std::fprintf(stderr, "making the photo folder failed: %s\n", made.error().c_str());
        std::abort();
      }
      std::filesystem::create_directories(dir / "data");
      std::filesystem::copy_file(*made, dir / "data/uploader.db",
                                 std::filesystem::copy_options::overwrite_existing);
      RawDb db(dir / "data/uploader.db");
      recorded = rows(db);
      sources.clear();
      sqlite3_stmt* st = db.statement("SELECT path, event_code FROM sources ORDER BY id");
      while (sqlite3_step(st) == SQLITE_ROW) sources.emplace_back(column_text(st, 0), column_text(st, 1));
      if (floor_pass(db, sources) == recorded && recorded == files) break;
      // The folder was changed since the catalogue was made from it: both again.
      if (attempt > 0) std::abort();
      std::filesystem::remove(*made);
    }
  }
};

std::map<std::int64_t, std::unique_ptr<Tree>>& trees() {
  static std::map<std::int64_t, std::unique_ptr<Tree>> all;
  return all;
}

Tree& tree(std::int64_t files) {
  auto& slot = trees()[files];
  if (!slot) slot = std::make_unique<Tree>(files);
  return *slot;
}

// The floor: the walk and one look-up a file, nothing else.
std::int64_t floor_pass(RawDb& db, const std::vector<std::pair<std::string, std::string>>& sources) {
  std::int64_t known = 0;
  db.exec("BEGIN");
  for (const auto& [path, event] : sources) {
    for (const auto& found : scan::photos(path)) {
      sqlite3_stmt* st = db.statement(sql::seen);
      sqlite3_bind_text(st, 1, found.path.data(), static_cast<int>(found.path.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 2, static_cast<std::int64_t>(found.size));
      sqlite3_bind_int64(st, 3, static_cast<std::int64_t>(found.mtime));
      sqlite3_bind_text(st, 4, event.data(), static_cast<int>(event.size()), SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW) {
        Store::Seen seen{sqlite3_column_int64(st, 0), column_text(st, 1), column_text(st, 2)};
        benchmark::DoNotOptimize(seen);
        ++known;
      }
    }
  }
  db.exec("COMMIT");
  return known;
}

void BM_ScanPass(benchmark::State& state) {
  const std::int64_t files = state.range(0);
  const bool first = state.range(1) == 1;
  Tree& t = tree(files);
  runtime::Runtime rt(1, 1);
  RawDb db(t.dir / "data/uploader.db");
  auto open_engine = [&] {
    auto made = Engine::create(t.dir / "data", "http://127.0.0.1:1", rt);
    if (!made) std::abort();
    return std::move(made).value();
  };
  std::shared_ptr<Engine> engine = open_engine();
  if (!first) engine->scan();  // what it may keep between passes is in place

  std::vector<double> pass, floor;
  for (auto _ : state) {
    if (first) engine = open_engine();
    auto start = Clock::now();
    engine->scan();
    pass.push_back(since(start));
    state.SetIterationTime(pass.back());

    start = Clock::now();
    benchmark::DoNotOptimize(floor_pass(db, t.sources));
    floor.push_back(since(start));
  }
  engine.reset();
  rt.stop();
  if (rows(db) != t.recorded) state.SkipWithError("the pass recorded files: they were not all in the catalogue");

  const double p = median(pass), f = median(floor);
  state.counters["floor_ms"] = f * 1000;
  state.counters["x_floor"] = p / f;
  report({"scan pass (" + std::string(first ? "first" : "again") + "), " + std::to_string(files / 1000) +
              "k recorded files",
          ms(p), ms(f), times(p / f), first ? "<= 1.50x the floor" : "-"});
}
// Photo files on disk in one folder, and a catalogue with their source and
// connection but no file rows; both kept in the build folder for the next run.
struct NewTree {
  TempFolder dir;
  std::filesystem::path empty;  // the catalogue to copy for each run
  std::string folder, event;
  int runs = 0;

  explicit NewTree(std::int64_t files) {
    CatalogueRecipe recipe;
    recipe.files = files;
    recipe.root = cache_folder() / ("new-photos-" + std::to_string(files));
    auto made = cached_catalogue(cache_folder(), recipe, "DELETE FROM files", true);
    if (!made) {
      std::fprintf(stderr, "making the photo folder failed: %s\n", made.error().c_str());
      std::abort();
    }
    empty = *made;
    RawDb db(empty);
    sqlite3_stmt* st = db.statement("SELECT path, event_code FROM sources");
    if (sqlite3_step(st) != SQLITE_ROW) std::abort();
    folder = column_text(st, 0);
    event = column_text(st, 1);
  }

  // A fresh copy of the catalogue in a folder of its own.
  std::filesystem::path fresh_data() {
    const auto data = dir / ("run-" + std::to_string(runs++));
    std::filesystem::create_directories(data);
    std::filesystem::copy_file(empty, data / "uploader.db");
    return data;
  }
};

constexpr std::size_t kFloorBatch = 256;

// The floor: walk, hash and insert, nothing else; the number of rows written.
std::int64_t floor_new(NewTree& t) {
  RawDb db(t.fresh_data() / "uploader.db");
  db.exec("PRAGMA journal_mode = WAL");
  std::int64_t written = 0;
  std::size_t in_batch = 0;
  const std::string queued = "queued";
  db.exec("BEGIN");
  for (const auto& found : scan::photos(t.folder)) {
    auto print = scan::fingerprint(found.path);
    if (!print) std::abort();
    sqlite3_stmt* st = db.statement(sql::add_file);
    sqlite3_bind_text(st, 1, found.path.data(), static_cast<int>(found.path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, static_cast<std::int64_t>(found.size));
    sqlite3_bind_int64(st, 3, static_cast<std::int64_t>(found.mtime));
    sqlite3_bind_text(st, 4, print->data(), static_cast<int>(print->size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 5, t.event.data(), static_cast<int>(t.event.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 6, queued.data(), static_cast<int>(queued.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 7, "", 0, SQLITE_STATIC);
    sqlite3_bind_int64(st, 8, 1'700'000'000);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    ++written;
    if (++in_batch == kFloorBatch) {
      db.exec("COMMIT");
      db.exec("BEGIN");
      in_batch = 0;
    }
  }
  db.exec("COMMIT");
  return written;
}

void BM_ScanNewPhotos(benchmark::State& state) {
  const std::int64_t files = state.range(0);
  NewTree t(files);
  if (floor_new(t) != files) std::abort();  // and the files are in the page cache now
  runtime::Runtime rt(1, 1);

  std::vector<double> pass, floor;
  for (auto _ : state) {
    const auto data = t.fresh_data();
    auto made = Engine::create(data, "http://127.0.0.1:1", rt);
    if (!made) std::abort();
    std::shared_ptr<Engine> engine = std::move(made).value();
    auto start = Clock::now();
    engine->scan();
    pass.push_back(since(start));
    state.SetIterationTime(pass.back());
    engine.reset();
    RawDb db(data / "uploader.db");
    if (rows(db) != files) state.SkipWithError("the pass did not record every photo");

    start = Clock::now();
    benchmark::DoNotOptimize(floor_new(t));
    floor.push_back(since(start));
  }
  rt.stop();

  const double p = median(pass), f = median(floor);
  state.counters["floor_ms"] = f * 1000;
  state.counters["x_floor"] = p / f;
  report({"scan pass, " + std::to_string(files / 1000) + "k new photos", ms(p), ms(f), times(p / f),
          "<= 1.25x the floor"});
}

void scan_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"files", "first"})->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ScanPass)->Apply(scan_sizes)->Args({100'000, 1})->Args({100'000, 0})->Iterations(3);
BENCHMARK(BM_ScanPass)->Apply(scan_sizes)->Args({300'000, 1})->Iterations(2);
BENCHMARK(BM_ScanNewPhotos)->ArgNames({"files"})->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zi::bench

int main(int argc, char** argv) {
  return zi::bench::run_benchmarks(argc, argv, [] { zi::bench::trees().clear(); });
}
