// The status snapshot that the window asks for every second, at the sizes a
// catalogue reaches (it is never pruned: 100,000 photos is about a year), and
// how soon Pause shows in the page while those snapshots run.
//
// BM_Status: the status command's answer, computed afresh (something it shows
// changed just before) and kept (nothing changed since the last call), beside
// the floor: the same four queries on a copy of the catalogue that has the
// indexes files_src_cover and files_recent, through statements prepared once,
// in one read transaction, put into the same JSON.
//
// BM_PauseLatency: the page as it polls (a status call each second, none while
// one is unanswered) and the watch task (a snapshot every 3 s) run through the
// real command queue; a click on Pause sends set_paused and, once answered, a
// status call. The time is from the click to the first status answer that
// shows the new state; the figure is the median of up to five clicks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "catalogue.h"
#include "engine/engine.h"
#include "report.h"
#include "shell/commands/command_queue.h"
#include "shell/commands/commands.h"
#include "shell/watch/watch.h"
#include "store/statements.h"
#include "support.h"

namespace zi::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The two indexes the floor is measured with; a schema that has them already
// makes these no-ops.
constexpr const char* kFloorIndexes =
    "CREATE INDEX IF NOT EXISTS files_src_cover ON files (event_code, path, status);"
    "CREATE INDEX IF NOT EXISTS files_recent ON files ((status = 'uploading'), updated_at) WHERE status != 'skipped';";

// A catalogue of the given size in a temporary folder, opened by an engine as
// the program opens it, and a copy of it for the floor.
struct Fixture {
  TempFolder dir;
  runtime::Runtime rt{2, 4};  // as many threads as the program's runtime
  std::shared_ptr<Engine> engine;
  std::shared_ptr<App> app;
  std::unique_ptr<RawDb> floor;
  std::int64_t probe_id = 1;  // the row whose status the forced changes flip

  Fixture(std::int64_t files, int sources) {
    CatalogueRecipe recipe;
    recipe.files = files;
    recipe.sources = sources;
    const auto data = dir / "data";
    const auto floor_dir = dir / "floor";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(floor_dir);
    auto made = cached_catalogue(cache_folder(), recipe);
    auto with_indexes = made ? cached_catalogue(cache_folder(), recipe, kFloorIndexes) : made;
    if (!with_indexes) {
      std::fprintf(stderr, "making the catalogue failed: %s\n", with_indexes.error().c_str());
      std::abort();
    }
    std::filesystem::copy_file(*made, data / "uploader.db");
    std::filesystem::copy_file(*with_indexes, floor_dir / "uploader.db");

    auto opened = Engine::create(data, "http://127.0.0.1:1", rt);
    if (!opened) std::abort();
    engine = std::move(opened).value();
    app = std::make_shared<App>(App{engine, nullptr});
    floor = std::make_unique<RawDb>(floor_dir / "uploader.db");
    if (!mark_in_flight(engine->store()->handle()) || !mark_in_flight(floor->get())) std::abort();
  }
  ~Fixture() {
    app.reset();
    engine.reset();
    rt.stop();
  }
};

std::map<std::pair<std::int64_t, int>, std::unique_ptr<Fixture>>& fixtures() {
  static std::map<std::pair<std::int64_t, int>, std::unique_ptr<Fixture>> all;
  return all;
}

Fixture& fixture(std::int64_t files, int sources) {
  auto& slot = fixtures()[{files, sources}];
  if (!slot) slot = std::make_unique<Fixture>(files, sources);
  return *slot;
}

std::string size_name(std::int64_t files, int sources) {
  const std::string n = files >= 1'000'000 ? std::to_string(files / 1'000'000) + "M" : std::to_string(files / 1000) + "k";
  return n + " files / " + std::to_string(sources) + (sources == 1 ? " source" : " sources");
}

// The status command's answer, as the page gets it.
std::string status_answer(const std::shared_ptr<App>& app, runtime::Runtime& rt) {
  std::promise<commands::Answer> answer;
  auto got = answer.get_future();
  commands::dispatch_command(app, rt, "status", nlohmann::json::object(),
                             [&answer](commands::Answer a) { answer.set_value(std::move(a)); });
  auto a = got.get();
  if (!a) std::abort();
  return std::move(a).value();
}

