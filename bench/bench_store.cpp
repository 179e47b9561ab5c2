// How long the upload pass's batch and the status snapshot's recent list take
// on a catalogue of a few thousand files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "store/statements.h"
#include "store/store.h"

namespace {

// Builds a throwaway catalogue in a new temporary folder, filled with a fixed mix of files, and
// times two store calls on it: taking an upload batch of 12 and reading the recent list of 60.
// Each benchmark builds its own catalogue of 1,000 or 5,000 files, and the destructor deletes the
// folder afterwards.
class Catalogue {
 public:
  explicit Catalogue(int files) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zi-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    auto opened = zi::Store::open(dir_);
    if (!opened) std::abort();
    store_.emplace(std::move(opened).value());
    for (const char* event : {"A", "B", "C"}) {
      if (!store_->save_connection({event, "Event", "Studio", "Link"})) std::abort();
    }
    // Picked by i % 5, so of every five files two are uploaded and one each is queued, failed and
    // skipped; file 7, for instance, is uploaded.
    const char* statuses[] = {"queued", "uploaded", "uploaded", "failed", "skipped"};
    for (int i = 0; i < files; ++i) {
      std::string path = "/photos/" + std::to_string(i) + ".jpg";
      // Events cycle A, B, C by i % 3, each matching a connection saved above.
      std::string event(1, static_cast<char>('A' + i % 3));
      if (!store_->add_file(path, 1000 + i, i, "fp" + std::to_string(i), event,
                            statuses[i % 5], ""))
        std::abort();
    }
  }
  ~Catalogue() {
    // The store goes first, so its folder is removed only after it is destroyed.
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  zi::Store& store() { return *store_; }

 private:
  std::filesystem::path dir_;
  std::optional<zi::Store> store_;
};

void BM_TakeBatch(benchmark::State& state) {
  Catalogue cat(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto batch = cat.store().take_batch(12);
    benchmark::DoNotOptimize(batch);
    state.PauseTiming();
    // Put the batch back so every round takes the same work.
    if (!cat.store().execute("UPDATE files SET status = 'queued' WHERE status = 'uploading'"))
      std::abort();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TakeBatch)->Arg(1000)->Arg(5000);

void BM_Recent(benchmark::State& state) {
  Catalogue cat(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = cat.store().recent(60);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_Recent)->Arg(1000)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
