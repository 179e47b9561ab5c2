// What the window asks for every second (the status snapshot and its JSON),
// and what each new photo costs the scan pass (its fingerprint), at sizes a
// busy photographer reaches.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "scan/scan.h"
#include "store/statements.h"

namespace {

std::filesystem::path temp_folder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zi-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void BM_StatusSnapshot(benchmark::State& state) {
  const auto dir = temp_folder();
  zi::runtime::Runtime rt(1, 1);
  zi::Engine::Options options;
  options.volume_roots = {dir / "volumes"};
  auto engine = zi::Engine::create(dir / "data", "http://127.0.0.1:1", rt, options).value();
  const int files = static_cast<int>(state.range(0));
  {
    auto store = engine->store();
    for (int e = 0; e < 3; ++e) {
      const std::string code = "E" + std::to_string(e);
      if (!store->save_connection({code, "Event", "Studio", "Link"})) std::abort();
      for (int s = 0; s < 10; ++s) {
        const std::string path = "/photos/" + code + "/card" + std::to_string(s);
        if (!store->execute(zi::sql::source_upsert, {path, code, "Event", "folder"})) std::abort();
      }
    }
    const char* statuses[] = {"queued", "uploaded", "uploaded", "failed", "skipped", "uploading"};
    for (int i = 0; i < files; ++i) {
      const std::string code = "E" + std::to_string(i % 3);
      const std::string path = "/photos/" + code + "/card" + std::to_string(i % 10) + "/IMG_" +
                               std::to_string(i) + ".JPG";
      if (!store->add_file(path, 1000 + i, i, "fp", code, statuses[i % 6], "")) std::abort();
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(engine->status().to_json());
  engine.reset();
  rt.stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StatusSnapshot)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Fingerprint(benchmark::State& state) {
  const auto dir = temp_folder();
  const auto path = dir / "photo.jpg";
  {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int64_t i = 0; i < state.range(0); ++i) out.write(chunk.data(), chunk.size());
  }
  for (auto _ : state) benchmark::DoNotOptimize(zi::scan::fingerprint(path.string()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Fingerprint)->Arg(1)->Arg(25)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