// A change to something the snapshot shows: the notice and one photo's status,
// both through the engine, so a kept snapshot cannot be reused.
void force_recompute(Fixture& fx, int round) {
  const bool odd = round % 2;
  fx.engine->set_notice(odd ? "Storage is busy; trying again." : "");
  (void)fx.engine->store()->set_status(fx.probe_id, odd ? "failed" : "uploaded",
                                       odd ? "Storage refused the photo." : "");
}

// The floor: the same four queries, statements prepared once, one read
// transaction, the same JSON.
std::string floor_answer(RawDb& db) {
  Status s;
  db.exec("BEGIN");
  sqlite3_stmt* st = db.statement(sql::sources);
  while (sqlite3_step(st) == SQLITE_ROW) {
    s.sources.push_back(Source{sqlite3_column_int64(st, 0), column_text(st, 1), column_text(st, 2),
                               column_text(st, 3), column_text(st, 4), sqlite3_column_int64(st, 5),
                               sqlite3_column_int64(st, 6), sqlite3_column_int64(st, 7),
                               sqlite3_column_int64(st, 8)});
  }
  st = db.statement(sql::connections);
  while (sqlite3_step(st) == SQLITE_ROW) {
    s.connections.push_back(ConnectionRow{column_text(st, 0), column_text(st, 1), column_text(st, 2),
                                          column_text(st, 3), sqlite3_column_int64(st, 4) == 1});
  }
  st = db.statement(sql::counts);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string status = column_text(st, 0);
    const std::int64_t n = sqlite3_column_int64(st, 1);
    if (status == "queued") s.counts.queued = n;
    else if (status == "uploading") s.counts.uploading = n;
    else if (status == "uploaded") s.counts.uploaded = n;
    else if (status == "failed") s.counts.failed = n;
    else if (status == "skipped") s.counts.skipped = n;
    else if (status == "rejected") s.counts.rejected = n;
  }
  st = db.statement(sql::recent);
  sqlite3_bind_int64(st, 1, 60);
  while (sqlite3_step(st) == SQLITE_ROW) {
    s.recent.push_back(FileRow{sqlite3_column_int64(st, 0), column_text(st, 1), sqlite3_column_int64(st, 2),
                               column_text(st, 3), column_text(st, 4), column_text(st, 5)});
  }
  db.exec("COMMIT");
  return s.to_json();
}

void BM_Status(benchmark::State& state) {
  const std::int64_t files = state.range(0);
  const int sources = static_cast<int>(state.range(1));
  Fixture& fx = fixture(files, sources);
  std::vector<double> computed, kept, floor;
  int round = 0;
  (void)floor_answer(*fx.floor);  // warms the floor's statements and pages
  for (auto _ : state) {
    force_recompute(fx, ++round);
    auto start = Clock::now();
    benchmark::DoNotOptimize(status_answer(fx.app, fx.rt));
    computed.push_back(since(start));
    state.SetIterationTime(computed.back());

    // Kept: nothing changed since the call above. A few calls, for a steady mean.
    int calls = 0;
    start = Clock::now();
    do {
      benchmark::DoNotOptimize(status_answer(fx.app, fx.rt));
      ++calls;
    } while (calls < 50 && since(start) < 0.1);
    kept.push_back(since(start) / calls);

    start = Clock::now();
    benchmark::DoNotOptimize(floor_answer(*fx.floor));
    floor.push_back(since(start));
  }
  const double c = median(computed), k = median(kept), f = median(floor);
  state.counters["floor_ms"] = f * 1000;
  state.counters["x_floor"] = c / f;
  state.counters["kept_us"] = k * 1e6;
  const std::string name = size_name(files, sources);
  const bool many = sources > 1;
  report({"status computed, " + name, ms(c), ms(f), times(c / f),
          many ? "<= 150 ms" : "<= 1.30x the floor"});
  report({"status kept, " + name, ms(k), "", "", "<= 1 ms"});
}
// Fewer rounds where one takes seconds (today's code at a million files).
void status_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"files", "sources"})->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Status)->Apply(status_sizes)->Args({10'000, 1})->Iterations(20);
BENCHMARK(BM_Status)->Apply(status_sizes)->Args({100'000, 1})->Iterations(5);
BENCHMARK(BM_Status)->Apply(status_sizes)->Args({1'000'000, 1})->Iterations(2);
BENCHMARK(BM_Status)->Apply(status_sizes)->Args({100'000, 20})->Iterations(3);

// The page of the window, as far as polling goes.
class Page {
 public:
  explicit Page(shell::CommandQueue& queue) : queue_(queue), poller_([this] { poll(); }) {}
  ~Page() { stop(); }

  // Clicks Pause (or Resume) while a poll is being answered, as is likely
  // when snapshots are slow; gives the seconds until a status answer shows it.
  double click() {
    std::unique_lock lock(mutex_);
    const int polls = polls_;
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return polls_ != polls; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lock.lock();
    const bool want = !paused_shown_;
    const auto clicked = Clock::now();
    shown_at_.reset();
    want_ = want;
    ++outstanding_;
    lock.unlock();
    queue_.submit("set_paused", {{"paused", want}}, [this](commands::Answer) {
      // As the page does after a button's command: refresh at once.
      status(false);
      finished();
    });
    lock.lock();
    changed_.wait_for(lock, std::chrono::minutes(10), [&] { return shown_at_.has_value(); });
    return shown_at_ ? std::chrono::duration<double>(*shown_at_ - clicked).count() : 600.0;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (poller_.joinable()) poller_.join();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outstanding_ == 0; });
  }

 private:
  void poll() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!poll_pending_) {
        poll_pending_ = true;
        ++polls_;
        lock.unlock();
        changed_.notify_all();
        status(true);
        lock.lock();
      }
      changed_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
    }
  }

  void status(bool is_poll) {
    {
      std::lock_guard lock(mutex_);
      ++outstanding_;
    }
    queue_.submit("status", nlohmann::json::object(), [this, is_poll](commands::Answer a) {
      {
        std::lock_guard lock(mutex_);
        if (is_poll) poll_pending_ = false;
        if (a) {
          const bool paused = a->find("\"paused\":true") != std::string::npos;
          paused_shown_ = paused;
          if (want_ && paused == *want_ && !shown_at_) shown_at_ = Clock::now();
        }
      }
      finished();
    });
  }

  void finished() {
    {
      std::lock_guard lock(mutex_);
      --outstanding_;
    }
    changed_.notify_all();
  }

  shell::CommandQueue& queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool poll_pending_ = false;
  bool paused_shown_ = false;
  int outstanding_ = 0;
  int polls_ = 0;  // polls sent so far
  std::optional<bool> want_;
  std::optional<Clock::time_point> shown_at_;
  std::thread poller_;  // last: starts once everything above is set
};

class NoWatchOutput : public shell::WatchOutput {
 public:
  void set_tooltip(const std::string&) override {}
  void notify(const std::string&, const std::string&) override {}
};

void BM_PauseLatency(benchmark::State& state) {
  const std::int64_t files = state.range(0);
  const int sources = static_cast<int>(state.range(1));
  Fixture& fx = fixture(files, sources);
  std::vector<double> latencies;
  {
    // A runtime of its own, so the watch task ends with this benchmark.
    runtime::Runtime rt(2, 4);
    shell::CommandQueue queue(rt, [app = fx.app] { return app; });
    rt.spawn(shell::watch(fx.engine, std::make_shared<NoWatchOutput>()));
    Page page(queue);
    for (auto _ : state) {
      // Up to five clicks, fewer once they have taken half a minute: one can
      // take that long when the snapshots are slow.
      const auto start = Clock::now();
      do latencies.push_back(page.click());
      while (latencies.size() < 5 && since(start) < 30);
      state.SetIterationTime(median(latencies));
    }
    page.stop();
    rt.stop();
  }
  fx.engine->set_paused(false);
  const double m = median(latencies);
  const double worst = *std::max_element(latencies.begin(), latencies.end());
  state.counters["worst_s"] = worst;
  state.counters["clicks"] = static_cast<double>(latencies.size());
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.2f s (worst %.2f s)", m, worst);
  report({"Pause shown in the page, " + size_name(files, sources), figure, "", "", "<= 2 s"});
}
BENCHMARK(BM_PauseLatency)
    ->ArgNames({"files", "sources"})
    ->Args({1'000'000, 1})
    ->Args({100'000, 20})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zi::bench

int main(int argc, char** argv) {
  return zi::bench::run_benchmarks(argc, argv, [] { zi::bench::fixtures().clear(); });
}
